/*
 * Implements the setters and lazy message access of ChatMessage and ChatSession on top of
 * ChatHistoryStore. Each setter returns early on an equal value, assigns it, writes through the
 * store once m_store is set, and then emits its own signal. Content writes go through
 * writeAndSignalContent, which defers to the store's timer while a message streams. A session's
 * message list is read on demand through the store. addMessage stores the message before linking
 * it, so a failed write leaves the session unchanged.
 */
#include <algorithm>

#include "model/ChatHistoryStore.h"
#include "model/ChatMessage.h"
#include "model/ChatSession.h"

namespace mindloom {
namespace {
// Must encode exactly as the store's insert does, or a field write would leave a different format
// in the same column.
std::string fieldIdsText(const std::vector<Uuid>& ids) { return Json(ids).dump(); }
double fieldTime(Timestamp time) { return platform::secondsSinceReferenceDate(time); }
}  // namespace

// ---- ChatMessage

ChatMessage::ChatMessage(Uuid id, std::string role, std::string content)
    : m_id(id), m_role(std::move(role)), m_content(std::move(content)), m_createdAt(currentTimestamp()) {}

ChatMessage::~ChatMessage() = default;

void ChatMessage::setId(const Uuid& id) {
  if (m_id == id) return;
  m_id = id;
  // The Uuid goes to the store as it is, and writeField binds it as bytes.
  if (m_store) m_store->writeField(this, "id", id);
  emit idChanged();
}

void ChatMessage::setRole(std::string role) {
  if (m_role == role) return;
  m_role = std::move(role);
  if (m_store) m_store->writeField(this, "role", m_role);
  emit roleChanged();
}

void ChatMessage::setContent(std::string content) {
  if (m_content == content) return;
  m_content = std::move(content);
  writeAndSignalContent();
}

void ChatMessage::appendContent(std::string_view piece) {
  // An empty chunk would change nothing, so it neither schedules a write nor emits contentChanged.
  if (piece.empty()) return;
  m_content.append(piece);
  writeAndSignalContent();
}

void ChatMessage::writeAndSignalContent() {
  if (m_store) {
    if (m_streaming)
      m_store->deferContentWrite(this);
    else
      m_store->writeField(this, "content", m_content);
  }
  emit contentChanged();
}

void ChatMessage::setStreaming(bool streaming) {
  if (m_streaming == streaming) return;
  m_streaming = streaming;
  // Ending the stream flushes this message's pending content at once. Starting a stream writes
  // nothing.
  if (!streaming && m_store) m_store->writeDeferredContent(this);
}

void ChatMessage::setCreatedAt(Timestamp createdAt) {
  if (m_createdAt == createdAt) return;
  m_createdAt = createdAt;
  if (m_store) m_store->writeField(this, "createdAt", fieldTime(createdAt));
  // Re-sorting keeps the session's list in createdAt order after a time changes.
  if (m_session) m_session->sortMessages();
  emit createdAtChanged();
}

// ---- ChatSession

ChatSession::ChatSession(Uuid id, std::string title, std::vector<Uuid> selectedKnowledgeBaseIDs)
    : m_id(id),
      m_title(std::move(title)),
      m_createdAt(currentTimestamp()),
      m_updatedAt(currentTimestamp()),
      m_selectedKnowledgeBaseIDs(std::move(selectedKnowledgeBaseIDs)) {}

ChatSession::~ChatSession() = default;

void ChatSession::setId(const Uuid& id) {
  if (m_id == id) return;
  m_id = id;
  if (m_store) m_store->writeField(this, "id", id);
  emit idChanged();
}

void ChatSession::setTitle(std::string title) {
  if (m_title == title) return;
  m_title = std::move(title);
  if (m_store) m_store->writeField(this, "title", m_title);
  emit titleChanged();
}

void ChatSession::setCreatedAt(Timestamp createdAt) {
  if (m_createdAt == createdAt) return;
  m_createdAt = createdAt;
  if (m_store) m_store->writeField(this, "createdAt", fieldTime(createdAt));
  emit createdAtChanged();
}

void ChatSession::setUpdatedAt(Timestamp updatedAt) {
  if (m_updatedAt == updatedAt) return;
  m_updatedAt = updatedAt;
  if (m_store) {
    m_store->writeField(this, "updatedAt", fieldTime(updatedAt));
    // Emitted on the store because sessions() orders by updatedAt.
    emit m_store->sessionsChanged();  // the sidebar's order follows updatedAt
  }
  emit updatedAtChanged();
}

void ChatSession::setSelectedKnowledgeBaseIDs(std::vector<Uuid> ids) {
  if (m_selectedKnowledgeBaseIDs == ids) return;
  m_selectedKnowledgeBaseIDs = std::move(ids);
  if (m_store)
    m_store->writeField(this, "selectedKnowledgeBaseIDs", fieldIdsText(m_selectedKnowledgeBaseIDs));
  emit selectedKnowledgeBaseIDsChanged();
}

const std::vector<ChatMessage*>& ChatSession::messages() const {
  // The lazy load fills the mutable members, so loading from this const getter is allowed. A
  // failure is only logged here, and the session stays unread.
  if (!m_messagesLoaded && m_store) m_store->loadMessagesLogged(const_cast<ChatSession*>(this));
  return m_messages;
}

const std::vector<ChatMessage*>& ChatSession::fetchMessages() {
  if (!m_messagesLoaded && m_store) m_store->loadMessages(this);
  return m_messages;
}

ChatMessage* ChatSession::addMessage(std::unique_ptr<ChatMessage> owned) {
  messages();  // read the stored ones first, so the new one joins the full list
  // If storing throws, owned still holds the message and deletes it, before anything is linked.
  if (m_store) m_store->storeMessage(this, owned.get());  // throws before anything changes
  ChatMessage* message = owned.release();
  message->setParent(this);
  message->m_session = this;
  m_messages.push_back(message);
  sortMessages();
  emit messagesChanged();
  return message;
}

void ChatSession::sortMessages() const {
  // Stable, so messages with equal createdAt keep the order in which they were added.
  std::stable_sort(m_messages.begin(), m_messages.end(), [](const ChatMessage* a, const ChatMessage* b) {
    return a->createdAt() < b->createdAt();
  });
}

}  // namespace mindloom
