#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <cstdint>
#include <map>
#include <vector>

#include "model/GraphNode.h"

namespace mindloom {

// The rows of the node list: one node each, with its connection count, as a node row shows it
// (type badge, label, summary, tags, source file). A new page replaces every row; counts that
// arrive after their rows update them in place.
//
// Main thread only. Made by KnowledgeBaseListViewModel.
class NodeListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the node list")

 public:
  enum Role {
    NodeIdRole = Qt::UserRole + 1,  // the identifier as text
    LabelRole,
    SummaryRole,     // empty when the node has none
    TypeSymbolRole,  // the badge's symbol
    TypeColorRole,   // its standard colour's name
    TypeTagRole,     // "Document", "Entity", "Chunk"
    ConnectionCountRole,
    ShowsConnectionCountRole,  // one connection or more
    HasFileRole,               // the node's metadata has "filePath"
    FileNameRole,              // its last path component
    FilePathRole,
  };
  Q_ENUM(Role)

  explicit NodeListModel(QObject* parent = nullptr);

  // A new set of rows; a node without a count shows 0.
  void reset(std::vector<GraphNode> nodes, std::map<Uuid, std::int64_t> connectionCounts);
  void setConnectionCounts(std::map<Uuid, std::int64_t> connectionCounts);
  const std::vector<GraphNode>& nodes() const { return m_nodes; }
  std::int64_t connectionCount(const Uuid& id) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  std::vector<GraphNode> m_nodes;
  std::map<Uuid, std::int64_t> m_connectionCounts;
};

}  // namespace mindloom
