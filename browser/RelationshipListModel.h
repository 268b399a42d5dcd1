#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <vector>

#include "browser/NodePresentation.h"

namespace mindloom {

// The rows of a node's relationship list (see relationshipRows): the direction, the relation
// and its weight badge, the related node's kind and label, and its source file.
//
// Main thread only. Made by NodeDetailViewModel.
class RelationshipListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the node detail page")

 public:
  enum Role {
    EdgeIdRole = Qt::UserRole + 1,
    RelationRole,
    IsSourceRole,
    DirectionSymbolRole,
    DirectionColorRole,
    ShowsWeightRole,
    WeightTextRole,  // "Weight: 0.50"; empty without a badge
    RelatedSymbolRole,
    RelatedColorRole,
    RelatedLabelRole,
    HasFileRole,  // the related node's metadata has "filePath"
    FileNameRole,
    FilePathRole,
  };
  Q_ENUM(Role)

  explicit RelationshipListModel(QObject* parent = nullptr);

  void reset(std::vector<RelationshipRow> rows);
  const std::vector<RelationshipRow>& rows() const { return m_rows; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  std::vector<RelationshipRow> m_rows;
};

}  // namespace mindloom
