#pragma once

#include <cstddef>
#include <string_view>

namespace mindloom::platform::utf8 {

// Where a cut into UTF-8 bytes goes so that it never splits a character's sequence: cutting a
// text to a byte budget (a file name, a block written at a time) or handing on a stream that
// may stop inside a character. Bytes that belong to no well-formed sequence stand for
// themselves, so invalid text is cut as it lies. Thread-safe.

// The start of the sequence that holds the byte at `offset` (at most the text's size): its
// lead byte, or `offset` itself when a character starts there or it is the text's end.
std::size_t sequenceStart(std::string_view text, std::size_t offset);

// The text without a sequence at its end that is well-formed so far but unfinished: what a
// stream cut inside a character can hand on until the rest arrives.
std::string_view withoutUnfinishedEnd(std::string_view text);

}  // namespace mindloom::platform::utf8
