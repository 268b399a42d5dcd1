/*
 * Checks the text that readDocumentBytes and readDocument give for each kind of office document,
 * and the IngestionError kind and cause they fail with. Every input is built in memory by the
 * fixture helpers: archives for docx, pptx and odt, compound files for doc and ppt, and plain
 * strings for rich text. Each case therefore states exactly which structures it holds. Tables of
 * cases run under SCOPED_TRACE, so a failure names its case and the other cases still run.
 */
#include "extract/DocumentReader.h"

#include <gmock/gmock.h>

#include <fstream>

#include "extract/ExtractionLimits.h"
#include "extract/IngestionError.h"
#include "tests/fixtures/DocumentFiles.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::extract {
namespace {

using namespace mindloom::testing;
using namespace std::string_literals;
using Kind = IngestionError::Kind;

// Gives the kind of the IngestionError that reading `bytes` throws. A read that succeeds is
// recorded as a test failure and answered with FileReadFailed only so the caller's comparison has
// a value. The test fails either way, even where FileReadFailed was expected.
Kind failureOf(std::string_view bytes) {
  try {
    readDocumentBytes(bytes);
  } catch (const IngestionError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "read without an error";
  return Kind::FileReadFailed;
}

// Word body markup with one feature per paragraph, traced in the first test's expected text. The
// kept trailing space of "line " and the lone kept space give "line  two". Deleted text and the
// field's instruction are dropped, while inserted text and the field's result "link text" are
// kept. The text box appears once. The no-break hyphen becomes "-" and "&amp;" becomes "&". The
// empty paragraph adds a line, and the section properties add nothing.
constexpr std::string_view kDocxBody =
    R"(<w:p><w:r><w:t>First paragraph</w:t></w:r></w:p>)"
    // Tab stops of the paragraph's properties are no tabs of its text.
    R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr><w:r><w:t>Tab</w:t></w:r>)"
    R"(<w:r><w:tab/><w:t>after</w:t><w:br/><w:t xml:space="preserve">line </w:t></w:r>)"
    R"(<w:r><w:t xml:space="preserve"> </w:t></w:r><w:r><w:t>two</w:t></w:r></w:p>)"
    R"(<w:tbl><w:tblPr/><w:tblGrid><w:gridCol w:w="100"/></w:tblGrid>)"
    R"(<w:tr><w:tc><w:tcPr/><w:p><w:r><w:t>A1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B1</w:t></w:r></w:p></w:tc></w:tr>)"
    R"(<w:tr><w:tc><w:p><w:r><w:t>A2</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B2</w:t></w:r></w:p></w:tc></w:tr>)"
    R"(</w:tbl>)"
    R"(<w:p><w:r><w:t xml:space="preserve">Kept </w:t></w:r><w:del><w:r><w:delText>deleted </w:delText></w:r></w:del>)"
    R"(<w:ins><w:r><w:t>inserted</w:t></w:r></w:ins></w:p>)"
    R"(<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>HYPERLINK "x"</w:instrText></w:r>)"
    R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>link text</w:t></w:r>)"
    R"(<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>)"
    // A text box is written twice: for readers that know the new drawing and for older ones.
    R"(<w:p><w:r><w:t>Anchor</w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing>)"
    R"(<wps:txbx><w:txbxContent><w:p><w:r><w:t>Box text</w:t></w:r></w:p></w:txbxContent></wps:txbx>)"
    R"(</w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox><w:txbxContent><w:p><w:r><w:t>Box text</w:t>)"
    R"(</w:r></w:p></w:txbxContent></v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>)"
    R"(<w:p/>)"
    R"(<w:p><w:r><w:t>non</w:t><w:noBreakHyphen/><w:t>breaking &amp; escaped</w:t></w:r></w:p>)"
    R"(<w:sectPr><w:pgSz w:w="12240" w:h="15840"/></w:sectPr>)";

// Wraps DrawingML paragraphs in a minimal slide shape with a text body, the unit the pptx slides
// here are built from.
std::string textShape(std::string_view paragraphs) {
  return R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Text"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/>)"
         R"(<p:txBody><a:bodyPr/><a:lstStyle/>)" +
         std::string(paragraphs) + "</p:txBody></p:sp>";
}

// A title shape, a body shape and a table. The body's line break gives "Point one\ncontinued", and
// its slide-number field keeps its shown "2". Each table cell gives a line of its own.
const std::string kFirstSlide =
    textShape(R"(<a:p><a:r><a:rPr lang="en-US"/><a:t>First slide title</a:t></a:r></a:p>)") +
    textShape(R"(<a:p><a:r><a:t>Point one</a:t></a:r><a:br/><a:r><a:t>continued</a:t></a:r></a:p>)"
              R"(<a:p><a:fld id="{1}" type="slidenum"><a:t>2</a:t></a:fld></a:p>)") +
    R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="4" name="Table"/><p:cNvGraphicFramePr/><p:nvPr/>)"
    R"(</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table">)"
    R"(<a:tbl><a:tblPr/><a:tblGrid><a:gridCol w="1"/></a:tblGrid><a:tr h="1">)"
    R"(<a:tc><a:txBody><a:bodyPr/><a:p><a:r><a:t>Cell 1</a:t></a:r></a:p></a:txBody><a:tcPr/></a:tc>)"
    R"(<a:tc><a:txBody><a:bodyPr/><a:p><a:r><a:t>Cell 2</a:t></a:r></a:p></a:txBody></a:tc>)"
    R"(</a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>)";
const std::string kSecondSlide = textShape(R"(<a:p><a:r><a:t>Second slide title</a:t></a:r></a:p>)");

// OpenDocument text whose white space follows that format's rules, as the expected text shows.
// Leading spaces are dropped, and runs of spaces and newlines become one space, giving "Some
// spaced text". A text:s with c="3" gives three spaces, text:tab a tab and text:line-break a line
// end. The footnote's citation and body and the annotation are left out, so "Body" and " after"
// join as "Body after".
constexpr std::string_view kOdtBody =
    R"(<text:h text:outline-level="1">Heading</text:h>)"
    "<text:p>  Some   spaced\n   text<text:s text:c=\"3\"/>kept<text:tab/>tab<text:line-break/>next</text:p>"
    R"(<text:list><text:list-item><text:p>Item one</text:p></text:list-item>)"
    R"(<text:list-item><text:p>Item <text:span>two</text:span></text:p></text:list-item></text:list>)"
    R"(<table:table><table:table-row><table:table-cell><text:p>C1</text:p></table:table-cell>)"
    R"(<table:table-cell><text:p>C2</text:p></table:table-cell></table:table-row></table:table>)"
    R"(<text:p>Body<text:note text:note-class="footnote"><text:note-citation>1</text:note-citation>)"
    R"(<text:note-body><text:p>Footnote</text:p></text:note-body></text:note> after)"
    R"(<office:annotation><text:p>Comment</text:p></office:annotation></text:p>)";

// Word 97-2003 text as pieces of UTF-16 code units. The first five pieces come to 79 units (12 +
// 11 + 23 + 7 + 26, the emoji being a surrogate pair). So mainTextLength ends the main text there,
// and the footnote piece is absent from the expected text. Only the field's result "link" is kept.
// 0x07 ends a cell, and the second 0x07 ends the row without a line of its own. 0x0B and 0x0C
// become line ends, 0x93 and 0x94 curly quotes, 0x1E a hyphen, and 0x1F and 0x01 nothing.
std::string wordBinaryDocument() {
  return oleCompoundFile(wordBinaryStreams(
      {
          {u"Hello world\r"},
          {u"Grüße ☃ \U0001F600\r", false},
          {u"\x13 HYPERLINK \"x\" \x14link\x15\r"},
          {u"A1\x07"
           u"B1\x07\x07"},
          {u"tab\there\x0Bline\x0C\x93quoted\x94\x1E\x1F\x01\r"},
          {u"Footnote text after the main text\r"},
      },
      {.mainTextLength = 79}));
}

// A PowerPoint 97-2003 stream of nested records. The expected text keeps, in order, the text
// records inside the first nested container, byte and character records alike, with "\r" turned
// into a line end. It also keeps the one in the deeply nested container. It leaves out the text of
// the two containers given a third argument and of the two other top-level containers holding
// text.
std::string powerPointDocument() {
  const std::string slidePersist = powerPointRecord(0x03F3, std::string(20, '\0'));
  const std::string textHeader = powerPointRecord(0x0F9F, std::string(4, '\0'));
  const std::string stream =
      powerPointContainer(
          0x03E8,
          {powerPointContainer(0x0FF0, {slidePersist, textHeader, powerPointTextChars(u"Title one"),
                                        textHeader, powerPointTextBytes("Body\rsecond line"), slidePersist,
                                        textHeader, powerPointTextChars(u"Zweite Folie — Ü")}),
           powerPointContainer(0x0FF0, {powerPointTextChars(u"Notes text")}, 2),
           powerPointContainer(0x0FF0, {powerPointTextChars(u"Master text")}, 1)}) +
      powerPointContainer(0x03F8, {powerPointTextChars(u"Click to edit Master title style")}) +
      powerPointContainer(
          0x03EE,
          {powerPointContainer(
              0x040C,
              {powerPointContainer(
                  0xF002, {powerPointContainer(0xF00D, {textHeader, powerPointTextChars(u"Text box")})})})}) +
      powerPointContainer(0x03F0, {powerPointTextChars(u"More notes")});
  // The presentation stream goes into the compound file beside a "Current User" stream.
  return oleCompoundFile({{"Current User", std::string(20, '\0')}, {"PowerPoint Document", stream}});
}

TEST(DocumentReaderTest, ReadsEachKindOfDocumentInReadingOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // "Rich \b text\b0 ." gives "Rich text.": control words and the space ending each are dropped,
  // and \par ends the line. Invalid UTF-8 in a part declared UTF-8 becomes U+FFFD rather than
  // failing the read.
  const Case cases[] = {
      {"Word (docx)", docxArchive(kDocxBody),
       "First paragraph\nTab\tafter\nline  two\nA1\nB1\nA2\nB2\nKept inserted\nlink text\nAnchorBox "
       "text\n\n\n"
       "non-breaking & escaped\n"},
      {"PowerPoint (pptx), slides in the presentation's order",
       pptxArchive({kSecondSlide, kFirstSlide}, {1, 0}),
       "First slide title\nPoint one\ncontinued\n2\nCell 1\nCell 2\nSecond slide title\n"},
      {"OpenDocument text (odt)", odtArchive(kOdtBody),
       "Heading\nSome spaced text   kept\ttab\nnext\nItem one\nItem two\nC1\nC2\nBody after\n"},
      {"Word 97-2003 (doc)", wordBinaryDocument(),
       "Hello world\nGrüße ☃ 😀\nlink\nA1\nB1\ntab\there\nline\n“quoted”-\n"},
      {"PowerPoint 97-2003 (ppt)", powerPointDocument(),
       "Title one\nBody\nsecond line\nZweite Folie — Ü\nText box\n"},
      {"rich text", R"({\rtf1\ansi Rich \b text\b0 .\par})", "Rich text.\n"},
      {"a part declared UTF-8 holding other bytes",
       docxArchive("<w:p><w:r><w:t>bad \xFF byte</w:t></w:r></w:p>"), "bad \uFFFD byte\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Catching IngestionError turns a throwing case into a failure that shows its message, and
    // lets the remaining cases run.
    try {
      EXPECT_EQ(readDocumentBytes(c.bytes), c.text);
    } catch (const IngestionError& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// Each file's extension names a different kind than its content holds, and the expected text shows
// that the content decides. The rich text has no \par, so its text has no final line end.
TEST(DocumentReaderTest, FindsTheKindFromTheContentOfAFile) {
  TemporaryFolder folder;
  const std::pair<const char*, std::string> files[] = {
      {"report.doc", docxArchive("<w:p><w:r><w:t>Saved as docx</w:t></w:r></w:p>")},
      {"letter.docx", R"({\rtf1 Saved as rich text})"},
      {"slides.odt", pptxArchive({textShape("<a:p><a:r><a:t>A slide</a:t></a:r></a:p>")})},
  };
  const char* texts[] = {"Saved as docx\n", "Saved as rich text", "A slide\n"};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].first);
    std::ofstream(folder / files[i].first, std::ios::binary) << files[i].second;
    EXPECT_EQ(readDocument(folder / files[i].first), texts[i]);
  }
}

// Flips bit 0x20 of the first byte of `near` within `bytes`, which swaps an ASCII letter's case;
// "Some" becomes "some". `near` must occur in `bytes`.
std::string withByteChanged(std::string bytes, std::string_view near) {
  bytes[bytes.find(near)] ^= 0x20;
  return bytes;
}

// A zip whose document part inflates to more than a part may hold. `statedSize` rewrites the
// size its headers state, as a hostile archive would, so that only the bytes coming out of the
// decompressor can tell.
std::string zipBomb(std::optional<std::uint32_t> statedSize = std::nullopt) {
  // The part's text is kMaxPartBytes + 1024 repeated letters, which compress to little but inflate
  // past a part's limit.
  std::vector<NamedBytes> parts =
      docxParts("<w:p><w:r><w:t>" + std::string(kMaxPartBytes + 1024, 'a') + "</w:t></w:r></w:p>");
  std::string bytes = zipArchive(parts);
  // The unsigned 32-bit uncompressed size sits, little-endian, at offset 22 of each ZIP local file
  // header and offset 24 of each central directory entry. For statedSize 1000 (0x3E8), the bytes
  // written are E8 03 00 00. Every part's headers are rewritten, not only the document's.
  if (statedSize) {
    const auto patch = [&](std::string_view signature, std::size_t sizeOffset) {
      // Searching again from one past each match finds every header with that signature.
      for (std::size_t at = bytes.find(signature); at != std::string::npos;
           at = bytes.find(signature, at + 1))
        for (int i = 0; i < 4; ++i)
          bytes[at + sizeOffset + i] = static_cast<char>((*statedSize >> (8 * i)) & 0xFF);
    };
    patch("PK\x03\x04", 22);  // local file headers
    patch("PK\x01\x02", 24);  // central directory entries
  }
  return bytes;
}

TEST(DocumentReaderTest, DamagedOrHostileFilesFailWithTheirError) {
  // The text must stand in the archive's bytes as written for withByteChanged to find it. Turning
  // "Some" into "some" then leaves the stored checksum stale.
  std::string damagedPart =
      zipArchive(docxParts("<w:p><w:r><w:t>Some text to damage</w:t></w:r></w:p>"), false);
  damagedPart = withByteChanged(damagedPart, "Some text");
  // The last of docxParts is the main document part. Dropping it leaves a package without one, and
  // replacing its content below makes the package a workbook.
  std::vector<NamedBytes> missingDocument = docxParts("");
  missingDocument.pop_back();
  std::vector<NamedBytes> malformed = docxParts("<w:p><w:r><w:t>unclosed</w:r></w:p>");
  std::vector<NamedBytes> workbook = docxParts("");
  workbook.back().second = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>)";
  const std::string ole = wordBinaryDocument();
  std::vector<NamedBytes> word95 = wordBinaryStreams({{u"Old text\r"}});
  // Changes one byte near the start of the first stream; the case below expects the result to be
  // refused as a Word 95 document.
  word95[0].second[2] = 0x65;
  std::vector<NamedBytes> tableOutside = wordBinaryStreams({{u"Text\r"}});
  // Cutting the second stream to 10 bytes leaves the piece table it should hold past its end.
  tableOutside[1].second.resize(10);
  // A stated main text of 4,000,000 characters, with the first stream cut to 1026 bytes, puts the
  // text pieces past that stream's end.
  std::vector<NamedBytes> textOutside = wordBinaryStreams({{u"Text\r"}}, {.mainTextLength = 4000000});
  textOutside[0].second.resize(1026);

  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
  };
  // The cut zip keeps its first 600 bytes, and the cut compound file its first third.
  const Case cases[] = {
      {"a zip archive cut short", docxArchive(kDocxBody).substr(0, 600), Kind::ExtractionFailed},
      {"a zip whose part no longer matches its checksum", damagedPart, Kind::ExtractionFailed},
      {"a zip bomb", zipBomb(), Kind::ExtractionFailed},
      {"a zip bomb that states a small size", zipBomb(1000), Kind::ExtractionFailed},
      {"an Office package without its main part", zipArchive(missingDocument), Kind::ExtractionFailed},
      {"malformed XML", zipArchive(malformed), Kind::ExtractionFailed},
      {"a spreadsheet", zipArchive(workbook), Kind::UnsupportedFileType},
      {"a zip of other files", zipArchive({{"notes.txt", "hello"}}), Kind::UnsupportedFileType},
      {"a compound file cut short", ole.substr(0, ole.size() / 3), Kind::ExtractionFailed},
      {"a compound file of neither Word nor PowerPoint", oleCompoundFile({{"Workbook", "data"}}),
       Kind::UnsupportedFileType},
      {"an encrypted Word document",
       oleCompoundFile(
           wordBinaryStreams({{u"Secret\r"}}, {.encrypted = true, .mainTextLength = std::nullopt})),
       Kind::ExtractionFailed},
      {"a Word 95 document", oleCompoundFile(word95), Kind::ExtractionFailed},
      {"a piece table outside its stream", oleCompoundFile(tableOutside), Kind::ExtractionFailed},
      {"text pieces outside their stream", oleCompoundFile(textOutside), Kind::ExtractionFailed},
      {"no document at all", "Just some text", Kind::UnsupportedFileType},
      {"nothing", "", Kind::UnsupportedFileType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(c.bytes), c.kind);
  }
}

// Concatenates `times` copies of `markup`, reserving the full size first; zero times gives an
// empty string.
std::string repeated(std::string_view markup, std::size_t times) {
  std::string result;
  result.reserve(markup.size() * times);
  for (std::size_t i = 0; i < times; ++i) result += markup;
  return result;
}

// A few bytes of markup parse into tens of bytes of tree, and compress to almost nothing: a
// small file of empty elements or attributes would take gigabytes once parsed, and one part's
// parse, which no stop ends, seconds. It is refused with its reason, counted over each part and
// over all the parts of the document, before any of it is parsed.
TEST(DocumentReaderTest, RefusesOfficeXmlThatWouldParseIntoTooManyNodes) {
  // An empty element counts with the text before it.
  const std::string emptyElements = repeated("<a/>", kMaxXmlNodesPerPart / 2 + 1);
  // Each attribute counts as a node, so one attribute more than a part may hold is over its limit.
  const std::string emptyAttributes = "<a " + repeated("b=\"\" ", kMaxXmlNodesPerPart + 1) + "/>";
  // Each slide stays under a part's limit, counting about two nodes per empty element as
  // emptyElements assumes, with room left for the slide's own elements. One slide more than the
  // document limit divided by the part limit then pushes the total over the document's limit.
  const std::string slide =
      "<p:sp><p:txBody>" + repeated("<a/>", kMaxXmlNodesPerPart / 2 - 64) + "</p:txBody></p:sp>";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"Word (docx)", docxArchive(emptyElements)},
      {"OpenDocument (odt)", odtArchive(emptyElements)},
      {"attributes", docxArchive(emptyAttributes)},
      {"PowerPoint (pptx), each slide within the limit of a part, all over that of a document",
       pptxArchive(std::vector<std::string>(kMaxXmlNodes / kMaxXmlNodesPerPart + 1, slide))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every input stays under 1 MiB, so the refusal comes from what the markup would parse into,
    // not from the file's size.
    EXPECT_LT(c.bytes.size(), std::size_t{1} << 20);
    try {
      readDocumentBytes(c.bytes);
      ADD_FAILURE() << "read without an error";
    } catch (const IngestionError& error) {
      EXPECT_EQ(error.kind(), Kind::ExtractionFailed);
      EXPECT_EQ(error.cause(), "document too complex");
    }
  }
  // Below the limit the same markup is read.
  EXPECT_EQ(readDocumentBytes(docxArchive(repeated("<a/>", kMaxXmlNodesPerPart / 4) +
                                          "<w:p><w:r><w:t>kept</w:t></w:r></w:p>")),
            "kept\n");
}

// A stream whose last record is cut off after 10 bytes still yields the text read before it.
TEST(DocumentReaderTest, KeepsThePresentationTextBeforeADamagedRecord) {
  const std::string stream =
      powerPointContainer(0x03E8, {powerPointContainer(0x0FF0, {powerPointTextChars(u"Kept")})}) +
      powerPointRecord(0x0FA8, "Lost").substr(0, 10);
  std::string oversized = powerPointContainer(0x0FF0, {powerPointTextBytes("Kept too")});
  // Keeps the record's first 4 bytes, then appends the stated length.
  oversized += powerPointRecord(0x0FA8, "x").substr(0, 4) + "\xFF\xFF\xFF\x7F";  // a length past the end
  EXPECT_EQ(readDocumentBytes(oleCompoundFile({{"PowerPoint Document", stream}})), "Kept\n");
  EXPECT_EQ(readDocumentBytes(oleCompoundFile({{"PowerPoint Document", oversized}})), "Kept too\n");
}

// Nesting as deep as a hostile file makes it must not be walked by recursion, which would
// run out of stack long before memory.
TEST(DocumentReaderTest, ReadsDocumentsNestedDeeperThanAStackReaches) {
  // Each of the 200,000 closing paragraphs adds a line end, so the text is "deep" followed by
  // 200,000 of them.
  constexpr int kDepth = 200'000;
  std::string paragraphs;
  for (int i = 0; i < kDepth; ++i) paragraphs += "<w:p>";
  paragraphs += "<w:r><w:t>deep</w:t></w:r>";
  for (int i = 0; i < kDepth; ++i) paragraphs += "</w:p>";
  EXPECT_EQ(readDocumentBytes(docxArchive(paragraphs)), "deep" + std::string(kDepth, '\n'));
}

// A path that does not exist and a folder named like a document both fail as unreadable.
TEST(DocumentReaderTest, AFileThatCannotBeReadFailsAsUnreadable) {
  TemporaryFolder folder;
  std::filesystem::create_directory(folder / "folder.docx");
  for (const std::filesystem::path& file : {folder / "missing.docx", folder / "folder.docx"}) {
    SCOPED_TRACE(file);
    try {
      readDocument(file);
      ADD_FAILURE() << "read without an error";
    } catch (const IngestionError& error) {
      EXPECT_EQ(error.kind(), Kind::FileReadFailed);
    }
  }
}

}  // namespace
}  // namespace mindloom::extract
