// The stand-ins for the platform's formatters and link opener.
#include <gmock/gmock.h>

#include <QPalette>
#include <QTimeZone>

#include "app/Appearance.h"
#include "app/ByteCountFormatter.h"
#include "app/DateText.h"
#include "app/ExternalLinks.h"
#include "tests/app/AppTestSupport.h"

namespace mindloom {
namespace {

using Units = ByteCountFormatter;

// Counts use units of 1,000: 1,499 bytes rounds to 1 KB and 1,500 to 2 KB, while larger values
// keep up to two decimals, so 5,368,709,120 bytes shows as 5.37 GB.
TEST(ByteCountFormatterTest, WritesFileSizesInTheLargestFittingAllowedUnit) {
  struct Case {
    unsigned units;
    std::int64_t bytes;
    const char* text;
  };
  // Rows with one allowed unit keep it for values below one (0.5 GB) or far above (2,000 GB, with
  // a grouping comma), and zero reads as Zero with that unit.
  const Case cases[] = {
      {Units::AllUnits, 0, "Zero KB"},
      {Units::AllUnits, 1, "1 byte"},
      {Units::AllUnits, 999, "999 bytes"},
      {Units::AllUnits, 1'000, "1 KB"},
      {Units::AllUnits, 1'499, "1 KB"},
      {Units::AllUnits, 1'500, "2 KB"},
      {Units::AllUnits, 999'499, "999 KB"},
      {Units::AllUnits, 999'999, "1 MB"},  // not "1,000 KB"
      {Units::AllUnits, 1'500'000, "1.5 MB"},
      {Units::AllUnits, 5'368'709'120, "5.37 GB"},
      {Units::AllUnits, 5'500'000'000, "5.5 GB"},
      {Units::AllUnits, 1'000'000'000'000, "1 TB"},
      {Units::AllUnits, 2'500'000'000'000'000, "2.5 PB"},
      {Units::Bytes, 12'345, "12,345 bytes"},
      {Units::Gigabytes, 5'500'000'000, "5.5 GB"},
      {Units::Gigabytes, 500'000'000, "0.5 GB"},
      {Units::Gigabytes, 2'000'000'000'000, "2,000 GB"},
      {Units::Gigabytes, 0, "Zero GB"},
      {Units::Megabytes | Units::Gigabytes, 999'000'000, "999 MB"},
      {Units::Megabytes | Units::Gigabytes, 999'950'000, "1 GB"},
      {Units::Megabytes | Units::Gigabytes, 1'000'000'000, "1 GB"},
      {Units::Megabytes | Units::Gigabytes, 1'500'000, "1.5 MB"},
  };
  // The byte count names the failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ByteCountFormatter(c.units).string(c.bytes), QString::fromUtf8(c.text));
  }
}

TEST(DateTextTest, WritesAnAbbreviatedDateAndAShortenedTimeInTheZone) {
  // 2024-12-15 14:13:00 UTC.
  const Timestamp moment{std::chrono::seconds(1'734'271'980)};
  // Fixed offsets move one instant across the day: +9 hours gives 11:13 PM, -12 hours gives 2:13
  // AM, and -13:13 lands exactly on 1:00 AM.
  const std::pair<QTimeZone, const char*> cases[] = {
      {QTimeZone::utc(), "Dec 15, 2024 at 2:13 PM"},
      {QTimeZone(9 * 3600), "Dec 15, 2024 at 11:13 PM"},
      {QTimeZone(-12 * 3600), "Dec 15, 2024 at 2:13 AM"},
      {QTimeZone(-14 * 3600 + 47 * 60), "Dec 15, 2024 at 1:00 AM"},
  };
  // Each expected text doubles as the trace label.
  for (const auto& [zone, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(abbreviatedDateShortenedTime(moment, zone), QString::fromUtf8(text));
  }
}

TEST(ExternalLinksTest, OpensOnlyWebAndLocalFileLinks) {
  // Only http or https links with a host, in any letter case, and file links without a host may
  // open; an empty host, scripts, other schemes, bare names and empty text are refused.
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
  // open returns false for a link that isOpenable refuses.
  EXPECT_FALSE(ExternalLinks::open(QUrl(QStringLiteral("javascript:alert(1)"))));
}

// The two palettes swap which of window and text is lighter, so both outcomes of the comparison
// are reached.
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
}  // namespace mindloom
