/*
 * Serves knowledge-base records to QML as a flat list and keeps one optional selection, compared
 * with each row by whole-record equality. reset swaps every row inside a model reset. setSelection
 * signals only the rows whose selected state flips. record looks a row up by id.
 */
#include "app/KnowledgeBaseListModel.h"

#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::desktop::toQUuid;
using platform::qtcore::toQString;

int KnowledgeBaseListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_records.size());
}

QVariant KnowledgeBaseListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const KnowledgeBaseMetadata& record = m_records[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole:
      return toQUuid(record.id);
    case Qt::DisplayRole:
    case NameRole:
      return toQString(record.name);
    case IsSelectedRole:
      return m_selection == record;
    default:
      return {};
  }
}

QHash<int, QByteArray> KnowledgeBaseListModel::roleNames() const {
  return {{IdRole, "knowledgeBaseId"}, {NameRole, "name"}, {IsSelectedRole, "isSelected"}};
}

void KnowledgeBaseListModel::reset(std::vector<KnowledgeBaseMetadata> records) {
  beginResetModel();
  m_records = std::move(records);
  endResetModel();
}

void KnowledgeBaseListModel::setSelection(std::optional<KnowledgeBaseMetadata> record) {
  if (m_selection == record) return;
  const std::optional<KnowledgeBaseMetadata> previous = std::exchange(m_selection, std::move(record));
  for (std::size_t row = 0; row < m_records.size(); ++row) {
    // Skips rows whose selected state is unchanged, such as a row equal to neither the old nor the
    // new selection; moving the selection from row 1 to row 3 emits for rows 1 and 3 only.
    if ((previous == m_records[row]) == (m_selection == m_records[row])) continue;
    const QModelIndex changed = index(static_cast<int>(row));
    emit dataChanged(changed, changed, {IsSelectedRole});
  }
}

std::optional<KnowledgeBaseMetadata> KnowledgeBaseListModel::record(const Uuid& id) const {
  for (const KnowledgeBaseMetadata& record : m_records)
    if (record.id == id) return record;
  return std::nullopt;
}

}  // namespace mindloom
