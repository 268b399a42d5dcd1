#include "chat/MessagePresentation.h"

#include <algorithm>

#include "platform/base/UnicodeTrim.h"

namespace mindloom {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// Where an unclosed block ends: the end of the text, or just before one line terminator
// that ends it (LF, VT, FF, CR, CR LF, NEL, LS, PS), as "$" does in a regular expression
// without the multi-line option.
std::size_t endOfTextBeforeFinalLineBreak(std::string_view text) {
  if (text.ends_with("\r\n")) return text.size() - 2;
  for (std::string_view terminator : {"\n", "\v", "\f", "\r", "\u0085", "\u2028", "\u2029"})
    if (text.ends_with(terminator)) return text.size() - terminator.size();
  return text.size();
}

std::string withoutCloseTags(std::string_view text) {
  std::string cleaned;
  for (std::size_t position = 0; position < text.size();) {
    const std::size_t tag = text.find(kCloseTag, position);
    cleaned.append(text.substr(position, tag == std::string_view::npos ? tag : tag - position));
    if (tag == std::string_view::npos) break;
    position = tag + kCloseTag.size();
  }
  return cleaned;
}

}  // namespace

SegmentParse parseSegmentsFrom(std::string_view text, std::size_t from) {
  SegmentParse parse{.segments = {}, .settledEnd = from};
  std::vector<MessageSegment>& segments = parse.segments;
  const std::size_t unclosedEnd = endOfTextBeforeFinalLineBreak(text);
  std::size_t position = from;
  for (std::size_t open = text.find(kOpenTag, position); open != std::string_view::npos;
       open = text.find(kOpenTag, position)) {
    if (open > position) segments.push_back({std::string(text.substr(position, open - position)), false});
    const std::size_t blockStart = open + kOpenTag.size();
    // The shortest block: the first closing tag, unless the text ends (or reaches its final
    // line break) first.
    const std::size_t close = text.find(kCloseTag, blockStart);
    const bool closed = close != std::string_view::npos && close < std::max(unclosedEnd, blockStart);
    const std::size_t blockEnd = closed ? close : std::max(unclosedEnd, blockStart);
    const std::string_view block = text.substr(blockStart, blockEnd - blockStart);
    segments.push_back(
        {std::string(platform::trimmed(block, platform::TrimSet::WhitespaceAndNewlines)), true});
    position = closed ? close + kCloseTag.size() : blockEnd;
    parse.lastBlockOpen = !closed;
    if (closed) {
      // A closed block stays closed, and what follows it is read from here on.
      parse.settledEnd = position;
      parse.settledSegments = segments.size();
    }
  }
  if (position < text.size()) {
    std::string rest = withoutCloseTags(text.substr(position));
    // After a block left open this is only the text's final line break.
    if (!rest.empty()) {
      segments.push_back({std::move(rest), false});
      parse.endsInPassage = !parse.lastBlockOpen;
    }
  }
  if (from == 0 && segments.empty() && !text.empty()) segments.push_back({std::string(text), false});
  return parse;
}

std::vector<MessageSegment> parseSegments(std::string_view text) {
  return parseSegmentsFrom(text, 0).segments;
}

bool endsInOpenReasoningBlock(std::string_view text) { return parseSegmentsFrom(text, 0).lastBlockOpen; }

QString reasoningHeaderText(bool stillWriting) {
  return QString::fromUtf8(stillWriting ? kThinkingHeader : kReasoningHeader);
}

std::vector<std::string> paragraphs(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t cut = text.find("\n\n"); cut != std::string_view::npos; cut = text.find("\n\n", start)) {
    pieces.emplace_back(text.substr(start, cut + 1 - start));
    start = cut + 2;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

QString loadingDotsText(int dotCount) {
  return QStringLiteral("Processing") + QString(dotCount + 1, QLatin1Char('.'));
}

}  // namespace mindloom
