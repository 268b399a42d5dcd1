/*
 * Turns a search hit's fields into display strings and small value lists for the list models:
 * percentages and a colour name from the similarity, symbols and labels from the node and media
 * types, and the rows of the metadata table. Each function reads only its arguments, and
 * openableMediaLink also asks the desktop link rules whether the parsed URL may be opened.
 */
#include "chat/ResultPresentation.h"

#include <fmt/format.h>

#include <cmath>

#include "model/NodeTypeLook.h"
#include "platform/desktop/ExternalLinks.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;
using platform::qtcore::toQString;

namespace {

QString capitalised(std::string_view raw) {
  QString text = toQString(raw);
  // Only the first UTF-16 unit is upper-cased, and an empty raw value stays empty.
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

}  // namespace

// fmt writes numbers as C's printf does in the "C" locale, whatever locale the process runs
// in, so a German desktop still shows "85.3%".
QString similarityPercentText(double similarity) {
  // 0.8534 × 100 = 85.34, written "85%"; a similarity above 1 gives more than 100%.
  return toQString(fmt::format("{:.0f}%", similarity * 100.0));
}

QString similarityPercentDetailText(double similarity) {
  return toQString(fmt::format("{:.1f}%", similarity * 100.0));
}

QString similarityColorName(double similarity) {
  if (similarity > 0.7) return u"green"_s;
  if (similarity > 0.4) return u"orange"_s;
  return u"red"_s;  // NaN compares false above
}

QString nodeTypeSymbol(NodeType type) { return nodeTypeLook(type).hitSymbol; }

QString nodeTypeLabel(NodeType type) { return nodeTypeLook(type).label; }

QString mediaTypeSymbol(MediaType type) {
  switch (type) {
    case MediaType::Image:
      return u"photo"_s;
    case MediaType::Video:
      return u"film"_s;
    case MediaType::Audio:
      return u"speaker.wave.2"_s;
    case MediaType::Document:
      return u"doc"_s;
  }
  // Reached only for a value outside the named enumerators, which then shows as a document.
  return u"doc"_s;
}

QString mediaTypeLabel(MediaType type) { return capitalised(rawValue(type)); }

QString sourceFileText(const SearchResult& result) {
  return result.sourceFile ? toQString(*result.sourceFile) : u"Unknown File"_s;
}

QString attachmentCountText(qsizetype count) { return QString::number(count) + u" attachment(s)"_s; }

QString resultCountText(qsizetype count) { return QString::number(count) + u" results found"_s; }

std::vector<MetadataRow> metadataRows(const SearchResult& result) {
  std::vector<MetadataRow> rows = {
      {u"Result ID:"_s, toQString(result.id.toString()).left(8), {}},
      {u"Node Type:"_s, nodeTypeLabel(result.nodeType), {}},
      {u"Knowledge Base:"_s, toQString(result.source.name), {}},
      {u"Media Count:"_s, QString::number(result.mediaUrls.size()), {}},
  };
  if (result.sourceFile)
    rows.push_back({u"Source File:"_s, toQString(*result.sourceFile), toQString(*result.sourceFile)});
  return rows;
}

std::optional<QUrl> openableMediaLink(const QString& text) {
  // An empty text is refused before parsing; StrictMode leaves a malformed text as an invalid URL
  // instead of repairing it.
  if (text.isEmpty()) return std::nullopt;
  const QUrl url(text, QUrl::StrictMode);
  if (!platform::desktop::ExternalLinks::isOpenable(url)) return std::nullopt;
  return url;
}

}  // namespace mindloom
