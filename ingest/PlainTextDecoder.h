#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mindloom::ingest {

// Turns the bytes of a plain-text file of unknown encoding into UTF-8 text, trying in order:
//  1. a byte-order mark (UTF-8, UTF-16 or UTF-32, either byte order), which is dropped;
//  2. binary content is refused: a NUL byte in the first 8 KiB is no text in any 8-bit
//     encoding, and decoding it as Latin-1 would store garbage;
//  3. strict UTF-8, the bytes returned as they are;
//  4. the encoding ICU's charset detector names, if the bytes decode in it without error;
//  5. decodeWithFallbackEncodings.
// Thread-safe. Throws IngestionError (FileReadFailed) when every step fails.
std::string decodePlainText(std::string_view bytes);

// The last step: tries UTF-8, UTF-16, UTF-16BE, UTF-16LE, UTF-32, UTF-32BE, UTF-32LE,
// Windows-1252, ISO Latin 1, ISO Latin 2 and ASCII in this order. Malformed sequences of the
// Unicode encodings become U+FFFD; a byte a single-byte encoding does not define fails it. The
// first text with at most max(1, n / 500) replacement characters among its n characters is
// returned; none when no encoding gives one.
std::optional<std::string> decodeWithFallbackEncodings(std::string_view bytes);

// The rule of the last step: whether `replacements` U+FFFD among `characters` are few enough.
constexpr bool acceptsReplacements(std::size_t characters, std::size_t replacements) {
  const std::size_t allowed = characters / 500 > 1 ? characters / 500 : 1;
  return replacements <= allowed;
}

}  // namespace mindloom::ingest
