/*
 * Exposes a node's relationship rows to QML as a flat list model. reset swaps in a whole new row
 * vector between the begin and end reset notifications, and data works out each role's value on
 * demand from the stored RelationshipRow, through the presentation helpers for direction, weight,
 * node kind and file name. Nothing derived is cached, so the row vector is the model's only state.
 */
#include "browser/RelationshipListModel.h"

#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::qtcore::toQString;

RelationshipListModel::RelationshipListModel(QObject* parent) : QAbstractListModel(parent) {}

// The whole vector is replaced, not diffed: views rebuild every delegate, and iterators or
// pointers into rows() taken before are invalidated.
void RelationshipListModel::reset(std::vector<RelationshipRow> rows) {
  beginResetModel();
  m_rows = std::move(rows);
  endResetModel();
}

int RelationshipListModel::rowCount(const QModelIndex& parent) const {
  // A list model has no children, so any valid parent has zero rows.
  return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant RelationshipListModel::data(const QModelIndex& index, int role) const {
  // Rejects indexes of another model or past the last row, so the unchecked vector access below
  // stays in range.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const RelationshipRow& row = m_rows[static_cast<std::size_t>(index.row())];
  switch (role) {
    case EdgeIdRole:
      return toQString(row.edge.id);
    case RelationRole:
      return toQString(row.edge.relation);
    case IsSourceRole:
      return row.isSource;
    case DirectionSymbolRole:
      return directionPresentation(row.isSource).first;
    case DirectionColorRole:
      return directionPresentation(row.isSource).second;
    case ShowsWeightRole:
      // Both weight roles come from weightBadgeText: for a weight of exactly 1.0, ShowsWeight is
      // false and WeightText is empty.
      return weightBadgeText(row.edge.weight).has_value();
    case WeightTextRole:
      return weightBadgeText(row.edge.weight).value_or(QString());
    case RelatedSymbolRole:
      // Rows built by relationshipRows always carry the other end that was found, which these
      // roles read.
      return nodeTypePresentation(row.relatedNode->type).symbol;
    case RelatedColorRole:
      return nodeTypePresentation(row.relatedNode->type).tint;
    case RelatedLabelRole:
      return toQString(row.relatedNode->label);
    case HasFileRole:
      // Only the key's presence counts: an empty filePath still sets HasFile, while FileName is
      // then empty.
      return row.relatedNode->metadata.value.count("filePath") > 0;
    case FileNameRole:
      return sourceFileName(*row.relatedNode).value_or(QString());
    case FilePathRole: {
      const auto path = row.relatedNode->metadata.value.find("filePath");
      // The full path as stored, unlike FileName's last component; empty when the key is absent.
      return path == row.relatedNode->metadata.value.end() ? QString() : toQString(path->second);
    }
    default:
      return {};
  }
}

QHash<int, QByteArray> RelationshipListModel::roleNames() const {
  return {{EdgeIdRole, "edgeId"},
          {RelationRole, "relation"},
          {IsSourceRole, "isSource"},
          {DirectionSymbolRole, "directionSymbol"},
          {DirectionColorRole, "directionColor"},
          {ShowsWeightRole, "showsWeight"},
          {WeightTextRole, "weightText"},
          {RelatedSymbolRole, "relatedSymbol"},
          {RelatedColorRole, "relatedColor"},
          {RelatedLabelRole, "relatedLabel"},
          {HasFileRole, "hasFile"},
          {FileNameRole, "fileName"},
          {FilePathRole, "filePath"}};
}

}  // namespace mindloom
