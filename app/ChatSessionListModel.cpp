/*
 * A flat list model over sessions it does not own, held as guarded pointers so that a deleted
 * session yields empty data until the next reset. reset() replaces every row and reconnects each
 * session's title signal to a dataChanged for its row. setSelection() keeps the selected id and
 * refreshes only the rows whose selected state flips.
 */
#include "app/ChatSessionListModel.h"

#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::desktop::toQUuid;
using platform::qtcore::toQString;

int ChatSessionListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_sessions.size());
}

QVariant ChatSessionListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const ChatSession* session = m_sessions[static_cast<std::size_t>(index.row())];
  // This row's session was deleted, so the row shows nothing.
  if (!session) return {};  // deleted; the store's change signal resets the rows next
  switch (role) {
    case IdRole:
      return toQUuid(session->id());
    case Qt::DisplayRole:
    case TitleRole:
      return toQString(session->title());
    case IsSelectedRole:
      return m_selection == session->id();
    default:
      return {};
  }
}

QHash<int, QByteArray> ChatSessionListModel::roleNames() const {
  return {{IdRole, "sessionId"}, {TitleRole, "title"}, {IsSelectedRole, "isSelected"}};
}

void ChatSessionListModel::reset(const std::vector<ChatSession*>& sessions) {
  beginResetModel();
  // Drops the old sessions' connections first, so a session that leaves the list stops sending
  // title updates to this model.
  for (const QPointer<ChatSession>& session : m_sessions)
    if (session) disconnect(session, nullptr, this, nullptr);
  m_sessions.assign(sessions.begin(), sessions.end());
  for (ChatSession* session : sessions) {
    connect(session, &ChatSession::titleChanged, this, [this, session] {
      // The row is looked up when the title changes, so the update goes to the session's row in
      // the current list, and a session no longer listed is ignored.
      const auto found = std::find(m_sessions.begin(), m_sessions.end(), session);
      if (found == m_sessions.end()) return;
      const QModelIndex changed = index(static_cast<int>(found - m_sessions.begin()));
      emit dataChanged(changed, changed, {Qt::DisplayRole, TitleRole});
    });
  }
  endResetModel();
}

void ChatSessionListModel::setSelection(std::optional<Uuid> sessionId) {
  if (m_selection == sessionId) return;
  const std::optional<Uuid> previous = std::exchange(m_selection, sessionId);
  for (std::size_t row = 0; row < m_sessions.size(); ++row) {
    const ChatSession* session = m_sessions[row];
    // Only rows whose selected state differs before and after are refreshed. Moving the selection
    // from A to B refreshes A and B, and clearing it refreshes only the row that had it.
    if (!session || (previous == session->id()) == (m_selection == session->id())) continue;
    const QModelIndex changed = index(static_cast<int>(row));
    emit dataChanged(changed, changed, {IsSelectedRole});
  }
}

}  // namespace mindloom
