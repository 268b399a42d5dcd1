#pragma once

// The conversions between std and Qt types, for the application's view models, which use them
// unqualified.

#include "platform/desktop/QmlValues.h"

namespace mindloom {

using platform::desktop::fromQUuid;
using platform::desktop::toQString;
using platform::desktop::toQUuid;

}  // namespace mindloom
