/*
 * Exposes a vector of graph nodes to QML as list rows, computing every role from the stored node
 * when it is read. Connection counts live in a separate map keyed by node id, so
 * setConnectionCounts can swap them in without a model reset, while reset replaces nodes and
 * counts together.
 */
#include "browser/NodeListModel.h"

#include "browser/NodePresentation.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::qtcore::toQString;

NodeListModel::NodeListModel(QObject* parent) : QAbstractListModel(parent) {}

void NodeListModel::reset(std::vector<GraphNode> nodes, std::map<Uuid, std::int64_t> connectionCounts) {
  beginResetModel();
  m_nodes = std::move(nodes);
  m_connectionCounts = std::move(connectionCounts);
  endResetModel();
}

void NodeListModel::setConnectionCounts(std::map<Uuid, std::int64_t> connectionCounts) {
  m_connectionCounts = std::move(connectionCounts);
  if (m_nodes.empty()) return;
  // Notifies every row, but only for the two count roles; an empty list returns early, since
  // index(rowCount() - 1) would be index(-1).
  emit dataChanged(index(0), index(rowCount() - 1), {ConnectionCountRole, ShowsConnectionCountRole});
}

std::int64_t NodeListModel::connectionCount(const Uuid& id) const {
  const auto count = m_connectionCounts.find(id);
  // An id missing from the map counts as 0.
  return count == m_connectionCounts.end() ? 0 : count->second;
}

int NodeListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: any valid parent has no children.
  return parent.isValid() ? 0 : static_cast<int>(m_nodes.size());
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  // An invalid or out-of-range index, or one with a parent, returns an empty QVariant.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const GraphNode& node = m_nodes[static_cast<std::size_t>(index.row())];
  switch (role) {
    case NodeIdRole:
      return toQString(node.id);
    case LabelRole:
      return toQString(node.label);
    case SummaryRole:
      return node.summary ? rowSummary(toQString(*node.summary)) : QString();
    case TypeSymbolRole:
      return nodeTypePresentation(node.type).symbol;
    case TypeColorRole:
      return nodeTypePresentation(node.type).tint;
    case TypeTagRole:
      return nodeTypePresentation(node.type).tag;
    case ConnectionCountRole:
      // The 64-bit count is narrowed to int for QML.
      return static_cast<int>(connectionCount(node.id));
    case ShowsConnectionCountRole:
      // The same lookup as above, so a node absent from the map shows no count.
      return connectionCount(node.id) >= 1;
    case HasFileRole:
      // True whenever the key exists, even if its path is empty.
      return node.metadata.value.count("filePath") > 0;
    case FileNameRole:
      return sourceFileName(node).value_or(QString());
    case FilePathRole: {
      const auto path = node.metadata.value.find("filePath");
      return path == node.metadata.value.end() ? QString() : toQString(path->second);
    }
    default:
      return {};
  }
}

QHash<int, QByteArray> NodeListModel::roleNames() const {
  // These are the names QML delegates use to read each role.
  return {{NodeIdRole, "nodeId"},
          {LabelRole, "label"},
          {SummaryRole, "summary"},
          {TypeSymbolRole, "typeSymbol"},
          {TypeColorRole, "typeColor"},
          {TypeTagRole, "typeTag"},
          {ConnectionCountRole, "connectionCount"},
          {ShowsConnectionCountRole, "showsConnectionCount"},
          {HasFileRole, "hasFile"},
          {FileNameRole, "fileName"},
          {FilePathRole, "filePath"}};
}

}  // namespace mindloom
