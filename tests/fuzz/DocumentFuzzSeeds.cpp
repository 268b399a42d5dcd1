/*
 * Builds the starting inputs of each document fuzzer, stored under the fuzzer's name in the map it
 * is given. There are ordinary files of each form that reach the readers' main paths, and files
 * sized just past the extraction limits so that the refusals are reached from the start. Seeds use
 * the same fixture builders as the tests and are laid out as each fuzzer reads its input. The
 * office archive and compound document seeds carry a first byte of 1 for packed parts or 0 for a
 * finished file, and the rich-text seeds leave out the signature.
 */
#include <string>

#include "extract/ExtractionLimits.h"
#include "tests/fixtures/DocumentFiles.h"
#include "tests/fixtures/HostileDocuments.h"
#include "tests/fixtures/HostileImages.h"
#include "tests/fixtures/HostilePdfs.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace mindloom::testing {
namespace {

using namespace std::string_literals;

// Wraps the given paragraph markup in one slide shape with a text body.
std::string slideShape(const std::string& paragraphs) {
  return R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Text"/></p:nvSpPr><p:txBody><a:bodyPr/>)" + paragraphs +
         "</p:txBody></p:sp>";
}

// A presentation stream built from the record helpers. The same header record comes before the
// title, stored as UTF-16 characters, and before the body, stored as single bytes with a carriage
// return between its lines. Further containers place text under other record types and depths.
std::string powerPointStream() {
  const std::string textHeader = powerPointRecord(0x0F9F, std::string(4, '\0'));
  return powerPointContainer(
             0x03E8, {powerPointContainer(0x0FF0, {powerPointRecord(0x03F3, std::string(20, '\0')),
                                                   textHeader, powerPointTextChars(u"Title"), textHeader,
                                                   powerPointTextBytes("Body\rline")}),
                      powerPointContainer(0x0FF0, {powerPointTextChars(u"Notes")}, 2)}) +
         powerPointContainer(0x03F8, {powerPointTextChars(u"Master")}) +
         powerPointContainer(0x03EE, {powerPointContainer(0xF00D, {powerPointTextChars(u"Box")})});
}

// Markup that would parse into more nodes than a document may hold: a few kilobytes once zipped.
std::string emptyElements(std::size_t count) {
  std::string markup;
  // Each element is four characters, so one allocation holds the whole markup.
  markup.reserve(count * 4);
  for (std::size_t i = 0; i < count; ++i) markup += "<a/>";
  return markup;
}

}  // namespace

void addDocumentFuzzSeeds(std::map<std::string, std::vector<std::string>>& seeds) {
  // Kinds of text the plain-text decoder tells apart: UTF-8 with and without a mark, UTF-16 and
  // UTF-32 with marks, Windows-1252 and other legacy bytes, and UTF-8 Arabic ending in a byte no
  // UTF-8 has.
  seeds["plain_text_fuzzer"] = {
      "plain ASCII text\n",
      "na\xC3\xAFve caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
      "\xEF\xBB\xBFUTF-8 with a mark",
      "\xFF\xFEh\0i\0 \0\xE9\0\x3D\xD8\x00\xDE"s,
      "\0\0\xFE\xFF\0\0\0h"s,
      "Caf\xE9 na\xEFve \x93quoted\x94 \x96 5 \x80",
      "\x8C\xE1\x94\x79\x82\xCD\x94\x4C\x82\xC5\x82\xA0\x82\xE9\x81\x42\x96\xBC\x91\x4F\x82\xCD",
      "\xD8\xA8\xD9\x8A\xD8\xAA \xD8\xA8\xD9\x8A\xD8\xAA\xFF",
  };
  // Every seed here begins where the signature would end, with control words, groups and text.
  // Each is closed by a final brace that matches the group the signature opens.
  seeds["rtf_fuzzer"] = {
      R"(\ansi\deff0{\fonttbl{\f0 Times;}}{\colortbl;\red255\green0\blue0;}\pard First\par Second\tab x\line y\par})",
      R"(\ansi\ansicpg932 \'93\'fa\'96\'7b{\uc2 \u26085\'93\'fa}\u-10179?\u-8704?\par})",
      R"( {\field{\*\fldinst HYPERLINK "x"}{\fldrslt link}}{\pict\bin4 {}{}}\emdash\~\{\}\\})",
      R"(\trowd\cellx1000\intbl A\cell B\cell\row{\header h}{\footnote f}\page})",
      // Past the groups a document may have open: the fuzzer writes the signature itself.
      rtfDeepGroups(extract::kMaxRtfGroupDepth).substr(std::string_view("{\\rtf1").size()),
  };
  // One body that reaches tab stops, tabs and breaks, a table cell with preserved spaces, deleted
  // text, a field instruction, and alternate content holding a text box with its fallback.
  const std::string docxBody =
      R"(<w:p><w:pPr><w:tabs><w:tab w:val="left"/></w:tabs></w:pPr><w:r><w:t>Text</w:t><w:tab/><w:br/></w:r></w:p>)"
      R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t xml:space="preserve"> A1 </w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
      R"(<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText></w:r></w:p>)"
      R"(<w:p><mc:AlternateContent><mc:Choice><w:txbxContent><w:p><w:r><w:t>Box</w:t></w:r></w:p></w:txbxContent>)"
      R"(</mc:Choice><mc:Fallback>Box</mc:Fallback></mc:AlternateContent></w:p>)";
  const std::vector<std::string> slides = {
      slideShape(R"(<a:p><a:r><a:t>Title</a:t></a:r><a:br/><a:fld><a:t>2</a:t></a:fld></a:p>)"),
      slideShape(R"(<a:p><a:r><a:t>Second</a:t></a:r></a:p>)")};
  const std::string odtBody =
      R"(<text:h>Heading</text:h><text:p> a  b<text:s text:c="3"/>c<text:tab/><text:line-break/>)"
      R"(<text:note><text:note-body><text:p>note</text:p></text:note-body></text:note></text:p>)"
      R"(<table:table><table:table-row><table:table-cell><text:p>C</text:p></table:table-cell></table:table-row>)"
      R"(</table:table>)";
  // A first byte of 1 gives the fuzzer parts to zip itself and 0 gives it a finished archive. Each
  // later seed stands past one limit: node counts derived from kMaxXmlNodes and
  // kMaxXmlNodesPerPart, and text size derived from kMaxDocumentTextBytes.
  seeds["office_archive_fuzzer"] = {
      "\x01" + packParts(docxParts(docxBody)),
      "\x01" + packParts(pptxParts(slides, {1, 0})),
      "\x01" + packParts(odtParts(odtBody)),
      "\x00"s + docxArchive(docxBody),
      "\x00"s + odtArchive(odtBody),
      "\x00"s + docxArchive(emptyElements(extract::kMaxXmlNodes / 2 + 1)),
      "\x00"s + odtArchive(emptyElements(extract::kMaxXmlNodes / 2 + 1)),
      "\x00"s + pptxArchive({slideShape(emptyElements(extract::kMaxXmlNodesPerPart / 4))}),
      "\x00"s + odtRepeatedSpaces(extract::kMaxDocumentTextBytes / 1024 + 1),
      "\x00"s + docxNestedElements(extract::kMaxXmlNodesPerPart / 3 + 1),
      // Within the nodes of a part: the relationships, each named apart, compress poorly.
      "\x00"s + docxManyRelationships(20'000),
  };
  const std::vector<NamedBytes> word = wordBinaryStreams({{u"Hello\r"},
                                                          {u"W\u00F6rld \U0001F600\r", false},
                                                          {u"\x13 PAGE \x14"
                                                           u"1\x15\r"},
                                                          {u"A\x07"
                                                           u"B\x07\x07"}});
  // The same streams twice over, once as packed parts and once as a built compound file.
  seeds["compound_document_fuzzer"] = {
      "\x01" + packParts(word),
      "\x01" + packParts({{"PowerPoint Document", powerPointStream()}}),
      "\x00"s + oleCompoundFile(word),
      "\x00"s + oleCompoundFile({{"PowerPoint Document", powerPointStream()}}),
  };
  // The hostile shapes are scaled down from those the PDF document test uses, such as 64 KiB of
  // inflated content instead of 256 MiB.
  seeds["pdf_fuzzer"] = {
      simplePdf({"Hello PDF"}),
      simplePdf({"First page", "", "Third (page) \\\\ text"}, 300, 200, 90),
      // The shapes of the PDFs built to keep a reader busy, small enough to read in a moment here.
      nestedFormsPdf(3, 4),
      deepPageTreePdf(300),
      inflatingContentPdf(64 * 1024),
  };
  // Besides small pattern images, progressive JPEGs whose headers declare sides of 20000 and 46000
  // pixels, one grey and one in colour.
  seeds["image_fuzzer"] = {patternImage(40, 20), patternImage(40, 20, /*jpeg=*/true), patternImage(3, 700),
                           progressiveJpegDeclaring(20000, 20000, /*colour=*/false),
                           progressiveJpegDeclaring(46000, 46000, /*colour=*/true)};
}

}  // namespace mindloom::testing
