#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <optional>
#include <vector>

#include "model/KnowledgeBaseMetadata.h"

namespace mindloom {

// The sidebar's knowledge-base rows, in registry order, and which one is shown selected: the
// row whose record equals the one the navigation mode carries, in every field. Main thread only.
class KnowledgeBaseListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the sidebar")

 public:
  enum Role { IdRole = Qt::UserRole + 1, NameRole, IsSelectedRole };

  explicit KnowledgeBaseListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Replaces every row (the registry changed).
  void reset(std::vector<KnowledgeBaseMetadata> records);
  // Marks the rows equal to `record` selected and the others not.
  void setSelection(std::optional<KnowledgeBaseMetadata> record);
  // The listed record with this id, or none.
  std::optional<KnowledgeBaseMetadata> record(const Uuid& id) const;

 private:
  std::vector<KnowledgeBaseMetadata> m_records;
  std::optional<KnowledgeBaseMetadata> m_selection;
};

}  // namespace mindloom
