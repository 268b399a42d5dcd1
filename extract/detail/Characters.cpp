/*
 * Encodes and checks UTF-8 by hand. Code points and UTF-16 units are written out, and `validUtf8`
 * scans a string with ICU's macros, copying it only when some sequence is ill-formed.
 * `appendUtf16` and `validUtf8` both write through `appendUtf8`, so its U+FFFD rule covers both
 * paths.
 */
#include "extract/detail/Characters.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "extract/ExtractionStopped.h"

namespace mindloom::extract::detail {
namespace {

// A long text is checked a block of this many bytes at a time, the stop looked at between them.
constexpr int64_t kBytesBetweenStops = 1024 * 1024;

}  // namespace

void appendUtf8(std::string& text, char32_t codePoint) {
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) codePoint = 0xFFFD;
  if (codePoint < 0x80) {
    text += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    // For example, U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
    text += static_cast<char>(0xC0 | (codePoint >> 6));
    text += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    text += static_cast<char>(0xE0 | (codePoint >> 12));
    text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (codePoint >> 18));
    text += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

void appendUtf16(std::string& text, std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // A lead unit joins only an immediately following trail unit, so D83D DE00 becomes U+1F600 as
    // one four-byte sequence.
    if (U16_IS_LEAD(unit) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1])) {
      appendUtf8(text, U16_GET_SUPPLEMENTARY(unit, units[i + 1]));
      ++i;
    } else {
      appendUtf8(text, unit);  // a lone surrogate becomes U+FFFD there
    }
  }
}

std::string validUtf8(std::string text, const std::stop_token& stop) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t nextStop = 0;
  // Reads the token only once the position reaches nextStop, then moves nextStop a block further.
  const auto throwIfStoppedAfterABlock = [&](int64_t at) {
    if (at < nextStop) return;
    if (stop.stop_requested()) throw ExtractionStopped();
    nextStop = at + kBytesBetweenStops;
  };
  int64_t at = 0;
  while (at < length) {
    throwIfStoppedAfterABlock(at);
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // U8_NEXT yields a negative value for an ill-formed sequence, so `at` stays short of length.
    if (c < 0) break;
  }
  if (at >= length) return text;  // the usual case: nothing to replace, nothing copied
  std::string valid;
  valid.reserve(text.size());
  // The second pass restarts the stop schedule from the beginning.
  nextStop = 0;
  for (at = 0; at < length;) {
    throwIfStoppedAfterABlock(at);
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, at, length, c);
    appendUtf8(valid, static_cast<char32_t>(c));
  }
  return valid;
}

}  // namespace mindloom::extract::detail
