#pragma once

#include <QtQml/qqmlregistration.h>

#include <QFont>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/KnowledgeGraph.h"

namespace mindloom {

class GraphQueries;
class RelationshipListModel;

// The node detail page of one node: its kind, label, identifier, summary and metadata, taken
// from the node as the list holds it, and its direct relationships, from the neighbourhood it
// loads from the knowledge base's graph when it is made (the node, every edge touching it, the
// nodes at their other ends). An empty neighbourhood (no database, the node gone, a failed
// read) leaves the page usable: no connections and no relationships.
//
// Copying puts plain text on the system clipboard, whatever it held before. "View in Graph"
// and "Close" are signals; the node list closes the page.
//
// Main thread only. Made by KnowledgeBaseListViewModel for its selected node; the queries must
// outlive it.
class NodeDetailViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("browser/RelationshipListModel.h")
  QML_UNCREATABLE("made by the node list")
  // True until the neighbourhood is loaded; the page shows "Loading node details..." meanwhile.
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY loaded)
  Q_PROPERTY(QString typeSymbol READ typeSymbol CONSTANT)
  Q_PROPERTY(QString typeColor READ typeColor CONSTANT)
  Q_PROPERTY(QString typeLabel READ typeLabel CONSTANT)
  Q_PROPERTY(QString label READ label CONSTANT)
  Q_PROPERTY(QString idText READ idText CONSTANT)
  Q_PROPERTY(bool showsSummary READ showsSummary CONSTANT)
  Q_PROPERTY(QString summaryText READ summaryText CONSTANT)
  // One entry per metadata pair in the page's order: {"keyText": "<key>:", "value": <as shown>}.
  Q_PROPERTY(QVariantList metadata READ metadata CONSTANT)
  Q_PROPERTY(bool hasMetadata READ hasMetadata CONSTANT)
  // Every edge touching the node, known other end or not.
  Q_PROPERTY(int connectionCount READ connectionCount NOTIFY loaded)
  Q_PROPERTY(QString connectionCountText READ connectionCountText NOTIFY loaded)
  // The list with its count, or its empty state when the node has no edge.
  Q_PROPERTY(bool hasRelationships READ hasRelationships NOTIFY loaded)
  Q_PROPERTY(mindloom::RelationshipListModel* relationships READ relationships CONSTANT)

 public:
  NodeDetailViewModel(GraphQueries& queries, const Uuid& knowledgeBaseId, GraphNode node,
                      QObject* parent = nullptr);
  ~NodeDetailViewModel() override;

  const GraphNode& node() const { return m_node; }

  bool isLoading() const { return m_isLoading; }
  QString typeSymbol() const;
  QString typeColor() const;
  QString typeLabel() const;
  QString label() const;
  QString idText() const;
  bool showsSummary() const;
  QString summaryText() const;
  QVariantList metadata() const;
  bool hasMetadata() const { return !m_metadata.empty(); }
  int connectionCount() const { return static_cast<int>(m_relatedEdges.size()); }
  QString connectionCountText() const;
  bool hasRelationships() const { return !m_relatedEdges.empty(); }
  RelationshipListModel* relationships() const { return m_relationships; }

  // The identifier ("ID:"), and a metadata value in full, however it is shown.
  Q_INVOKABLE void copyId() const;
  Q_INVOKABLE void copyMetadataValue(int index) const;
  // Shows the file of a relationship row's node in the desktop's file manager.
  Q_INVOKABLE void revealFile(int row) const;
  // A text of the page as it fits its lines, with an ellipsis where it is cut (fittedToLines).
  Q_INVOKABLE QString fittedText(const QString& text, const QFont& font, qreal width, int maximumLines) const;
  Q_INVOKABLE void viewInGraph() { emit viewInGraphRequested(); }
  Q_INVOKABLE void close() { emit closeRequested(); }

 signals:
  void loaded();
  void viewInGraphRequested();
  void closeRequested();

 private:
  void applyGraph(KnowledgeGraph graph);

  const GraphNode m_node;
  const std::vector<std::pair<std::string, std::string>> m_metadata;  // in the page's order
  std::vector<GraphEdge> m_relatedEdges;         // the edges touching the node, in graph order
  RelationshipListModel* const m_relationships;  // child
  bool m_isLoading = true;
};

}  // namespace mindloom
