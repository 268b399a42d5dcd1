// The stand-ins for the platform's date formatter, link opener and appearance.
#include <gmock/gmock.h>

#include <QPalette>
#include <QTimeZone>

#include "platform/desktop/Appearance.h"
#include "platform/desktop/DateText.h"
#include "platform/desktop/ExternalLinks.h"

namespace mindloom::platform::desktop {
namespace {

// Offsets are seconds east of UTC. At +9 h, 14:13 becomes 23:13, shown as 11:13 PM. At -12 h it
// becomes 02:13. At -14 h + 47 min, which is -13:13, it becomes 1:00 AM, so the minutes of an
// offset are applied as well as the hours.
TEST(DateTextTest, WritesAnAbbreviatedDateAndAShortenedTimeInTheZone) {
  // 2024-12-15 14:13:00 UTC.
  const Timestamp moment{std::chrono::seconds(1'734'271'980)};
  const std::pair<QTimeZone, const char*> cases[] = {
      {QTimeZone::utc(), "Dec 15, 2024 at 2:13 PM"},
      {QTimeZone(9 * 3600), "Dec 15, 2024 at 11:13 PM"},
      {QTimeZone(-12 * 3600), "Dec 15, 2024 at 2:13 AM"},
      {QTimeZone(-14 * 3600 + 47 * 60), "Dec 15, 2024 at 1:00 AM"},
  };
  for (const auto& [zone, text] : cases) {
    // The trace labels any failure with the expected text, which tells the zones apart.
    SCOPED_TRACE(text);
    EXPECT_EQ(abbreviatedDateShortenedTime(moment, zone), QString::fromUtf8(text));
  }
}

TEST(ExternalLinksTest, OpensOnlyWebAndLocalFileLinks) {
  // Accepted are http and https in any letter case, and file links with no host. Refused are a web
  // link with no host, a file link naming a server, and the script, ftp, smb, mailto, bare-name
  // and empty cases.
  const std::pair<const char*, bool> cases[] = {
      {"https://huggingface.co/mlx-community", true},
      {"http://127.0.0.1:8080/page", true},
      {"HTTPS://example.org", true},
      {"file:///home/user/notes/report.pdf", true},
      {"https://", false},
      {"file://server/share/report.pdf", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/file", false},
      {"smb://server/share", false},
      {"mailto:someone@example.org", false},
      {"report.pdf", false},
      {"", false},
  };
  for (const auto& [url, openable] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ExternalLinks::isOpenable(QUrl(QString::fromUtf8(url))), openable);
  }
  // open applies the same rule, so a refused link returns false.
  EXPECT_FALSE(ExternalLinks::open(QUrl(QStringLiteral("javascript:alert(1)"))));
}

// The window is near white in one palette and dark grey in the other, with the text colour the
// reverse in each, so only the second should count as dark.
TEST(AppearanceTest, APaletteIsDarkWhenItsWindowIsDarkerThanItsText) {
  QPalette light;
  light.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
  light.setColor(QPalette::WindowText, Qt::black);
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
  dark.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
  EXPECT_FALSE(Appearance::isDarkPalette(light));
  EXPECT_TRUE(Appearance::isDarkPalette(dark));
}

}  // namespace
}  // namespace mindloom::platform::desktop
