#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mindloom::ingest::detail {

// The number of user-perceived characters (extended grapheme clusters) of UTF-8 text: what
// the thresholds of the readers count. Bytes that are not UTF-8 count one each.
std::size_t characterCount(std::string_view utf8);

// characterCount, but counting no further than `limit`: the smaller of the two. A threshold
// test on a long text needs only its first characters.
std::size_t characterCount(std::string_view utf8, std::size_t limit);

// Appends a code point as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void appendUtf8(std::string& text, char32_t codePoint);

// Converts UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
void appendUtf16(std::string& text, std::u16string_view units);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD, for text a library
// hands over without checking it (an XML part declared as UTF-8 may hold any bytes).
std::string validUtf8(std::string text);

}  // namespace mindloom::ingest::detail
