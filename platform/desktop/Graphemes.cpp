#include "platform/desktop/Graphemes.h"

#include <limits>
#include <string_view>

#include "platform/base/Graphemes.h"

namespace mindloom::platform::desktop {
namespace {

std::u16string_view units(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.constData()), static_cast<std::size_t>(text.size())};
}

}  // namespace

qsizetype characterCount(const QString& text) {
  return static_cast<qsizetype>(
      platform::characterCount(units(text), std::numeric_limits<std::size_t>::max()));
}

QString characterPrefix(const QString& text, qsizetype count, bool* wasCut) {
  if (wasCut) *wasCut = false;
  // Fewer UTF-16 units than the count means fewer characters too.
  if (text.size() <= count) return text;
  const auto length =
      static_cast<qsizetype>(platform::characterPrefix(units(text), static_cast<std::size_t>(count)).size());
  if (length >= text.size()) return text;
  if (wasCut) *wasCut = true;
  return text.left(length);
}

}  // namespace mindloom::platform::desktop
