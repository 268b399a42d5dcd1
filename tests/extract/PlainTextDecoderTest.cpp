#include "extract/PlainTextDecoder.h"

#include <gmock/gmock.h>

#include "extract/IngestionError.h"

namespace mindloom::extract {
namespace {

using ::testing::EndsWith;
using ::testing::Optional;
using ::testing::StartsWith;

using namespace std::string_literals;

// The first 69 characters of "I Am a Cat", in Shift-JIS.
const std::string kShiftJisBytes =
    "\x8C\xE1\x94\x79\x82\xCD\x94\x4C\x82\xC5\x82\xA0\x82\xE9\x81\x42\x96\xBC\x91\x4F\x82\xCD\x82\xDC\x82\xBE"
    "\x96\xB3\x82\xA2\x81\x42\x82\xC7\x82\xB1\x82\xC5\x90\xB6\x82\xEA\x82\xBD\x82\xA9\x82\xC6\x82\xF1\x82\xC6"
    "\x8C\xA9\x93\x96\x82\xAA\x82\xC2\x82\xA9\x82\xCA\x81\x42\x89\xBD\x82\xC5\x82\xE0\x94\x96\x88\xC3\x82\xA2"
    "\x82\xB6\x82\xDF\x82\xB6\x82\xDF\x82\xB5\x82\xBD\x8F\x8A\x82\xC5\x83\x6A\x83\x83\x81\x5B\x83\x6A\x83\x83"
    "\x81\x5B\x8B\x83\x82\xA2\x82\xC4\x82\xA2\x82\xBD\x8E\x96\x82\xBE\x82\xAF\x82\xCD\x8B\x4C\x89\xAF\x82\xB5"
    "\x82\xC4\x82\xA2\x82\xE9\x81\x42";
const std::string kShiftJisText =
    "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャ"
    "ー泣いていた事だけは記憶している。";

TEST(PlainTextDecoderTest, DecodesTheEncodingsTextFilesComeIn) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"UTF-8", "na\xC3\xAFve caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\n", "naïve café 日本\n"},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBFhello \xC3\xA9", "hello é"},
      {"UTF-16LE with a byte-order mark", "\xFF\xFEh\0i\0 \0\xE9\0\x3D\xD8\x00\xDE"s, "hi é😀"},
      {"UTF-16BE with a byte-order mark", "\xFE\xFF\0h\0i\0 \0\xE9"s, "hi é"},
      {"UTF-32LE with a byte-order mark", "\xFF\xFE\0\0h\0\0\0\x00\xF6\x01\0"s, "h😀"},
      {"UTF-32BE with a byte-order mark", "\0\0\xFE\xFF\0\0\0h"s, "h"},
      // Mostly ASCII: a NUL byte beside nearly every other one.
      {"UTF-16LE without a byte-order mark", "h\0i\0 \0\xE9\0\n\0\x3D\xD8\x00\xDE"s, "hi é\n😀"},
      {"UTF-16BE without a byte-order mark", "\0h\0i\0 \0\xE9\0\n"s, "hi é\n"},
      {"Windows-1252",
       "Caf\xE9 na\xEFve \x93quoted\x94 \x96 5 \x80 for the r\xE9sum\xE9 of the d\xE9j\xE0 vu",
       "Café naïve “quoted” – 5 € for the résumé of the déjà vu"},
      {"Shift-JIS", kShiftJisBytes, kShiftJisText},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodePlainText(c.bytes), c.text);
  }
}

TEST(PlainTextDecoderTest, RefusesBinaryContentRatherThanStoringLatin1Garbage) {
  const std::string cases[] = {
      "\x7F"
      "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0\x01\0\0\0"s,
      "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s,
      std::string(8000, 'a') + '\0' + "tail",  // a NUL within the first 8 KiB
      std::string(100'000, '\0'),
      "h\0\0\0i\0\0\0"s,      // UTF-32 without a mark is not taken for UTF-16
      "a\0b\0\x01\0c\0d\0"s,  // a control character where UTF-16 would have text
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 4));
    EXPECT_THROW(decodePlainText(bytes), IngestionError);
    // Refused from the start alone, whatever follows.
    EXPECT_TRUE(isBinary(bytes.substr(0, kBinaryProbeBytes)));
  }
  // A NUL after the first 8 KiB is no proof of binary content.
  EXPECT_EQ(decodePlainText(std::string(8192, 'a') + '\0'), std::string(8192, 'a') + '\0');
}

TEST(PlainTextDecoderTest, AllowsOneReplacementCharacterPerFiveHundred) {
  struct Case {
    std::size_t characters;
    std::size_t replacements;
    bool accepted;
  };
  const Case cases[] = {{0, 1, true},    {499, 1, true},   {499, 2, false}, {999, 1, true},
                        {1000, 2, true}, {1000, 3, false}, {1500, 3, true}, {1500, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.characters << " characters, " << c.replacements << " replaced");
    EXPECT_EQ(acceptsReplacements(c.characters, c.replacements), c.accepted);
  }
}

// 250 times "بيت " (house): 1000 characters of UTF-8 whose last `damaged` spaces are bytes no
// UTF-8 has. Its byte pairs and quadruples are unpaired surrogates and values past U+10FFFF in
// UTF-16 and UTF-32 of either order, so those fail the rule whatever the damage.
std::string arabicWithDamage(int damaged) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "\xD8\xA8\xD9\x8A\xD8\xAA ";
  for (int i = 0; i < damaged; ++i) text[text.size() - 1 - 7 * i] = '\xFF';
  return text;
}

TEST(PlainTextDecoderTest, FallbackEncodingsTakeTheFirstTextWithFewEnoughReplacements) {
  // Two in 1000 characters: UTF-8, with U+FFFD where the damage is.
  const std::optional<std::string> two = decodeWithFallbackEncodings(arabicWithDamage(2));
  ASSERT_TRUE(two.has_value());
  EXPECT_THAT(*two, StartsWith("بيت بيت "));
  EXPECT_THAT(*two, EndsWith("بيت\xEF\xBF\xBD"
                             "بيت\xEF\xBF\xBD"));

  // Three: not UTF-8; no UTF-16 or UTF-32 passes either, and Windows-1252 reads every byte.
  EXPECT_THAT(decodeWithFallbackEncodings(arabicWithDamage(3)), Optional(StartsWith("Ø¨ÙŠØª Ø¨ÙŠØª ")));
  EXPECT_THAT(decodeWithFallbackEncodings(arabicWithDamage(3)), Optional(EndsWith("Ø¨ÙŠØªÿ")));
}

}  // namespace
}  // namespace mindloom::extract
