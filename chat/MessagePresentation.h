#pragma once

#include <QString>
#include <string>
#include <string_view>
#include <vector>

namespace mindloom {

// How the chat screen draws a message's text: split into ordinary passages and the reasoning
// blocks a model writes between "<think>" and "</think>", which the bubble sets apart. Any
// thread; pure functions.

// One piece of a message's text.
struct MessageSegment {
  std::string content;   // as in the message; a reasoning block's text trimmed at both ends
  bool isThink = false;  // stood inside a reasoning block
  friend bool operator==(const MessageSegment&, const MessageSegment&) = default;
};

// The pieces of `text` in order. Each reasoning block runs from "<think>" to the first
// "</think>" after it, or, while the model is still writing it, to the end of the text (before
// a single line break that ends the text); its text is trimmed of white space and line breaks,
// and an empty block still gives a segment. The passages between blocks are kept exactly,
// blanks included; the rest after the last block loses every "</think>" it holds (a stray
// closing tag), while one in a passage before a block stays. A non-empty text always gives at
// least one segment: a text that is only "</think>" gives it as an ordinary segment.
std::vector<MessageSegment> parseSegments(std::string_view text);
// Whether the text's last reasoning block is one that no "</think>" has closed yet (nothing
// but a final line break follows it): the model is still writing it, if it is writing at all.
bool endsInOpenReasoningBlock(std::string_view text);

// parseSegments for a text that grows at its end, such as a streamed answer: the segments of
// `text` from `from` on, where `from` is 0 or the settledEnd of a parse of a shorter start of
// the same text. With them, where the next parse may begin.
struct SegmentParse {
  std::vector<MessageSegment> segments;
  // The end of the last reasoning block a "</think>" closed (else `from`): text added later
  // changes no segment before it. The first settledSegments of `segments` lie before it.
  std::size_t settledEnd = 0;
  std::size_t settledSegments = 0;
  bool lastBlockOpen = false;  // as endsInOpenReasoningBlock
  // The last segment is the passage after the last reasoning block (or the whole text): text
  // added without a '>', which no tag can end in, grows that passage by exactly that text.
  bool endsInPassage = false;
};
SegmentParse parseSegmentsFrom(std::string_view text, std::size_t from);

// A reasoning block's header: "Thinking..." while the model is still writing the block, and
// kReasoningHeader once it has closed it or the answer has ended, so that a finished answer
// does not claim to be thinking still.
inline constexpr const char* kThinkingHeader = "Thinking...";
inline constexpr const char* kReasoningHeader = "Reasoning";
QString reasoningHeaderText(bool stillWriting);

// A segment's text in the pieces the bubble lays out one by one: cut at every blank line
// ("\n\n"), the first line break of each cut kept at the end of the piece before it, so that
// the pieces joined with "\n" give the text back and each draws as the text did. A streamed
// chunk then lays out again only the last piece, not the whole answer. Never empty.
std::vector<std::string> paragraphs(std::string_view text);

// The waiting indicator of an empty answer: "Processing" followed by dotCount + 1 full stops,
// dotCount going 0, 1, 2.
QString loadingDotsText(int dotCount);
// The next value of the indicator's counter, every half second.
inline int nextDotCount(int dotCount) { return (dotCount + 1) % 3; }

}  // namespace mindloom
