#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/JsonCoding.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

class ChatHistoryStore;
class ChatSession;

// One turn of a stored conversation. A record made with the constructor lives only in memory
// until ChatSession::addMessage links it to a stored session; from then on every field write
// goes through to the chat history at once, except the content of a streaming message (see
// setStreaming). Each field has its own change signal, so a view bound to `content` is told of
// nothing else. A setter given the value the field already holds writes and signals nothing.
// Identity is the object: two records with the same id are still two records. Main thread only.
class ChatMessage : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString role READ roleText NOTIFY roleChanged)
  Q_PROPERTY(QString content READ contentText NOTIFY contentChanged)

 public:
  // createdAt = now; no session.
  ChatMessage(Uuid id, std::string role, std::string content);
  ~ChatMessage() override;

  const Uuid& id() const { return m_id; }
  void setId(const Uuid& id);
  // "user" or "assistant" as the chat screen writes them.
  const std::string& role() const { return m_role; }
  void setRole(std::string role);
  const std::string& content() const { return m_content; }
  void setContent(std::string content);
  // setContent(content() + piece), without copying the content: a streamed answer's chunk.
  void appendContent(std::string_view piece);
  // While a message streams, contentChanged follows every change but the chat history gets
  // the latest content at most every 250 ms, so an answer is not written once per token.
  // Ending the stream writes what is still unwritten at once; so does closing the store.
  // Not stored: a message read back from the file is not streaming.
  bool isStreaming() const { return m_streaming; }
  void setStreaming(bool streaming);
  // Gives the order of a conversation's messages.
  Timestamp createdAt() const { return m_createdAt; }
  void setCreatedAt(Timestamp createdAt);
  ChatSession* session() const { return m_session; }

  QString roleText() const { return platform::qtcore::toQString(m_role); }
  QString contentText() const { return platform::qtcore::toQString(m_content); }

 signals:
  void idChanged();
  void roleChanged();
  void contentChanged();
  void createdAtChanged();

 private:
  friend class ChatHistoryStore;
  friend class ChatSession;
  // Writes the new content through (or later, while streaming) and signals it.
  void writeAndSignalContent();

  Uuid m_id;
  std::string m_role;
  std::string m_content;
  Timestamp m_createdAt;
  ChatSession* m_session = nullptr;
  ChatHistoryStore* m_store = nullptr;  // set once stored
  std::int64_t m_rowId = 0;
  bool m_streaming = false;
};

}  // namespace mindloom
