// The stand-in for the platform's byte-count formatter.
#include "platform/base/ByteCountFormatter.h"

#include <gmock/gmock.h>

namespace mindloom::platform {
namespace {

using Units = ByteCountFormatter;

TEST(ByteCountFormatterTest, WritesFileSizesInTheLargestFittingAllowedUnit) {
  struct Case {
    unsigned units;
    std::int64_t bytes;
    const char* text;
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ByteCountFormatter(c.units).string(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace mindloom::platform
