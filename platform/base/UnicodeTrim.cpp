#include "platform/base/UnicodeTrim.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace mindloom::platform {
namespace {

// The stop is looked at after about this many bytes walked.
constexpr int32_t kBytesBetweenStops = 1024 * 1024;

bool isTrimmed(UChar32 c, TrimSet set) {
  if (c < 0) return false;
  switch (set) {
    case TrimSet::WhitespaceAndNewlines:
      return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    case TrimSet::BlanksAndTabs:
      return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
  }
  return false;
}

std::optional<std::string_view> trim(std::string_view text, TrimSet set, const std::stop_token* stop) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t walked = 0;
  const auto stopped = [&](int32_t walkedNow) {
    if (stop == nullptr || walkedNow < walked + kBytesBetweenStops) return false;
    walked = walkedNow;
    return stop->stop_requested();
  };
  int32_t begin = 0;
  while (begin < length) {
    if (stopped(begin)) return std::nullopt;
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!isTrimmed(c, set)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    if (stopped(begin + length - end)) return std::nullopt;
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (!isTrimmed(c, set)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string_view trimmed(std::string_view text, TrimSet set) { return *trim(text, set, nullptr); }

std::optional<std::string_view> trimmed(std::string_view text, TrimSet set, const std::stop_token& stop) {
  if (stop.stop_requested()) return std::nullopt;
  return trim(text, set, &stop);
}

}  // namespace mindloom::platform
