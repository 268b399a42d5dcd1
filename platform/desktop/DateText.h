#pragma once

#include <QString>
#include <QTimeZone>

#include "platform/base/JsonCoding.h"

namespace mindloom::platform::desktop {

// A date with an abbreviated date and a shortened time, as the desktop writes it in English:
// "Dec 15, 2024 at 2:13 PM", in `zone` (the system's by default). Written the same in every
// locale. Any thread.
QString abbreviatedDateShortenedTime(Timestamp date, const QTimeZone& zone = QTimeZone::systemTimeZone());

}  // namespace mindloom::platform::desktop
