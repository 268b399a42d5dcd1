#pragma once

// The services' text (UTF-8 std strings) and identifiers as Qt Core's QString, the one way every
// layer that hands text to Qt converts it.

#include <QString>
#include <string_view>

#include "platform/base/Uuid.h"

namespace mindloom::platform::qtcore {

inline QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QString toQString(const Uuid& id) { return toQString(id.toString()); }

}  // namespace mindloom::platform::qtcore
