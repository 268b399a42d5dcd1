#pragma once

#include <cstddef>
#include <string_view>

namespace mindloom::ingest::detail {

// The first `count` characters of UTF-8 `text` (all of it when it has fewer), counted as
// characterCount (Characters.h) counts them, as a reader sees them: extended grapheme clusters,
// so a cut never splits an accented letter, an emoji sequence or a UTF-8 sequence. Bytes that
// are not UTF-8 count one character each. Thread-safe.
std::string_view characterPrefix(std::string_view text, std::size_t count);

}  // namespace mindloom::ingest::detail
