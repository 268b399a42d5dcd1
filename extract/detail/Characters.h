#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

namespace mindloom::extract::detail {

// Appends a code point as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void appendUtf8(std::string& text, char32_t codePoint);

// Converts UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
void appendUtf16(std::string& text, std::u16string_view units);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD, for text a library
// hands over without checking it (an XML part declared as UTF-8 may hold any bytes). Throws
// ExtractionStopped when `stop` is asked to stop; it is looked at between blocks of the text.
std::string validUtf8(std::string text, const std::stop_token& stop = {});

}  // namespace mindloom::extract::detail
