#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "model/ChatMessage.h"
#include "model/ChatSession.h"

namespace spdlog {
class logger;
}
namespace mindloom::platform::sqlite {
class Connection;
class Statement;
}  // namespace mindloom::platform::sqlite

namespace mindloom {

// The chat history: stored conversations and their messages in one SQLite file
// ("chat_history.sqlite" in the documents folder). It keeps one object per stored record, so
// every view of a session sees the same object, and it writes every change through at once:
// nothing waits for a save that a crash could skip. The one exception is the content of a
// streaming message, written at most every kStreamingWriteInterval and when the stream ends,
// so a crash loses at most that interval of an answer.
// Failures to write are logged at error level; the change stays in memory. When a session
// cannot be inserted, neither it nor any of its messages is in the file; they and their later
// changes stay in memory only.
// Main thread only.
class ChatHistoryStore : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kFileName = "chat_history.sqlite";
  static constexpr std::chrono::milliseconds kStreamingWriteInterval{250};

  // Opens or creates the file and reads the sessions (messages are read when first asked for).
  // When the file cannot be opened, the store logs it and keeps records in memory only.
  explicit ChatHistoryStore(std::filesystem::path databaseFile, QObject* parent = nullptr);
  // Writes the content of streaming messages that is still unwritten.
  ~ChatHistoryStore() override;

  // Stores the session and the messages already added to it; the store takes ownership.
  ChatSession* insert(std::unique_ptr<ChatSession> session);
  // Deletes the session and, with it, its messages. The objects are deleted later, from the
  // event loop, so views that still hold them can let go first.
  void remove(ChatSession* session);
  // Deletes the message; its session stays and no longer lists it.
  void remove(ChatMessage* message);

  // Every stored session, newest updatedAt first.
  std::vector<ChatSession*> sessions() const;
  // The first stored session with this id, or null.
  ChatSession* session(const Uuid& id) const;

 signals:
  // A session was inserted or removed, or a session's updatedAt changed.
  void sessionsChanged();

 private:
  friend class ChatSession;
  friend class ChatMessage;

  void storeMessage(ChatSession* session, ChatMessage* message);
  // Throws SqliteError; returns the new row.
  static std::int64_t insertMessageRow(platform::sqlite::Connection& connection, std::int64_t sessionRow,
                                       const ChatMessage& message);
  // Reads the session's stored messages and marks it read. Throws SqliteError, leaving the
  // session as it was (unread).
  void loadMessages(ChatSession* session);
  // The same, with a failure logged at error level in place of thrown.
  void loadMessagesLogged(ChatSession* session);
  void deferContentWrite(ChatMessage* message);
  // Writes the message's deferred content, if it has any.
  void writeDeferredContent(ChatMessage* message);
  void writeDeferredContent();
  void dropDeferredContent(const ChatMessage* message);
  using FieldValue = std::variant<std::string, double, Uuid>;
  void writeField(const ChatSession* session, std::string_view column, const FieldValue& value);
  void writeField(const ChatMessage* message, std::string_view column, const FieldValue& value);
  void writeField(std::string_view table, std::int64_t rowId, std::string_view column,
                  const FieldValue& value);
  template <typename Work>
  void write(const char* what, Work&& work);

  const std::shared_ptr<spdlog::logger> m_logger;
  std::unique_ptr<platform::sqlite::Connection> m_connection;  // null when the file could not be opened
  std::vector<ChatSession*> m_sessions;                        // children of this object
  // Streaming messages whose latest content is not written yet, and the timer that writes it.
  std::vector<ChatMessage*> m_deferredContent;
  QTimer m_deferredContentTimer;
};

}  // namespace mindloom
