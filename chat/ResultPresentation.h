#pragma once

#include <QString>
#include <QUrl>
#include <optional>
#include <vector>

#include "model/MediaURL.h"
#include "model/NodeType.h"
#include "model/SearchResult.h"

namespace mindloom {

// How the chat and search screens write a search hit: its similarity badges, symbols, file
// line, attachment count and metadata table, as values the list models publish. Colours are
// named ("green", "orange", "red") and drawn from the theme's standard colours. Texts from the
// data pass through unchanged. Numbers are written the same in every locale. Any thread.

// The similarity as a whole percentage, "85%" for 0.8534; "%.0f%%" of C.
QString similarityPercentText(double similarity);
// With one decimal, "85.3%" for 0.8534; "%.1f%%" of C.
QString similarityPercentDetailText(double similarity);
// "green" above 0.7, "orange" above 0.4, "red" otherwise (0.7 and 0.4 themselves included,
// and a value that is not a number).
QString similarityColorName(double similarity);

// The node type's symbol: "doc", "person", "text.quote".
QString nodeTypeSymbol(NodeType type);
// Its raw value with the first letter capitalised: "Document", "Entity", "Chunk".
QString nodeTypeLabel(NodeType type);
// The media type's symbol: "photo", "film", "speaker.wave.2", "doc".
QString mediaTypeSymbol(MediaType type);
// "Image", "Video", "Audio", "Document".
QString mediaTypeLabel(MediaType type);

// The file line of a card: the source file's name, or "Unknown File" when the hit has none.
QString sourceFileText(const SearchResult& result);
// "<count> attachment(s)", whatever the count.
QString attachmentCountText(qsizetype count);
// "<count> results found", whatever the count (one included).
QString resultCountText(qsizetype count);

// One row of the metadata table.
struct MetadataRow {
  QString label;
  QString value;
  QString help;  // the hover text: the file's name on the "Source File:" row, else empty
  friend bool operator==(const MetadataRow&, const MetadataRow&) = default;
};
// The table of a hit, in this order: "Result ID:" (the first group of the id's upper-case text),
// "Node Type:", "Knowledge Base:", "Media Count:", and "Source File:" only when the hit has one.
std::vector<MetadataRow> metadataRows(const SearchResult& result);

// The link a media tile opens: its text parsed as a URL, when it is an http or https link with a
// host or a link to a local file; none for anything else (an empty or malformed text, another
// scheme such as javascript: or smb:, a file on another machine). Nothing is fetched here: the
// link goes to the desktop's opener, and only when the user asks.
std::optional<QUrl> openableMediaLink(const QString& text);

}  // namespace mindloom
