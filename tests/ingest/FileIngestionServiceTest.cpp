/*
 * Exercises the file ingestion service through its public calls. It covers the reader chosen from
 * the lower-cased extension and the IngestionError kinds for unreadable, damaged and unsupported
 * files. It also covers the PDF path that turns to text recognition when the text layer is shorter
 * than 100 characters, recognition of image files, and the folder walk that skips hidden entries,
 * links and special files. One recognizer is shared by every test, while each test gets a fresh
 * temporary folder and service. PDFs that cannot be read give empty text rather than an error.
 */
#include "ingest/FileIngestionService.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "ingest/OCRService.h"
#include "platform/base/Logging.h"
#include "tests/fixtures/DocumentFiles.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/PermissionChecks.h"
#include "tests/fixtures/RenderedDocuments.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using namespace mindloom::testing;
using Kind = IngestionError::Kind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The logger whose debug lines the threshold test captures.
constexpr const char* kLogger = "ziz.mindloom.ingestion/service";

class FileIngestionServiceTest : public ::testing::Test {
 protected:
  // Built on first use and kept for the rest of the test program, so every fixture instance shares
  // one recognizer instead of building its own.
  static OCRService& recognizer() {
    static OCRService service;
    return service;
  }

  // Writes the bytes unchanged, creating any parent folders, and returns the full path so the call
  // can be passed straight to the service.
  fs::path write(const fs::path& name, const std::string& bytes) {
    const fs::path file = m_folder / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  TemporaryFolder m_folder;
  // Declared after m_folder and so constructed after it, using the one shared recognizer.
  FileIngestionService m_service{recognizer()};
};

// Returns the kind of the IngestionError the call throws, or nothing when it returns normally; any
// other exception passes on to the test.
std::optional<Kind> failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const IngestionError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST_F(FileIngestionServiceTest, ChoosesTheReaderByTheLowerCasedExtension) {
  const std::string docx = docxArchive("<w:p><w:r><w:t>Word text</w:t></w:r></w:p>");
  const std::string pptx =
      pptxArchive({R"(<p:sp><p:txBody><a:p><a:r><a:t>Slide text</a:t></a:r></a:p></p:txBody></p:sp>)"});
  const std::string rtf = R"({\rtf1 Rich text})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Each case gives a file name, the bytes written and the text expected back. The .doc and .odt
  // names hold Word-archive and RTF bytes, so those names must still reach the document readers.
  const Case cases[] = {
      {"notes.TXT", "plain text", "plain text"},
      {"README", "no extension: plain text", "no extension: plain text"},
      {"main.rs", "fn main() {}", "fn main() {}"},
      {"data.unknown", "any other extension: plain text", "any other extension: plain text"},
      {"letter.DOCX", docx, "Word text\n"},
      {"letter.doc", docx, "Word text\n"},
      // The usual PowerPoint format goes to the presentation reader, not to plain text.
      {"slides.pptx", pptx, "Slide text\n"},
      {"slides.PPT", pptx, "Slide text\n"},
      {"memo.Rtf", rtf, "Rich text"},
      {"memo.odt", rtf, "Rich text"},  // the document readers find the kind from the content
      {"empty.txt", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m_service.extractText(write(c.name, c.bytes)), c.text);
  }
  // A name that picks the image reader: text bytes are no image.
  EXPECT_EQ(failureOf([&] { m_service.extractText(write("photo.JPG", "plain text")); }),
            Kind::FileReadFailed);
  // A name that picks the PDF reader: what cannot be opened as a PDF has no text.
  EXPECT_EQ(m_service.extractText(write("paper.PDF", "plain text")), "");
}

// Every case must fail as FileReadFailed, whatever reader its extension picks; only a missing PDF
// differs and gives empty text.
TEST_F(FileIngestionServiceTest, FilesThatCannotBeReadFailAsUnreadable) {
  // A named pipe with a text extension, so the text reader is the one that meets it.
  ASSERT_EQ(::mkfifo((m_folder / "pipe.txt").c_str(), 0600), 0);
  fs::create_directory(m_folder / "folder.txt");
  // The binary sample is split after \x7F so the hex escape does not take in the letter that
  // follows, and its length of 10 is passed so the embedded zero bytes are kept.
  const std::pair<const char*, fs::path> cases[] = {
      {"a missing file", m_folder / "missing.txt"},
      // Opening a FIFO for reading would wait for a writer; reading a folder fails.
      {"a FIFO", m_folder / "pipe.txt"},
      {"a folder", m_folder / "folder.txt"},
      {"binary content", write("program.bin", std::string("\x7F"
                                                          "ELF\x02\x01\x01\0\0\0",
                                                          10))},
      {"a missing image", m_folder / "missing.png"},
      {"a missing document", m_folder / "missing.docx"},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureOf([&] { m_service.extractText(file); }), Kind::FileReadFailed);
  }
  EXPECT_EQ(m_service.extractText(m_folder / "missing.pdf"), "");
}

// Files cut in half keep their extension's reader and fail as ExtractionFailed. A .ppt name
// holding plain text is UnsupportedFileType, unlike slides.PPT above, whose archive bytes are
// read. Damaged PDFs again give empty text.
TEST_F(FileIngestionServiceTest, DamagedDocumentsFailWithoutCrashing) {
  const std::string docx = docxArchive("<w:p><w:r><w:t>Word text</w:t></w:r></w:p>");
  const std::string ole = oleCompoundFile(wordBinaryStreams({{u"Old Word text\r"}}));
  const std::string pdf = simplePdf({"Some text"});
  EXPECT_EQ(failureOf([&] { m_service.extractText(write("cut.docx", docx.substr(0, docx.size() / 2))); }),
            Kind::ExtractionFailed);
  EXPECT_EQ(failureOf([&] { m_service.extractText(write("cut.doc", ole.substr(0, ole.size() / 2))); }),
            Kind::ExtractionFailed);
  EXPECT_EQ(failureOf([&] { m_service.extractText(write("text.ppt", "plain text")); }),
            Kind::UnsupportedFileType);
  EXPECT_EQ(m_service.extractText(write("cut.pdf", pdf.substr(0, 30))), "");
  EXPECT_EQ(m_service.extractText(write("garbage.pdf", "%PDF-1.7\n" + std::string(5000, '\xFF'))), "");
}

// A line of text of `length` characters in the PDF's text layer, the page's "\n" included.
std::string textOfLength(std::size_t length) {
  // Appends the letters a to z in turn until the text is one short of length: for 99 that is 98
  // letters, and the page's newline makes the layer 99 characters long.
  std::string text;
  for (std::size_t i = 0; text.size() + 1 < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// Lengths 99 and 100 sit either side of the threshold. At 99 the service recognises the rendered
// page and logs one debug line; at 100 the text layer is returned as it is and nothing is logged.
TEST_F(FileIngestionServiceTest, RecognisesAPdfWhoseTextLayerIsShorterThanTheThreshold) {
  // Raised to debug so the threshold message is written and captured, then set back to info at the
  // end.
  const std::shared_ptr<spdlog::logger> logger = platform::makeLogger("ziz.mindloom.ingestion", "service");
  logger->set_level(spdlog::level::debug);
  struct Case {
    std::size_t length;
    bool recognised;
  };
  for (const Case c : {Case{99, true}, Case{100, false}}) {
    SCOPED_TRACE(c.length);
    LogCapture log;
    // The text layer is white, so not seen; an image drawn over the page holds other words.
    PdfPage page = scannedPage({"Recognised words"}, {900, 200});
    page.textLines = {QString::fromStdString(textOfLength(c.length))};
    page.textColor = Qt::white;
    const fs::path file = m_folder / ("text-" + std::to_string(c.length) + ".pdf");
    writePdf(file, {page});
    const std::string textLayer = m_service.extractPDFTextLayer(file);
    // The text layer must be exactly the intended length before the threshold can be judged.
    ASSERT_EQ(textLayer.size(), c.length);

    const std::string text = m_service.extractPDFText(file);
    if (c.recognised) {
      EXPECT_THAT(text, HasSubstr("Recognised words"));
      EXPECT_THAT(log.messages(kLogger, spdlog::level::debug),
                  ElementsAre("PDF text length (99) below threshold (100), attempting OCR"));
    } else {
      EXPECT_EQ(text, textLayer);
      EXPECT_THAT(log.messages(kLogger, spdlog::level::debug), IsEmpty());
    }
  }
  logger->set_level(spdlog::level::info);
}

// Seven pages, each only an image of two words; the result must list them in page order, each
// followed by a newline, in whatever order the recognitions finish.
TEST_F(FileIngestionServiceTest, JoinsTheRecognisedPagesOfAScannedPdfInPageOrder) {
  // More pages than the recognizer runs at once, so that some wait for others.
  const std::vector<std::string> words = {"Amber river",   "Bright stone", "Copper field", "Dusty road",
                                          "Empty harbour", "Frozen lake",  "Golden hill"};
  std::vector<PdfPage> pages;
  for (const std::string& word : words) pages.push_back(scannedPage({QString::fromStdString(word)}));
  const fs::path file = m_folder / "scanned.pdf";
  writePdf(file, pages);
  std::string expected;
  for (const std::string& word : words) expected += word + "\n";
  EXPECT_EQ(m_service.extractText(file), expected);
}

TEST_F(FileIngestionServiceTest, KeepsTheTextLayerWhenNoPageHasRecognisableText) {
  // A 300 by 200 page with no text lines and nothing drawn.
  const PdfPage blank{{300, 200}, {}, {}};
  // White text: in the text layer, but nothing to see on the rendered page.
  writePdf(m_folder / "short.pdf", {{{300, 200}, {"Short"}, {}, Qt::white}, blank});
  writePdf(m_folder / "blank.pdf", {blank, blank});
  // Recognition finds nothing on either page, so the short white text layer is kept even though it
  // is under the threshold.
  EXPECT_EQ(m_service.extractPDFText(m_folder / "short.pdf"), "Short\n");
  // A PDF whose pages are all blank gives empty text, not an error.
  EXPECT_EQ(m_service.extractPDFText(m_folder / "blank.pdf"), "");
  // A page a point wide and 200 inches long is rendered within the caps, not at gigabytes.
  EXPECT_EQ(m_service.extractPDFText(write("narrow.pdf", simplePdf({""}, 1, 14400))), "");
}

// Image files go straight to recognition. Their lines come back joined by newlines with none after
// the last, unlike the newline after each PDF page.
TEST_F(FileIngestionServiceTest, RecognisesTheTextOfImageFiles) {
  const QImage image = textImage({"Scanned receipt", "Total 42"});
  EXPECT_EQ(m_service.extractText(write("receipt.png", encodeImage(image))), "Scanned receipt\nTotal 42");
  EXPECT_EQ(m_service.extractText(write("receipt.JPEG", encodeImage(image, "JPG"))),
            "Scanned receipt\nTotal 42");
}

// Only regular, visible files count. Hidden files and folders, links to files or folders (one
// looping back to the root) and a named pipe are left out. A missing root or a plain file as root
// gives nothing.
TEST_F(FileIngestionServiceTest, CollectsTheVisibleRegularFilesOfAFolder) {
  TemporaryFolder outside;
  std::ofstream(outside / "secret.txt") << "outside the folder";
  const fs::path root = m_folder / "import";
  write("import/top.txt", "top");
  write("import/.hidden.txt", "hidden file");
  write("import/.hidden/inside.txt", "in a hidden folder");
  write("import/visible/one.md", "one");
  write("import/visible/deeper/two.pdf", "two");
  fs::create_symlink(outside / "secret.txt", root / "link-to-outside.txt");
  fs::create_directory_symlink(root, root / "visible" / "loop");
  fs::create_directory_symlink(outside.path(), root / "link-to-folder");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  const std::vector<fs::path> files = m_service.collectFiles(root);
  EXPECT_THAT(files, UnorderedElementsAre(root / "top.txt", root / "visible" / "one.md",
                                          root / "visible" / "deeper" / "two.pdf"));
  // Depth first: a folder's files come together, each subfolder's right where it is listed.
  const auto one = std::find(files.begin(), files.end(), root / "visible" / "one.md");
  const auto two = std::find(files.begin(), files.end(), root / "visible" / "deeper" / "two.pdf");
  const auto top = std::find(files.begin(), files.end(), root / "top.txt");
  // The two files under visible must be neighbours, with top.txt on one side of the pair, never
  // between them.
  EXPECT_EQ(std::abs(one - two), 1);
  EXPECT_TRUE(top < std::min(one, two) || top > std::max(one, two));

  EXPECT_THAT(m_service.collectFiles(m_folder / "missing"), IsEmpty());
  EXPECT_THAT(m_service.collectFiles(root / "top.txt"), IsEmpty());
}

// A subfolder that cannot be listed is no reason to give up the rest of the folder: it is
// reported, with why, and the walk goes on past it.
TEST_F(FileIngestionServiceTest, ASubfolderThatCannotBeListedIsReportedAndTheWalkGoesOn) {
  testing::ScopedPermissionChecks permissionChecks;
  const fs::path root = m_folder / "shared";
  write("shared/a.txt", "a");
  write("shared/locked/secret.txt", "secret");
  write("shared/open/b.txt", "b");
  write("shared/z.txt", "z");
  // Removing every permission makes the subfolder unlistable. Permissions are given back right
  // after both walks, before any check, so the temporary folder can be cleaned up.
  fs::permissions(root / "locked", fs::perms::none);
  const FileIngestionService::FolderContents contents = m_service.listFolder(root);
  const std::vector<fs::path> collected = m_service.collectFiles(root);
  fs::permissions(root / "locked", fs::perms::owner_all);
  EXPECT_THAT(contents.files, UnorderedElementsAre(root / "a.txt", root / "open" / "b.txt", root / "z.txt"));
  EXPECT_THAT(contents.unlisted, ElementsAre(FileIngestionService::UnlistedEntry{
                                     root / "locked", "could not be listed: Permission denied"}));
  // collectFiles gives the same files in the same order as listFolder, without the report of what
  // could not be listed.
  EXPECT_EQ(collected, contents.files);
}

// A hidden file and a hidden folder tree at the top level leave only the two files of the visible
// subfolder.
TEST_F(FileIngestionServiceTest, AFolderOfHiddenEntriesAndOneVisibleSubfolderGivesItsTwoFiles) {
  const fs::path root = m_folder / "documents";
  write("documents/.DS_Store", "hidden file");
  write("documents/.git/config", "in a hidden folder");
  write("documents/.git/objects/pack", "deeper in a hidden folder");
  write("documents/notes/a.txt", "a");
  write("documents/notes/b.txt", "b");
  EXPECT_THAT(m_service.collectFiles(root),
              UnorderedElementsAre(root / "notes" / "a.txt", root / "notes" / "b.txt"));
}

}  // namespace
}  // namespace mindloom
