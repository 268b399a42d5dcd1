#include "chat/ChatMessageListModel.h"

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

#include "chat/MessagePresentation.h"
#include "chat/detail/QmlValues.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;
using chat::detail::toQString;
using chat::detail::toQUuid;

namespace {

QVariantList segmentList(const std::string& content) {
  QVariantList segments;
  for (const MessageSegment& segment : parseSegments(content)) {
    QStringList pieces;
    for (const std::string& piece : paragraphs(segment.content)) pieces.push_back(toQString(piece));
    segments.push_back(QVariantMap{{u"content"_s, toQString(segment.content)},
                                   {u"isThink"_s, segment.isThink},
                                   {u"paragraphs"_s, pieces}});
  }
  return segments;
}

}  // namespace

int ChatMessageListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_messages.size());
}

QVariant ChatMessageListModel::data(const QModelIndex& index, int role) const {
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
    case SegmentsRole: {
      QVariant& segments = m_segments[static_cast<std::size_t>(index.row())];
      if (!segments.isValid()) segments = segmentList(message.content);
      return segments;
    }
    default:
      return {};
  }
}

QHash<int, QByteArray> ChatMessageListModel::roleNames() const {
  return {
      {MessageIdRole, "messageId"}, {RoleRole, "role"}, {ContentRole, "content"}, {SegmentsRole, "segments"}};
}

void ChatMessageListModel::reset(std::vector<LLMChatMessage> messages) {
  beginResetModel();
  m_messages = std::move(messages);
  m_segments.assign(m_messages.size(), QVariant());
  endResetModel();
}

void ChatMessageListModel::append(LLMChatMessage message) {
  const int row = static_cast<int>(m_messages.size());
  beginInsertRows({}, row, row);
  m_messages.push_back(std::move(message));
  m_segments.emplace_back();
  endInsertRows();
}

bool ChatMessageListModel::replaceContent(const platform::Uuid& id, const QString& content) {
  const auto found = std::find_if(m_messages.begin(), m_messages.end(),
                                  [&id](const LLMChatMessage& message) { return message.id == id; });
  if (found == m_messages.end()) return false;
  found->content = content.toStdString();
  m_segments[static_cast<std::size_t>(found - m_messages.begin())] = QVariant();
  const QModelIndex changed = index(static_cast<int>(found - m_messages.begin()));
  emit dataChanged(changed, changed, {ContentRole, Qt::DisplayRole, SegmentsRole});
  return true;
}

}  // namespace mindloom
