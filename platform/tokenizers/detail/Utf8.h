#pragma once

// UTF-8 helpers shared by the tokenizer's stages. Text reaching the stages is valid UTF-8
// (Tokenizer::encode repairs it first), so stepping by lead bytes is safe.

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mindloom::platform::tokenizers::detail {

// The code point at `offset`, moving `offset` past it.
inline UChar32 nextCodePoint(std::string_view text, std::size_t& offset) {
  UChar32 c;
  std::int32_t position = static_cast<std::int32_t>(offset);
  U8_NEXT(text.data(), position, static_cast<std::int32_t>(text.size()), c);
  offset = static_cast<std::size_t>(position);
  return c;
}

inline void appendCodePoint(std::string& text, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);  // the buffer holds any code point
  text.append(buffer, static_cast<std::size_t>(length));
}

inline bool isAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// `text` with every ill-formed byte sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view text);

// Hash map from token text to id that finds a std::string_view without building a string.
struct TokenHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TokenIds = std::unordered_map<std::string, std::int32_t, TokenHash, std::equal_to<>>;

}  // namespace mindloom::platform::tokenizers::detail
