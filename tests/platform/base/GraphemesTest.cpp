#include "platform/base/Graphemes.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>

namespace mindloom::platform {
namespace {

struct Cut {
  const char* name;
  std::string text;
  std::size_t characters;  // the whole text's
  std::size_t count;       // the prefix asked for
  std::string prefix;
};

// Counting bytes or code points splits a character the user sees as one; a cut there leaves
// half an accent or half an emoji at the end of a title or summary.
const Cut kCuts[] = {
    {"plain letters", "hello", 5, 3, "hel"},
    {"a letter and its combining accent", "Cafe\u0301s", 5, 4, "Cafe\u0301"},
    {"an emoji sequence joined by ZWJ", "\U0001F468\u200D\U0001F469\u200D\U0001F467 ok", 4, 1,
     "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
    {"a flag of two regional indicators", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2, 1,
     "\U0001F1E9\U0001F1EA"},
    {"Han characters", "\u77E5\u8BC6\u5E93", 3, 2, "\u77E5\u8BC6"},
    {"a CR LF pair", "a\r\nb", 3, 2, "a\r\n"},
    {"bytes that are not UTF-8",
     "\xFF\xFE"
     "ab",
     4, 1, "\xFF"},
    {"fewer characters than asked for", "abc", 3, 10, "abc"},
    {"nothing asked for", "abc", 3, 0, ""},
    {"an empty text", "", 0, 5, ""},
};

TEST(GraphemesTest, CountsAndCutsWholeUserPerceivedCharacters) {
  for (const Cut& c : kCuts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(characterCount(c.text), c.characters);
    EXPECT_EQ(characterPrefix(c.text, c.count), c.prefix);
    // A count with a limit stops there and agrees with the full count below it.
    EXPECT_EQ(characterCount(c.text, c.count), std::min(c.count, c.characters));
  }
}

TEST(GraphemesTest, CutsUtf16TextOnTheSameCharacters) {
  const struct {
    std::u16string text;
    std::size_t count;
    std::u16string prefix;
  } cases[] = {
      {u"Cafe\u0301s", 4, u"Cafe\u0301"},
      {u"\U0001F468\u200D\U0001F469\u200D\U0001F467!", 1, u"\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {u"\u77E5\u8BC6\u5E93", 2, u"\u77E5\u8BC6"},
      // An unpaired surrogate counts one character and is never joined to its neighbours.
      {u"a\xD800"
       u"b",
       2, u"a\xD800"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(characterPrefix(std::u16string_view(c.text), c.count), c.prefix);
    EXPECT_EQ(characterCount(std::u16string_view(c.text), 10), c.count + 1);
  }
}

}  // namespace
}  // namespace mindloom::platform
