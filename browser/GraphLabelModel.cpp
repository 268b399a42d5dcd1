/*
 * A flat list model over a vector of labels. reset swaps the whole vector inside beginResetModel
 * and endResetModel, so views read every row again. data maps three roles onto a Label's fields,
 * and roleNames gives them their QML names.
 */
#include "browser/GraphLabelModel.h"

namespace mindloom {

GraphLabelModel::GraphLabelModel(QObject* parent) : QAbstractListModel(parent) {}

void GraphLabelModel::reset(std::vector<Label> labels) {
  beginResetModel();
  m_labels = std::move(labels);
  endResetModel();
}

int GraphLabelModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent has no children.
  return parent.isValid() ? 0 : static_cast<int>(m_labels.size());
}

QVariant GraphLabelModel::data(const QModelIndex& index, int role) const {
  // Rejecting invalid and child indexes lets the row index m_labels directly.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const Label& label = m_labels[static_cast<std::size_t>(index.row())];
  switch (role) {
    case TextRole:
      return label.text;
    case PositionRole:
      return label.position;
    case LetterHeightRole:
      return label.letterHeight;
    default:
      return {};
  }
}

QHash<int, QByteArray> GraphLabelModel::roleNames() const {
  return {{TextRole, "text"}, {PositionRole, "labelPosition"}, {LetterHeightRole, "letterHeight"}};
}

}  // namespace mindloom
