#include "platform/base/Utf8.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace mindloom::platform::utf8 {
namespace {

// ICU's macros index with 32-bit integers; a sequence's bytes lie within the last
// U8_MAX_LENGTH - 1 bytes before a position, so they look at that window of a text of any size.
constexpr std::size_t kLookBack = U8_MAX_LENGTH - 1;

const std::uint8_t* bytesAt(std::string_view text, std::size_t offset) {
  return reinterpret_cast<const std::uint8_t*>(text.data() + offset);
}

}  // namespace

std::size_t sequenceStart(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return offset;
  const std::size_t windowStart = offset - std::min(offset, kLookBack);
  const std::uint8_t* window = bytesAt(text, windowStart);
  auto at = static_cast<std::int32_t>(offset - windowStart);
  U8_SET_CP_START(window, 0, at);
  return windowStart + static_cast<std::size_t>(at);
}

std::string_view withoutUnfinishedEnd(std::string_view text) {
  const std::size_t windowStart = text.size() - std::min(text.size(), kLookBack);
  const std::uint8_t* window = bytesAt(text, windowStart);
  auto length = static_cast<std::int32_t>(text.size() - windowStart);
  U8_TRUNCATE_IF_INCOMPLETE(window, 0, length);
  return text.substr(0, windowStart + static_cast<std::size_t>(length));
}

}  // namespace mindloom::platform::utf8
