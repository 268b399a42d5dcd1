/*
 * Presents a chat conversation to QML as a flat list model. It keeps two index-aligned vectors:
 * m_messages holds each row's message, and m_segments holds the row's own MessageSegmentListModel,
 * a child of this model made by segmentsOf. The generating state is kept by message id in
 * m_generating, apart from the rows, so rows rebuilt by reset pick it up again. Every content
 * update finds the row with rowOf, updates the message text and its segment model together, then
 * calls contentChanged.
 */
#include "chat/ChatMessageListModel.h"

#include <algorithm>

#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::desktop::toQUuid;
using platform::qtcore::toQString;

int ChatMessageListModel::rowCount(const QModelIndex& parent) const {
  // A valid parent has no rows, which keeps the list flat.
  return parent.isValid() ? 0 : static_cast<int>(m_messages.size());
}

QVariant ChatMessageListModel::data(const QModelIndex& index, int role) const {
  // checkIndex rejects out-of-range rows and indices with a parent, so both vector lookups below
  // stay in range.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const LLMChatMessage& message = m_messages[static_cast<std::size_t>(index.row())];
  switch (role) {
    case MessageIdRole:
      return toQUuid(message.id);
    case RoleRole:
      return toQString(rawValue(message.role));
    case Qt::DisplayRole:
    case ContentRole:
      return toQString(message.content);
    case SegmentsRole:
      // Wraps the pointer to the row's own segment model, so QML sees the same object on every
      // read.
      return QVariant::fromValue(m_segments[static_cast<std::size_t>(index.row())]);
    case UserTextRole:
      // For assistant and tool rows this returns an empty string, not an invalid QVariant.
      return message.role == LLMChatMessage::MessageRole::User ? toQString(message.content) : QString();
    default:
      return {};
  }
}

QHash<int, QByteArray> ChatMessageListModel::roleNames() const {
  return {{MessageIdRole, "messageId"},
          {RoleRole, "role"},
          {ContentRole, "content"},
          {SegmentsRole, "segments"},
          {UserTextRole, "userText"}};
}

MessageSegmentListModel* ChatMessageListModel::segmentsOf(const LLMChatMessage& message) {
  auto* segments = new MessageSegmentListModel(this);
  // The flag comes from m_generating, so an id marked before its row existed starts out
  // generating.
  segments->setGenerating(std::find(m_generating.begin(), m_generating.end(), message.id) !=
                          m_generating.end());
  segments->setText(message.content);
  return segments;
}

void ChatMessageListModel::setGenerating(const platform::Uuid& id, bool generating) {
  const auto found = std::find(m_generating.begin(), m_generating.end(), id);
  // A repeated true adds no duplicate, and a false for an unknown id changes nothing.
  if (generating && found == m_generating.end()) m_generating.push_back(id);
  if (!generating && found != m_generating.end()) m_generating.erase(found);
  // The id stays recorded even when no row has it yet; every row with that id is updated.
  for (std::size_t row = 0; row < m_messages.size(); ++row)
    if (m_messages[row].id == id) m_segments[row]->setGenerating(generating);
}

void ChatMessageListModel::reset(std::vector<LLMChatMessage> messages) {
  beginResetModel();
  // The view lets go of the old rows' items after the reset.
  for (MessageSegmentListModel* segments : m_segments) segments->deleteLater();
  m_messages = std::move(messages);
  m_segments.clear();
  // Built in message order, so m_segments[i] belongs to m_messages[i] again.
  for (const LLMChatMessage& message : m_messages) m_segments.push_back(segmentsOf(message));
  endResetModel();
}

void ChatMessageListModel::append(LLMChatMessage message) {
  const int row = static_cast<int>(m_messages.size());
  // With 3 rows, row is 3, and one row is inserted at the end.
  beginInsertRows({}, row, row);
  // segmentsOf reads the message before it is moved into m_messages.
  m_segments.push_back(segmentsOf(message));
  m_messages.push_back(std::move(message));
  endInsertRows();
}

std::optional<std::size_t> ChatMessageListModel::rowOf(const platform::Uuid& id) const {
  const auto found = std::find_if(m_messages.begin(), m_messages.end(),
                                  [&id](const LLMChatMessage& message) { return message.id == id; });
  if (found == m_messages.end()) return std::nullopt;
  // The first row with the id wins, so later rows with the same id are never reached here.
  return static_cast<std::size_t>(found - m_messages.begin());
}

void ChatMessageListModel::contentChanged(std::size_t row) {
  const QModelIndex changed = index(static_cast<int>(row));
  QList<int> roles = {ContentRole, Qt::DisplayRole};
  // UserTextRole carries content only for user rows, so only their views are told it changed.
  if (m_messages[row].role == LLMChatMessage::MessageRole::User) roles += UserTextRole;
  emit dataChanged(changed, changed, roles);
}

bool ChatMessageListModel::replaceContent(const platform::Uuid& id, const QString& content) {
  // Converts to UTF-8 for the std::string overload.
  return replaceContent(id, content.toStdString());
}

bool ChatMessageListModel::replaceContent(const platform::Uuid& id, std::string content) {
  const std::optional<std::size_t> row = rowOf(id);
  if (!row) return false;
  m_messages[*row].content = std::move(content);
  // Reads the stored copy because `content` was moved from.
  m_segments[*row]->setText(m_messages[*row].content);
  contentChanged(*row);
  return true;
}

bool ChatMessageListModel::appendContent(const platform::Uuid& id, std::string_view chunk) {
  const std::optional<std::size_t> row = rowOf(id);
  if (!row) return false;
  m_messages[*row].content.append(chunk);
  // The segment model gets only the chunk, not the whole text.
  m_segments[*row]->appendText(chunk);
  contentChanged(*row);
  return true;
}

}  // namespace mindloom
