#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers::detail {

std::string repairedUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const UChar32 c = nextCodePoint(text, offset);
    if (c < 0)
      result += "\xEF\xBF\xBD";
    else
      result.append(text, start, offset - start);
  }
  return result;
}

}  // namespace mindloom::platform::tokenizers::detail
