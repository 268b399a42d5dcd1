#include "platform/base/UnicodeTrim.h"

#include <gmock/gmock.h>

#include <string>

namespace mindloom::platform {
namespace {

// A file's text may be white space alone, megabytes of it, which the trim walks whole.
TEST(UnicodeTrimTest, ATrimThatLooksAtTheStopTrimsAsTheOtherUntilTheStop) {
  const std::string megabytes(3 << 20, ' ');
  const struct {
    const char* name;
    std::string text;
    TrimSet set;
  } cases[] = {
      {"white space alone, megabytes of it", megabytes + "\u3000\n" + megabytes,
       TrimSet::WhitespaceAndNewlines},
      {"a word between megabytes of white space", megabytes + "\u00A0word\t" + megabytes,
       TrimSet::WhitespaceAndNewlines},
      {"line breaks stay for blanks and tabs", megabytes + "\nword\n" + megabytes, TrimSet::BlanksAndTabs},
      {"invalid UTF-8 ends the trim", " \xFF x \xC3", TrimSet::WhitespaceAndNewlines},
      {"nothing", "", TrimSet::WhitespaceAndNewlines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> kept = trimmed(c.text, c.set, std::stop_token());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, trimmed(c.text, c.set));
    // The same bytes of the text, not a copy.
    EXPECT_EQ(kept->data(), trimmed(c.text, c.set).data());
  }

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(trimmed(cases[0].text, TrimSet::WhitespaceAndNewlines, stop.get_token()), std::nullopt);
  EXPECT_EQ(trimmed(" short ", TrimSet::WhitespaceAndNewlines, stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace mindloom::platform
