#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/JsonCoding.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

class ChatHistoryStore;
class ChatMessage;

// One stored conversation and the knowledge bases selected for it. Made with the constructor
// it lives only in memory; ChatHistoryStore::insert stores it, and from then on every field
// write goes through to the chat history at once, each field with its own change signal; a
// setter given the value the field already holds writes and signals nothing.
// The session owns its messages; deleting it from the store deletes them too. Identity is the
// object, not the id. Main thread only.
class ChatSession : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ titleText NOTIFY titleChanged)

 public:
  // createdAt and updatedAt = now (two readings of the clock); no messages.
  ChatSession(Uuid id, std::string title, std::vector<Uuid> selectedKnowledgeBaseIDs);
  ~ChatSession() override;

  const Uuid& id() const { return m_id; }
  void setId(const Uuid& id);
  const std::string& title() const { return m_title; }
  void setTitle(std::string title);
  Timestamp createdAt() const { return m_createdAt; }
  void setCreatedAt(Timestamp createdAt);
  Timestamp updatedAt() const { return m_updatedAt; }
  void setUpdatedAt(Timestamp updatedAt);
  // Ids of knowledge bases deleted later may remain; dropping them is the reader's business.
  const std::vector<Uuid>& selectedKnowledgeBaseIDs() const { return m_selectedKnowledgeBaseIDs; }
  void setSelectedKnowledgeBaseIDs(std::vector<Uuid> ids);

  // The conversation's messages in createdAt order (ties in the order they were added). A
  // stored session reads them the first time they are asked for; when that read fails it is
  // logged at error level, the messages held so far are given, and the next call reads again.
  const std::vector<ChatMessage*>& messages() const;
  // Reads the stored messages unless they have been read; fetchMessages() then gives them as
  // messages() does. Throws the store's error (SqliteError) when they cannot be read: the
  // session stays unread, so the next call tries again.
  const std::vector<ChatMessage*>& fetchMessages();
  // Links the message to this session (and stores it when the session is stored); the
  // session takes ownership. Returns the message. Throws as ChatHistoryStore::insert does when
  // a stored session cannot store it: it is then deleted, and the session is unchanged.
  ChatMessage* addMessage(std::unique_ptr<ChatMessage> message);

  QString titleText() const { return platform::qtcore::toQString(m_title); }

 signals:
  void idChanged();
  void titleChanged();
  void createdAtChanged();
  void updatedAtChanged();
  void selectedKnowledgeBaseIDsChanged();
  void messagesChanged();

 private:
  friend class ChatHistoryStore;
  friend class ChatMessage;

  void sortMessages() const;

  Uuid m_id;
  std::string m_title;
  Timestamp m_createdAt;
  Timestamp m_updatedAt;
  std::vector<Uuid> m_selectedKnowledgeBaseIDs;
  // Read lazily from the store the first time they are asked for.
  mutable std::vector<ChatMessage*> m_messages;
  mutable bool m_messagesLoaded = true;
  ChatHistoryStore* m_store = nullptr;  // set once stored
  std::int64_t m_rowId = 0;
};

}  // namespace mindloom
