#pragma once

#include <cstddef>
#include <string_view>

namespace mindloom::ingest::detail {

// Counts of text as a reader sees it: user-perceived characters (extended grapheme clusters),
// so a cut never splits an accented letter, an emoji sequence or a UTF-8 sequence. Bytes that
// are not UTF-8 count one character each. Thread-safe.

// The first `count` characters of UTF-8 `text` (all of it when it has fewer).
std::string_view characterPrefix(std::string_view text, std::size_t count);
// The number of characters of UTF-8 `text`.
std::size_t characterCount(std::string_view text);

}  // namespace mindloom::ingest::detail
