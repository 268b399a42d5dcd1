#pragma once

// Python's string operations on UTF-8 text, as templates see them: positions and lengths
// count characters (code points), and whitespace is what str.isspace() calls whitespace.
// Malformed UTF-8 counts one character per stray byte; nothing reads past the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mindloom::platform::jinja::detail {

std::size_t characterCount(std::string_view text);
// The offset of the character after the one that starts at `offset` (< text.size()), and
// of the one before the character boundary `end` (> 0): walking either way meets the same
// characters.
std::size_t nextCharacter(std::string_view text, std::size_t offset);
std::size_t previousCharacter(std::string_view text, std::size_t end);

// str.find(): where `part` first occurs in `text` at or after `from`, or npos. Linear in
// both sizes whatever they hold, where std::string::find may compare each position with
// the whole of `part` ('a' * 8000000 in 'a' * 16000000 would take many minutes).
std::size_t findText(std::string_view text, std::string_view part, std::size_t from = 0);

enum class StripSide { Both, Left, Right };
// str.strip() / lstrip() / rstrip(): whitespace, or the characters of `characters`.
std::string_view stripText(std::string_view text, StripSide side,
                           std::optional<std::string_view> characters = std::nullopt);
// str.split(): on runs of whitespace without a separator, else on each separator.
// A negative maxSplit means no limit. An empty separator is the caller's error to report.
// Callers cap the number of parts, so this takes the most it may produce and returns none
// when there would be more.
std::optional<std::vector<std::string>> splitText(std::string_view text,
                                                  std::optional<std::string_view> separator,
                                                  std::int64_t maxSplit, std::size_t maxParts);
// str.replace(); a negative count replaces every occurrence. The result may be large: callers
// cap it, so this takes the most bytes it may produce and returns none when it would exceed it.
std::optional<std::string> replaceText(std::string_view text, std::string_view old,
                                       std::string_view replacement, std::int64_t count,
                                       std::size_t maxBytes);
// ASCII-only case mapping: the templates this serves change the case of role names and
// keywords, never of free text.
std::string upperText(std::string_view text);
std::string lowerText(std::string_view text);

// repr() of a string and of a float, and str() of a float ("1.0", "1e+16", "inf").
std::string pythonStringRepr(std::string_view text);
std::string pythonFloatRepr(double value);
// A JSON string literal as json.dumps(ensure_ascii=False) writes it.
std::string jsonQuote(std::string_view text);

}  // namespace mindloom::platform::jinja::detail
