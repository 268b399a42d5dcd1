#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

namespace mindloom::platform {

// Which code points a trim removes from the ends of a text.
enum class TrimSet {
  // Unicode White_Space: separators, tabs, line breaks, no-break spaces, ...
  WhitespaceAndNewlines,
  // The space separators (U+0020, U+00A0, U+3000, ...) and the tab; line breaks stay.
  BlanksAndTabs,
};

// The text without leading and trailing code points of the set. Bytes that are not UTF-8
// end the trim, so invalid text is kept as it is.
std::string_view trimmed(std::string_view text, TrimSet set);

// The same for a text of any length, such as a file's: a text of nothing but white space is
// walked whole, so `stop` is looked at after each megabyte walked. Nothing once it is
// requested.
std::optional<std::string_view> trimmed(std::string_view text, TrimSet set, const std::stop_token& stop);

}  // namespace mindloom::platform
