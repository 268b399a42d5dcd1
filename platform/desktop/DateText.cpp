#include "platform/desktop/DateText.h"

#include <QDateTime>
#include <QLocale>
#include <chrono>

namespace mindloom::platform::desktop {

QString abbreviatedDateShortenedTime(Timestamp date, const QTimeZone& zone) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch());
  const QDateTime moment = QDateTime::fromMSecsSinceEpoch(milliseconds.count(), zone);
  // Fixed English wording: the C locale gives English month names whatever the user's locale.
  return QLocale::c().toString(moment, QStringLiteral("MMM d, yyyy 'at' h:mm AP"));
}

}  // namespace mindloom::platform::desktop
