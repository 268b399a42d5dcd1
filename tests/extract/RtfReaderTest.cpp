#include "extract/RtfReader.h"

#include <gmock/gmock.h>

#include <stop_token>

#include "extract/ExtractionLimits.h"
#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"
#include "tests/fixtures/HostileDocuments.h"

namespace mindloom::extract {
namespace {

TEST(RtfReaderTest, ReadsTheTextOfRichTextDocuments) {
  struct Case {
    const char* name;
    std::string rtf;
    std::string text;
  };
  const Case cases[] = {
      {"paragraphs, tabs and line breaks", R"({\rtf1\ansi First\par Second\tab column\line next\par})",
       "First\nSecond\tcolumn\nnext\n"},
      {"the font, colour and style tables, document information and generator are no text",
       R"({\rtf1\ansi\deff0{\fonttbl{\f0\froman Times New Roman;}{\f1 Arial;}}{\colortbl;\red255\green0\blue0;})"
       R"({\stylesheet{\s0 Normal;}}{\info{\title Secret title}{\author Someone}}{\*\generator Writer 1.0;})"
       R"(\pard\f1 Body text.\par})",
       "Body text.\n"},
      {"an unknown destination marked \\* is skipped, a known group is read",
       R"({\rtf1{\*\unknowndestination hidden {nested} words}{\b bold} and {\i italic}\par})",
       "bold and italic\n"},
      {"\\'hh under the default code page 1252", R"({\rtf1\ansi caf\'e9 \'93quoted\'94 \'80\par})",
       "café “quoted” €\n"},
      {"\\'hh under a Cyrillic code page", R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2})", "Привет"},
      {"double-byte characters across two \\'hh", R"({\rtf1\ansi\ansicpg932 \'93\'fa\'96\'7b\'8c\'ea})",
       "日本語"},
      {"\\u with its fallback character skipped", R"({\rtf1 na\u239?ve \u8364?})", "naïve €"},
      {"\\uc2 skips two fallback characters, \\uc0 none",
       R"({\rtf1{\uc2 x\u26085\'93\'fay}{\uc0 \u26412 z}\u8212?})", "x日y本z—"},
      {"\\uc applies to its group only", R"({\rtf1\uc1{\uc3 \u26085 abcd}\u26412?e})", "日d本e"},
      {"a negative \\u and a surrogate pair", R"({\rtf1 \u-3916?\u-10179?\u-8704?})", "\xEF\x82\xB4😀"},
      {"pictures and binary data, braces inside included",
       "{\\rtf1 before{\\pict\\pngblip 89504e47}{\\*\\shppict{\\pict\\bin5 {}{}x}}after\\par}",
       "beforeafter\n"},
      {"a field's instruction is skipped and its result kept",
       R"({\rtf1 see {\field{\*\fldinst HYPERLINK "https://example.com"}{\fldrslt the site}}.})",
       "see the site."},
      {"headers, footers and footnotes are left out",
       R"({\rtf1{\header Page header}{\footer Page footer}Main{\super\chftn}{\footnote\pard Note text} text\par})",
       "Main text\n"},
      {"escaped characters and typographic symbols",
       R"({\rtf1 \{braces\} \\ back\~space\_dash\-less \emdash \endash \lquote x\rquote \ldblquote y\rdblquote \bullet})",
       "{braces} \\ back\u00A0space-dashless —–‘x’“y”•"},
      {"table cells end lines", R"({\rtf1\trowd\cellx1000\cellx2000\intbl A1\cell B1\cell\row})", "A1\nB1\n"},
      {"text after the closing brace is ignored, an unclosed document read to its end",
       R"({\rtf1 inside}outside)", "inside"},
      {"an unclosed document", R"({\rtf1 unclosed {\b group)", "unclosed group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readRtf(c.rtf), c.text);
  }
}

TEST(RtfReaderTest, RefusesBytesThatAreNoRichText) {
  // Empty bytes, text with no group and a signature cut short are each refused with
  // IngestionError.
  for (const std::string bytes : {"", "plain text", "{\\rt"}) {
    SCOPED_TRACE(bytes);
    EXPECT_THROW(readRtf(bytes), IngestionError);
  }
}

// Each open group costs the reader a little memory, and a file of nothing but '{' asks for a
// group a byte: more groups open at once than the limit are refused, however many come one
// after another.
TEST(RtfReaderTest, RefusesGroupsNestedDeeperThanTheLimit) {
  // The document's own group, and then as many as it is given.
  EXPECT_EQ(readRtf(testing::rtfDeepGroups(kMaxRtfGroupDepth - 1)), "Readable words.");
  // Twice the limit in groups, one after another, never keeps more than two open at once, so every
  // one of them is read.
  std::string siblings = R"({\rtf1 )";
  for (std::size_t i = 0; i < 2 * kMaxRtfGroupDepth; ++i) siblings += "{x}";
  EXPECT_EQ(readRtf(siblings + "}"), std::string(2 * kMaxRtfGroupDepth, 'x'));
  // One group past the limit: the document's own group and kMaxRtfGroupDepth more.
  try {
    readRtf(testing::rtfDeepGroups(kMaxRtfGroupDepth));
    ADD_FAILURE() << "read without an error";
  } catch (const IngestionError& error) {
    // The refusal is a failed extraction whose cause names complexity, not damage.
    EXPECT_EQ(error.kind(), IngestionError::Kind::ExtractionFailed);
    EXPECT_EQ(error.cause(), "document too complex");
  }
}

TEST(RtfReaderTest, AStopEndsTheRead) {
  std::stop_source stop;
  // The stop is requested before the call, so even a short document is not read.
  stop.request_stop();
  EXPECT_THROW(readRtf(R"({\rtf1 Some words\par})", stop.get_token()), ExtractionStopped);
}

}  // namespace
}  // namespace mindloom::extract
