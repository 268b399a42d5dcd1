#pragma once

#include <cstddef>
#include <string_view>

namespace mindloom::platform {

// Lengths and cuts as the user sees them: extended grapheme clusters, so an accented letter,
// an emoji sequence or a Han character counts one and a cut never splits one. Every rule that
// counts or cuts the characters of a text (a threshold, a title, a summary, a logged preview)
// goes through here; QString text has the same pair in platform/desktop/Graphemes.h.
// Thread-safe.
//
// UTF-8 text: bytes that are not UTF-8 count one character each.

// The number of characters, counting no further than `limit`: the smaller of the two. A test
// against a threshold needs to look at no more of a long text than the threshold and one more.
std::size_t characterCount(std::string_view text, std::size_t limit);
std::size_t characterCount(std::string_view text);

// The first `count` characters (all of the text when it has fewer).
std::string_view characterPrefix(std::string_view text, std::size_t count);

// The same two for UTF-16 text; an unpaired surrogate counts one character.
std::size_t characterCount(std::u16string_view text, std::size_t limit);
std::u16string_view characterPrefix(std::u16string_view text, std::size_t count);

}  // namespace mindloom::platform
