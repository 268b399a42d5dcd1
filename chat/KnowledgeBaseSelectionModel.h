#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <vector>

#include "model/KnowledgeBaseMetadata.h"

namespace mindloom {

// The registered knowledge bases in registry order, each ticked when the screen's selection
// holds its id: the chat screen's checkboxes and the search screen's chips. The selection may
// hold ids of knowledge bases deleted since; they have no row. Main thread only.
class KnowledgeBaseSelectionModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the chat and search screens")
  Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

 public:
  enum Role { KnowledgeBaseIdRole = Qt::UserRole + 1, NameRole, IsSelectedRole };

  explicit KnowledgeBaseSelectionModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Replaces every row (the registry changed).
  void reset(std::vector<KnowledgeBaseMetadata> knowledgeBases);
  void setSelection(std::vector<Uuid> selection);

 signals:
  void countChanged();

 private:
  bool isSelected(const Uuid& id) const;

  std::vector<KnowledgeBaseMetadata> m_knowledgeBases;
  std::vector<Uuid> m_selection;
};

}  // namespace mindloom
