/*
 * Backs the node detail page of one node. The constructor copies the node, sorts its metadata once
 * and asks the queries for the node's subgraph; applyGraph, run on the main thread when that read
 * resolves, keeps only the edges touching the node, builds the relationship rows from them and
 * emits loaded. The other getters read only the copied node and the sorted metadata, which do not
 * change after construction. The copy and reveal actions check their index against those same
 * stored rows first.
 */
#include "browser/NodeDetailViewModel.h"

#include <QClipboard>
#include <QGuiApplication>

#include "browser/GraphQueries.h"
#include "browser/NodePresentation.h"
#include "browser/RelationshipListModel.h"
#include "platform/async/MainThreadResult.h"
#include "platform/desktop/FileReveal.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;
using platform::qtcore::toQString;

namespace {

void copyToClipboard(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Clearing first leaves only the plain text on the clipboard.
  clipboard->clear();
  clipboard->setText(text);
}

}  // namespace

NodeDetailViewModel::NodeDetailViewModel(GraphQueries& queries, const Uuid& knowledgeBaseId, GraphNode node,
                                         QObject* parent)
    : QObject(parent),
      m_node(std::move(node)),
      m_metadata(sortedMetadata(m_node.metadata)),
      m_relationships(new RelationshipListModel(this)) {
  // Until this result arrives, isLoading stays true, the connection count is zero and the
  // relationship list is empty.
  platform::async::onMainThread(queries.subgraph(knowledgeBaseId, m_node.id), this,
                                [this](KnowledgeGraph graph) { applyGraph(std::move(graph)); });
}

NodeDetailViewModel::~NodeDetailViewModel() = default;

void NodeDetailViewModel::applyGraph(KnowledgeGraph graph) {
  // A later node of the same id replaces an earlier one.
  NodesById nodesById;
  nodesById.reserve(graph.nodes.size());
  for (GraphNode& node : graph.nodes) {
    const Uuid id = node.id;
    // The node is moved into a shared pointer, so graph.nodes holds moved-from nodes afterwards;
    // the rows share these pointers.
    nodesById.insert_or_assign(id, std::make_shared<const GraphNode>(std::move(node)));
  }
  // Starting empty keeps the count to the edges of this graph only.
  m_relatedEdges.clear();
  for (GraphEdge& edge : graph.edges)
    if (edge.sourceId == m_node.id || edge.targetId == m_node.id) m_relatedEdges.push_back(std::move(edge));
  // The rows skip edges whose other end is not among the loaded nodes, so the list can be shorter
  // than connectionCount.
  m_relationships->reset(relationshipRows(m_node, nodesById, m_relatedEdges));
  m_isLoading = false;
  emit loaded();
}

QString NodeDetailViewModel::typeSymbol() const { return nodeTypePresentation(m_node.type).symbol; }

QString NodeDetailViewModel::typeColor() const { return nodeTypePresentation(m_node.type).tint; }

QString NodeDetailViewModel::typeLabel() const { return nodeTypeLabel(m_node); }

QString NodeDetailViewModel::label() const { return toQString(m_node.label); }

QString NodeDetailViewModel::idText() const { return toQString(m_node.id); }

bool NodeDetailViewModel::showsSummary() const { return m_node.summary && !m_node.summary->empty(); }

QString NodeDetailViewModel::fittedText(const QString& text, const QFont& font, qreal width,
                                        int maximumLines) const {
  return fittedToLines(text, font, width, maximumLines);
}

QString NodeDetailViewModel::summaryText() const {
  return showsSummary() ? displayedSummary(toQString(*m_node.summary)) : QString();
}

QVariantList NodeDetailViewModel::metadata() const {
  QVariantList rows;
  for (const auto& [key, value] : m_metadata)
    rows.append(QVariantMap{{u"keyText"_s, toQString(key) + u':'},
                            {u"value"_s, displayedMetadataValue(toQString(value))}});
  return rows;
}

QString NodeDetailViewModel::connectionCountText() const {
  return mindloom::connectionCountText(connectionCount());
}

void NodeDetailViewModel::copyId() const { copyToClipboard(idText()); }

void NodeDetailViewModel::copyMetadataValue(int index) const {
  // An out-of-range index is ignored; the index follows m_metadata, the same order metadata()
  // lists.
  if (index < 0 || static_cast<std::size_t>(index) >= m_metadata.size()) return;
  copyToClipboard(toQString(m_metadata[static_cast<std::size_t>(index)].second));
}

void NodeDetailViewModel::revealFile(int row) const {
  const auto& rows = m_relationships->rows();
  if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return;
  // Rows refer to nodes from the loaded graph; a node without a "filePath" entry reveals nothing.
  const auto& metadata = rows[static_cast<std::size_t>(row)].relatedNode->metadata.value;
  const auto path = metadata.find("filePath");
  if (path != metadata.end()) platform::desktop::revealFile(toQString(path->second));
}

}  // namespace mindloom
