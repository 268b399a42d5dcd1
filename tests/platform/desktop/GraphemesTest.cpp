/*
 * Checks that characterPrefix cuts text at whole user-visible characters rather than UTF-16 units,
 * and reports through its flag whether anything was left out. Also checks that characterCount
 * counts the same characters, with empty text giving zero.
 */
#include "platform/desktop/Graphemes.h"

#include <gmock/gmock.h>

namespace mindloom::platform::desktop {
namespace {

using namespace Qt::Literals::StringLiterals;

TEST(GraphemesTest, CutsQStringTextOnWholeCharactersAndSaysWhetherItCut) {
  struct Case {
    const char* name;
    QString text;
    qsizetype count;
    QString prefix;
    bool cut;
  };
  // Three emoji joined by zero-width joiners: 2 + 1 + 2 + 1 + 2 = 8 UTF-16 units, but one
  // character.
  const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
  const Case cases[] = {
      {"shorter than the count", u"abc"_s, 5, u"abc"_s, false},
      // More UTF-16 units than the count, but no more characters: nothing is left out.
      {"one emoji of several units", family, 1, family, false},
      {"an emoji sequence kept whole", family + u" ok"_s, 1, family, true},
      {"a combining accent kept with its letter", QString::fromUtf8("Cafe\u0301s"), 4,
       QString::fromUtf8("Cafe\u0301"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // cut starts as the opposite of the expected value, so a pass proves characterPrefix wrote it.
    bool cut = !c.cut;
    EXPECT_EQ(characterPrefix(c.text, c.count, &cut), c.prefix);
    EXPECT_EQ(cut, c.cut);
  }
  // The joined emoji counts as one, then the space, o and k: four.
  EXPECT_EQ(characterCount(family + u" ok"_s), 4);
  EXPECT_EQ(characterCount(QString()), 0);
}

}  // namespace
}  // namespace mindloom::platform::desktop
