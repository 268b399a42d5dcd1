#include "platform/base/Utf8.h"

#include <gmock/gmock.h>

#include <string>

namespace mindloom::platform::utf8 {
namespace {

// "é" is C3 A9, "€" E2 82 AC, "😀" F0 9F 98 80.
TEST(Utf8Test, ACutMovesBackToTheStartOfTheSequenceItWouldSplit) {
  const struct {
    const char* name;
    std::string text;
    std::size_t offset;
    std::size_t start;
  } cases[] = {
      {"ASCII", "abc", 1, 1},
      {"the lead byte of a sequence", "a\xC3\xA9", 1, 1},
      {"inside a two-byte sequence", "a\xC3\xA9", 2, 1},
      {"each byte of a three-byte sequence", "\xE2\x82\xAC", 2, 0},
      {"the last byte of a four-byte sequence", "ab\xF0\x9F\x98\x80", 5, 2},
      {"the end of the text", "a\xC3\xA9", 3, 3},
      {"an empty text", "", 0, 0},
      {"a continuation byte with no lead", "a\x80\x80", 2, 2},
      {"a continuation byte after an ASCII byte", "ab\xA9", 2, 2},
      {"more continuation bytes than the lead announces", "\xC3\xA9\xA9", 2, 2},
      {"a lead byte that cannot start a sequence", "\xC0\xAF", 1, 1},
      {"an overlong three-byte form", "\xE0\x80\x80", 2, 2},
      {"a surrogate encoded as UTF-8", "\xED\xA0\x80", 2, 2},
      {"a sequence cut off, then a new one", "\xE2\x82\xC3\xA9", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sequenceStart(c.text, c.offset), c.start);
  }
}

TEST(Utf8Test, AnUnfinishedSequenceAtTheEndIsHeldBackAndNothingElse) {
  const struct {
    const char* name;
    std::string text;
    std::string kept;
  } cases[] = {
      {"finished text", "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9\xE2\x82\xAC"},
      {"a lone lead byte", "ab\xC3", "ab"},
      {"two of three bytes", "a\xE2\x82", "a"},
      {"three of four bytes", "\xF0\x9F\x98", ""},
      {"a finished four-byte sequence", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"an empty text", "", ""},
      // Bytes that no further byte can make a character are not waited for.
      {"a stray continuation byte", "a\x80", "a\x80"},
      {"a lead byte that cannot start a sequence", "a\xC0", "a\xC0"},
      {"a lead byte beyond U+10FFFF", "a\xF5", "a\xF5"},
      {"an impossible second byte", "a\xE0\x80", "a\xE0\x80"},
      {"a lead byte followed by ASCII",
       "\xE2"
       "a",
       "\xE2"
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withoutUnfinishedEnd(c.text), c.kept);
  }
}

}  // namespace
}  // namespace mindloom::platform::utf8
