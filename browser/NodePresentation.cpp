/*
 * Turns node fields into the strings the node list, detail page and relationship rows show: type
 * badges and labels, file names from the "filePath" metadata, collapsed and truncated summaries,
 * text fitted to a number of lines, metadata sorted by normalised key, and relationship rows with
 * their direction and weight badges. The functions depend only on their arguments; fittedToLines
 * also depends on the font it is given.
 */
#include "browser/NodePresentation.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <QFontMetricsF>
#include <QTextLayout>
#include <algorithm>

#include "model/NodeTypeLook.h"
#include "platform/desktop/Graphemes.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::qtcore::toQString;

using namespace Qt::Literals::StringLiterals;

namespace {

// The key in NFC, as UTF-8: UTF-8 bytes compare in the order of the scalar values they encode.
std::string canonicalKey(const std::string& key) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU fails, the key sorts as it stands.
  if (U_FAILURE(status)) return key;
  const icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(key), status);
  if (U_FAILURE(status)) return key;
  std::string text;
  normalized.toUTF8String(text);
  return text;
}

}  // namespace

NodeTypePresentation nodeTypePresentation(NodeType type) {
  const NodeTypeLook look = nodeTypeLook(type);
  return {look.listSymbol, look.listTint, look.label};
}

QString nodeTypeLabel(const GraphNode& node) {
  const QString tag = nodeTypePresentation(node.type).tag;
  // Only entities get a kind suffix: an entity with entityType "person" reads as its tag followed
  // by " (person)"; a missing or empty kind leaves the tag alone.
  if (node.type != NodeType::Entity) return tag;
  const auto kind = node.metadata.value.find("entityType");
  if (kind == node.metadata.value.end() || kind->second.empty()) return tag;
  return tag + u" ("_s + toQString(kind->second) + u')';
}

QString lastPathComponent(const QString& path) {
  qsizetype end = path.size();
  while (end > 0 && path[end - 1] == u'/') --end;
  // Trailing slashes are ignored, so "a/b/" gives "b", a path of only slashes gives "/", and an
  // empty path gives an empty string.
  if (end == 0) return path.isEmpty() ? QString() : u"/"_s;
  // With no slash, lastIndexOf gives -1 and start becomes 0, so "file.txt" comes back whole.
  const qsizetype start = path.lastIndexOf(u'/', end - 1) + 1;
  return path.mid(start, end - start);
}

std::optional<QString> sourceFileName(const GraphNode& node) {
  const auto path = node.metadata.value.find("filePath");
  if (path == node.metadata.value.end()) return std::nullopt;
  // A present but empty path yields an empty name, not nullopt.
  return lastPathComponent(toQString(path->second));
}

QString connectionCountText(std::int64_t count) { return QString::number(count) + u" connections"_s; }

QString rowSummary(const QString& summary) {
  QString preview;
  preview.reserve(summary.size());
  qsizetype at = 0;
  while (at < summary.size() && summary[at].isSpace()) ++at;
  while (at < summary.size()) {
    if (!summary[at].isSpace()) {
      preview += summary[at++];
      continue;
    }
    bool breaksLine = false;
    // Each run of whitespace becomes one newline if it holds any line break, otherwise one space:
    // "  a \n b  " becomes "a\nb".
    for (; at < summary.size() && summary[at].isSpace(); ++at)
      breaksLine = breaksLine || summary[at] == u'\n' || summary[at] == u'\r' ||
                   summary[at] == QChar::LineSeparator || summary[at] == QChar::ParagraphSeparator;
    // A run that reaches the end adds nothing, so trailing whitespace is dropped.
    if (at < summary.size()) preview += breaksLine ? u'\n' : u' ';
  }
  return preview;
}

QString fittedToLines(const QString& text, const QFont& font, qreal width, int maximumLines) {
  // Zero or negative lines, or a width that is not positive (NaN included), return the text
  // unchanged.
  if (maximumLines < 1 || !(width > 0)) return text;
  // The text's own line breaks end lines as the text view ends its paragraphs.
  QString laidOut = text;
  // Swapping each newline for one line separator keeps the length, so positions in the layout
  // match positions in text below.
  laidOut.replace(u'\n', QChar::LineSeparator);
  QTextLayout layout(laidOut, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qsizetype lastStart = 0;
  int lines = 0;
  bool cut = false;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    // One line past the limit is created; if it exists the text does not fit, and lastStart still
    // marks the start of the last shown line.
    if (lines == maximumLines) {
      cut = true;
      break;
    }
    lastStart = line.textStart();
    ++lines;
  }
  layout.endLayout();
  if (!cut) return text;
  // The last shown line, to the end of its paragraph, cut to the width with the ellipsis.
  const QFontMetricsF metrics(font);
  // The last shown line is taken to the end of its paragraph in the original text, so the cut
  // lands at the width rather than at the wrap.
  const qsizetype paragraphEnd = text.indexOf(u'\n', lastStart);
  const QString last = text.mid(lastStart, paragraphEnd < 0 ? -1 : paragraphEnd - lastStart);
  const QString ellipsis(QChar(0x2026));
  // If that whole rest plus the ellipsis fits the width, the ellipsis is simply appended;
  // otherwise Qt elides the rest to the width.
  if (metrics.horizontalAdvance(last + ellipsis) <= width) return text.left(lastStart) + last + ellipsis;
  return text.left(lastStart) + metrics.elidedText(last, Qt::ElideRight, width);
}

QString displayedSummary(const QString& summary) {
  bool cut = false;
  const QString prefix = platform::desktop::characterPrefix(summary, kSummaryCharacterLimit, &cut);
  // A cut summary gets both the dots and a note on its own line; an uncut one comes back as given.
  return cut ? prefix + u"...\n(Content too long, truncated)"_s : summary;
}

QString displayedMetadataValue(const QString& value) {
  bool cut = false;
  const QString prefix = platform::desktop::characterPrefix(value, kMetadataValueCharacterLimit, &cut);
  return cut ? prefix + u"..."_s : value;
}

std::vector<std::pair<std::string, std::string>> sortedMetadata(const GraphNode::Metadata& metadata) {
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> keyed;
  keyed.reserve(metadata.value.size());
  // Each entry keeps its original key and value for display and sorts by the normalised key.
  for (const auto& [key, value] : metadata.value) keyed.push_back({canonicalKey(key), {key, value}});
  // stable_sort keeps the map's own order among keys that become equal after normalisation.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(keyed.size());
  for (auto& entry : keyed) pairs.push_back(std::move(entry.second));
  return pairs;
}

std::vector<RelationshipRow> relationshipRows(const GraphNode& node, const NodesById& nodesById,
                                              const std::vector<GraphEdge>& relatedEdges) {
  std::vector<RelationshipRow> rows;
  rows.reserve(relatedEdges.size());
  for (const GraphEdge& edge : relatedEdges) {
    const bool isSource = edge.sourceId == node.id;
    const auto related = nodesById.find(isSource ? edge.targetId : edge.sourceId);
    if (related == nodesById.end()) continue;  // still counted among the connections
    rows.push_back({edge, related->second, isSource});
  }
  return rows;
}

std::pair<QString, QString> directionPresentation(bool isSource) {
  if (isSource) return {u"arrow.right.circle.fill"_s, u"blue"_s};
  return {u"arrow.left.circle.fill"_s, u"green"_s};
}

std::optional<QString> weightBadgeText(double weight) {
  // An exact weight of 1.0 shows no badge; any other prints with two decimals, so 0.5 reads
  // "Weight: 0.50".
  if (weight == 1.0) return std::nullopt;
  return u"Weight: "_s + QString::asprintf("%.2f", weight);
}

}  // namespace mindloom
