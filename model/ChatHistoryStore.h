#pragma once

#include <QFuture>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <exception>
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
// A record is held only once it is in the file: inserting a session or adding a message that
// cannot be written, and removing one that cannot be deleted there, throws and changes
// nothing (a file that could not be opened refuses them all with the reason it could not be
// opened). A field write that fails keeps the change in memory and is told through
// writeFailed. Every failure is logged at error level.
// A file that cannot be opened is not taken for an empty history: openFailure says why, the
// file is left as it is, and reopen() tries again.
// Main thread only.
class ChatHistoryStore : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kFileName = "chat_history.sqlite";
  static constexpr std::chrono::milliseconds kStreamingWriteInterval{250};

  // Opens or creates the file and reads the sessions (messages are read when first asked for).
  // When the file cannot be opened, the store logs it ("Failed to open the chat history:
  // <reason>"), holds no session and stores none, and openFailure says why.
  explicit ChatHistoryStore(std::filesystem::path databaseFile, QObject* parent = nullptr);
  // Writes the content of streaming messages that is still unwritten.
  ~ChatHistoryStore() override;

  // Stores the session and the messages already added to it; the store takes ownership. Throws
  // (SqliteError, or std::runtime_error when the file could not be opened) when they cannot be
  // written: none of them is then stored or held, and the session is deleted.
  ChatSession* insert(std::unique_ptr<ChatSession> session);
  // Deletes the session and, with it, its messages. The objects are deleted later, from the
  // event loop, so views that still hold them can let go first. Throws as insert does when it
  // cannot be deleted from the file; it then stays.
  void remove(ChatSession* session);
  // Deletes the message; its session stays and no longer lists it. Throws as remove(session).
  void remove(ChatMessage* message);

  // Why the file could not be opened, as the user is told (platform::describeForUser); empty
  // while it is open.
  const std::string& openFailure() const { return m_openFailure; }
  // Opens the file again when it could not be opened, as the constructor does, and publishes
  // the sessions read (sessionsChanged) or why it still could not (openFailureChanged, when that
  // changed). Does nothing while the file is open.
  void reopen();
  const std::filesystem::path& databaseFile() const { return m_databaseFile; }
  // What the user is told of a failure this store threw or told (platform::describeForUser,
  // naming the file; openFailure for a change refused because the file could not be opened).
  std::string describeForUser(const std::exception_ptr& failure) const;

  // Every stored session, newest updatedAt first.
  std::vector<ChatSession*> sessions() const;
  // The first stored session with this id, or null.
  ChatSession* session(const Uuid& id) const;
  // Reads the session's stored messages on a worker thread, unless they have been read, and
  // gives them to it on the main thread; the future finishes then (at once for a session read
  // already or not stored). It carries the read's failure (SqliteError), leaving the session
  // unread; a session deleted meanwhile is given nothing.
  QFuture<void> readMessages(ChatSession* session);

 signals:
  // A session was inserted or removed, or a session's updatedAt changed.
  void sessionsChanged();
  // A field of a stored record could not be written (the change stays in memory): the
  // failure as the user is told (describeForUser).
  void writeFailed(const QString& description);
  // openFailure changed.
  void openFailureChanged();

 private:
  friend class ChatSession;
  friend class ChatMessage;

  // Opens the file and reads its sessions; on failure logs it and sets why.
  void open();

  void storeMessage(ChatSession* session, ChatMessage* message);
  // Throws SqliteError; returns the new row.
  static std::int64_t insertMessageRow(platform::sqlite::Connection& connection, std::int64_t sessionRow,
                                       const ChatMessage& message);
  struct StoredMessage {
    std::int64_t rowId = 0;
    Uuid id;
    std::string role;
    std::string content;
    double createdAt = 0;
  };
  // The session's stored messages in createdAt order. Throws SqliteError.
  static std::vector<StoredMessage> selectMessages(platform::sqlite::Connection& connection,
                                                   std::int64_t sessionRow);
  // Gives the session the rows it does not hold yet and marks it read.
  void adoptMessages(ChatSession* session, std::vector<StoredMessage> rows);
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
  // Runs `work` on the file; a failure is logged and thrown.
  template <typename Work>
  void store(const char* what, Work&& work);
  // The same, with a failure logged and told through writeFailed in place of thrown.
  template <typename Work>
  void write(const char* what, Work&& work);

  const std::shared_ptr<spdlog::logger> m_logger;
  std::filesystem::path m_databaseFile;
  std::unique_ptr<platform::sqlite::Connection> m_connection;  // null when the file could not be opened
  std::string m_openError;                                     // why, then: the failure's own words
  std::string m_openFailure;                                   // and as the user is told
  std::vector<ChatSession*> m_sessions;                        // children of this object
  // Streaming messages whose latest content is not written yet, and the timer that writes it.
  std::vector<ChatMessage*> m_deferredContent;
  QTimer m_deferredContentTimer;
};

}  // namespace mindloom
