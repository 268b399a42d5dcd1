#pragma once

#include <QFont>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/GraphEdge.h"
#include "model/GraphNode.h"
#include "model/NodeType.h"

namespace mindloom {

// How the browser shows nodes and their relations: the rules of the node rows, the node
// detail page and the relationship list, as values the view models publish. Colours are
// named ("green", "orange", "gray", "blue") and drawn from the theme's standard colours.
// Texts from the data are passed through unchanged, cut only where a limit is set below.
// Any thread.

// A node kind's symbol, tint and the row's tag text.
struct NodeTypePresentation {
  QString symbol;  // "doc.text.fill", "cube.fill", "text.quote"
  QString tint;    // "green", "orange", "gray"
  QString tag;     // "Document", "Entity", "Chunk"
};
NodeTypePresentation nodeTypePresentation(NodeType type);

// The detail page's type label: the tag, and for an entity with a non-empty "entityType" in
// its metadata "Entity (<kind>)".
QString nodeTypeLabel(const GraphNode& node);

// The last path component of the node's "filePath" metadata value; none when the node has
// no "filePath" (a present but empty one gives an empty name).
std::optional<QString> sourceFileName(const GraphNode& node);
// Of a path: what follows its last "/", trailing ones ignored ("/" for the root alone).
QString lastPathComponent(const QString& path);

// "<count> connections", whatever the count (there is no singular).
QString connectionCountText(std::int64_t count);

// The limits of the detail page, in user-perceived characters (extended grapheme clusters).
inline constexpr qsizetype kSummaryCharacterLimit = 10'000;
inline constexpr qsizetype kMetadataValueCharacterLimit = 1'000;
// The summary as the page shows it: past the limit, its first 10,000 characters followed by
// "...\n(Content too long, truncated)".
QString displayedSummary(const QString& summary);
// A summary as a node row previews it in its two lines: without the white space it starts or
// ends with, each run of white space that holds a line break made one line break, and each other run one
// space. A document's indentation, blank lines or the wide gaps of a page's columns would
// otherwise fill the preview with nothing, or leave its second line only an ellipsis.
QString rowSummary(const QString& summary);
// `text` as it fits `maximumLines` lines of `width` pixels in `font`, wrapped at words: whole
// when it fits, else cut inside its last shown line and ended with an ellipsis ("…"), so that
// a cut never looks like the end of the text.
QString fittedToLines(const QString& text, const QFont& font, qreal width, int maximumLines);
// A metadata value as the page shows it: past the limit, its first 1,000 characters and "...".
QString displayedMetadataValue(const QString& value);
// The metadata pairs in the page's order: by key, comparing the Unicode scalar values of the
// keys' canonical (NFC) forms one after another, a prefix first. For ASCII keys that is byte
// order, so "Beta" < "Zeta" < "alpha".
std::vector<std::pair<std::string, std::string>> sortedMetadata(const GraphNode::Metadata& metadata);

// The nodes of a node's neighbourhood, shared by its rows: a well-linked node has thousands of
// neighbours, whose summaries are not copied for each row.
using NodesById = std::unordered_map<Uuid, std::shared_ptr<const GraphNode>>;

// One row of the relationship list: an edge of the page's node whose other end is known.
struct RelationshipRow {
  GraphEdge edge;
  std::shared_ptr<const GraphNode> relatedNode;
  bool isSource = false;  // the page's node is the edge's source (an outgoing edge)
};
// The rows for the edges that touch `node`, in their order; an edge whose other end is not in
// `nodesById` gets none. An edge from the node to itself is outgoing, to the node itself.
std::vector<RelationshipRow> relationshipRows(const GraphNode& node, const NodesById& nodesById,
                                              const std::vector<GraphEdge>& relatedEdges);
// The direction's symbol and tint: outgoing "arrow.right.circle.fill" blue, incoming
// "arrow.left.circle.fill" green.
std::pair<QString, QString> directionPresentation(bool isSource);
// "Weight: <weight, two decimals>", or none for a weight of exactly 1.0 (a NaN has a badge).
std::optional<QString> weightBadgeText(double weight);

}  // namespace mindloom
