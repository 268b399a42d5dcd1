#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QString>
#include <QVector3D>
#include <vector>

namespace mindloom {

// The labels of the 3D graph, one row per drawn node: the cut label and where it stands (above
// its node), with the height of its letters in scene units. Every drawn node has its label. A
// new scene replaces every row.
//
// Main thread only. Made by KnowledgeGraph3DViewModel.
class GraphLabelModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the 3D graph")

 public:
  enum Role {
    TextRole = Qt::UserRole + 1,
    PositionRole,  // QVector3D
    LetterHeightRole,
  };
  Q_ENUM(Role)

  struct Label {
    QString text;
    QVector3D position;
    float letterHeight = 0;
  };

  explicit GraphLabelModel(QObject* parent = nullptr);

  void reset(std::vector<Label> labels);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  std::vector<Label> m_labels;
};

}  // namespace mindloom
