#pragma once

// The byte-level alphabet of GPT-2 style BPE: every byte stands for one printable code point,
// so that any byte string is a string of vocabulary characters and spaces and control bytes
// never reach the merges as themselves. Bytes that are printable Latin-1 stand for
// themselves; the 68 others take the code points from U+0100 on, in byte order.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mindloom::platform::tokenizers::detail {

class ByteLevelAlphabet {
 public:
  // Appends the characters standing for the bytes of `bytes`.
  static void encode(std::string_view bytes, std::string& characters);
  // Appends the bytes that the characters of `token` stand for. A character outside the
  // alphabet (a token the model added by hand) is kept as its own UTF-8 bytes.
  static void decode(std::string_view token, std::string& bytes);

 private:
  struct Tables {
    Tables();
    std::array<std::array<char, 2>, 256> characterOf;  // UTF-8 of each byte's character (1 or 2 bytes)
    std::array<std::int16_t, 0x144> byteOf;            // the byte of each code point below U+0144, or -1
  };
  static const Tables& tables();
};

}  // namespace mindloom::platform::tokenizers::detail
