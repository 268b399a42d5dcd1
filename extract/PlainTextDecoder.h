#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace mindloom::extract {

// How much of a file's start tells text from binary, as tools such as grep and git look.
inline constexpr std::size_t kBinaryProbeBytes = 8 * 1024;

// Turns the bytes of a plain-text file of unknown encoding into UTF-8 text, trying in order:
//  1. a byte-order mark (UTF-8, UTF-16 or UTF-32, either byte order), which is dropped;
//  2. UTF-16 without a mark, told by the NUL bytes of mostly-ASCII text (unmarkedUtf16);
//  3. binary content is refused: any other NUL byte in the first kBinaryProbeBytes is no text
//     in any 8-bit encoding, and decoding it as Latin-1 would store garbage (isBinary);
//  4. strict UTF-8, the bytes returned as they are;
//  5. the encoding ICU's charset detector names, if the bytes decode in it without error;
//  6. decodeWithFallbackEncodings.
// Thread-safe. Throws IngestionError (FileReadFailed, cause "not a text file") when every step
// fails, and ExtractionStopped when `stop` is asked to stop while the bytes are decoded.
// UTF-8 bytes are returned themselves, not copied, so a large file's text moved in is held once.
std::string decodePlainText(std::string bytes, const std::stop_token& stop = {});

// Whether a file starting with `start` (its first kBinaryProbeBytes, or all of it when shorter)
// is refused as binary by decodePlainText whatever follows, so that a reader need not read the
// rest: a NUL byte in it, without a byte-order mark, and no UTF-16 without one.
bool isBinary(std::string_view start);

// The ICU name of the UTF-16 a file starting with `start` is written in without a byte-order
// mark ("UTF-16LE" or "UTF-16BE"): at least half of its first code units are printable ASCII
// or white space (a NUL byte beside each), and none is another control character, NUL
// included. None otherwise, and for a start with a byte-order mark.
const char* unmarkedUtf16(std::string_view start);

// The last step: tries UTF-8, UTF-16, UTF-16BE, UTF-16LE, UTF-32, UTF-32BE, UTF-32LE,
// Windows-1252, ISO Latin 1, ISO Latin 2 and ASCII in this order. Malformed sequences of the
// Unicode encodings become U+FFFD; a byte a single-byte encoding does not define fails it. The
// first text with at most max(1, n / 500) replacement characters among its n characters is
// returned; none when no encoding gives one. Throws ExtractionStopped as decodePlainText.
std::optional<std::string> decodeWithFallbackEncodings(std::string_view bytes,
                                                       const std::stop_token& stop = {});

// The rule of the last step: whether `replacements` U+FFFD among `characters` are few enough.
constexpr bool acceptsReplacements(std::size_t characters, std::size_t replacements) {
  const std::size_t allowed = characters / 500 > 1 ? characters / 500 : 1;
  return replacements <= allowed;
}

}  // namespace mindloom::extract
