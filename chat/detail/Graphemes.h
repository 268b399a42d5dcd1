#pragma once

#include <cstddef>
#include <string_view>

namespace mindloom::chat::detail {

// Lengths as the user sees them: extended grapheme clusters of UTF-8 text, so an accented
// letter, an emoji sequence or a Han character counts one and a cut never splits one. Bytes
// that are not UTF-8 count one character each. Thread-safe.

// The number of characters, counting no further than `limit`: the smaller of the two. A cut
// at a limit needs to look at no more of a long text than the limit and one character.
std::size_t characterCount(std::string_view text, std::size_t limit);
std::size_t characterCount(std::string_view text);

// The first `count` characters (all of the text when it has fewer).
std::string_view characterPrefix(std::string_view text, std::size_t count);

}  // namespace mindloom::chat::detail
