/*
 * Publishes the knowledge bases as list rows for QML, each answering its id, its name and whether
 * the current selection holds that id. Rows and selection are kept apart: reset replaces every row
 * at once, while setSelection swaps the id list and reports only the rows whose tick flipped, so
 * the two may be called in either order.
 */
#include "chat/KnowledgeBaseSelectionModel.h"

#include <algorithm>

#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::desktop::toQUuid;
using platform::qtcore::toQString;

int KnowledgeBaseSelectionModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_knowledgeBases.size());
}

QVariant KnowledgeBaseSelectionModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const KnowledgeBaseMetadata& knowledgeBase = m_knowledgeBases[static_cast<std::size_t>(index.row())];
  switch (role) {
    case KnowledgeBaseIdRole:
      return toQUuid(knowledgeBase.id);
    case Qt::DisplayRole:
    case NameRole:
      return toQString(knowledgeBase.name);
    case IsSelectedRole:
      return isSelected(knowledgeBase.id);
    default:
      return {};
  }
}

QHash<int, QByteArray> KnowledgeBaseSelectionModel::roleNames() const {
  return {{KnowledgeBaseIdRole, "knowledgeBaseId"}, {NameRole, "name"}, {IsSelectedRole, "isSelected"}};
}

void KnowledgeBaseSelectionModel::reset(std::vector<KnowledgeBaseMetadata> knowledgeBases) {
  // Compared before the move empties the argument, so countChanged fires only when the size really
  // differs: three rows replaced by three others give none.
  const bool countChanges = knowledgeBases.size() != m_knowledgeBases.size();
  beginResetModel();
  m_knowledgeBases = std::move(knowledgeBases);
  endResetModel();
  if (countChanges) emit countChanged();
}

void KnowledgeBaseSelectionModel::setSelection(std::vector<Uuid> selection) {
  // The old selection is kept for comparison: a row reports IsSelectedRole only when its
  // membership differs, so ids held in both or in neither stay quiet, and ids without a row are
  // passed over.
  const std::vector<Uuid> previous = std::exchange(m_selection, std::move(selection));
  for (std::size_t row = 0; row < m_knowledgeBases.size(); ++row) {
    const Uuid& id = m_knowledgeBases[row].id;
    if ((std::find(previous.begin(), previous.end(), id) != previous.end()) == isSelected(id)) continue;
    const QModelIndex changed = index(static_cast<int>(row));
    emit dataChanged(changed, changed, {IsSelectedRole});
  }
}

bool KnowledgeBaseSelectionModel::isSelected(const Uuid& id) const {
  return std::find(m_selection.begin(), m_selection.end(), id) != m_selection.end();
}

}  // namespace mindloom
