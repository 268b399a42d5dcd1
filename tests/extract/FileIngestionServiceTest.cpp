/*
 * Exercises FileIngestionService::extractText and its PDF helpers on files written into a
 * temporary folder. It covers which reader a name selects, the kind and user-facing cause of each
 * failure, and the limits on files that ask for too much. It also covers the fall back from a
 * PDF's text layer to recognition, and stopping through a stop token. Recognition is observed
 * through the log: LogCapture collects messages, and the number of start messages on the OCR
 * logger is the number of recognitions started. Fixture services share one OCRService; tests
 * needing other recognizer settings build their own.
 */
#include "extract/FileIngestionService.h"

#include <gmock/gmock.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <stop_token>
#include <variant>

#include "extract/ExtractionLimits.h"
#include "extract/OCRService.h"
#include "platform/base/Logging.h"
#include "tests/fixtures/DocumentFiles.h"
#include "tests/fixtures/HostileDocuments.h"
#include "tests/fixtures/HostileImages.h"
#include "tests/fixtures/LogCapture.h"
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

// Logger names the service and the recognizer log under, and the message logged as each
// recognition starts, which recognitions() counts.
constexpr const char* kLogger = "ziz.mindloom.ingestion/service";
constexpr const char* kOcrLogger = "ziz.mindloom.ocr/service";
constexpr const char* kRecognitionStarts = "Starting OCR text extraction";

class FileIngestionServiceTest : public ::testing::Test {
 protected:
  // One OCRService for the whole test program, built on first use, so every fixture's service
  // shares it instead of building its own.
  static OCRService& recognizer() {
    static OCRService service;
    return service;
  }

  // Writes `bytes` unchanged, in binary mode, under the temporary folder. It creates any folders
  // the name holds and returns the full path.
  fs::path write(const fs::path& name, const std::string& bytes) {
    const fs::path file = m_folder / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  // Declared before m_service, so the folder exists first and is destroyed after the service.
  TemporaryFolder m_folder;
  FileIngestionService m_service{recognizer()};
};

// Gives the kind of IngestionError the call throws, or nothing when it returns, so comparing with
// an expected kind fails a call that succeeds. Any other exception passes through.
std::optional<Kind> failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const IngestionError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// A failure as the tests compare it. Printing it lets a mismatch show the kind, as its number, and
// the cause.
struct Failure {
  Kind kind;
  std::string cause;
  friend bool operator==(const Failure&, const Failure&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << "kind " << static_cast<int>(failure.kind) << ", cause \"" << failure.cause << '"';
  }
};

// The error `call` fails with, as its kind and the words the user reads, or the text it gives.
std::variant<Failure, std::string> outcomeOf(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const IngestionError& error) {
    // The message a user reads must be the cause itself, so the kind and what() together hold
    // everything shown.
    EXPECT_EQ(error.what(), error.cause());
    return Failure{error.kind(), error.what()};
  }
}

// How many recognitions were started while `log` captured.
std::size_t recognitions(const LogCapture& log) {
  // Only messages on the OCR logger that equal the start message in full are counted.
  const std::vector<std::string> messages = log.messages(kOcrLogger);
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), kRecognitionStarts));
}

// Extension matching ignores case. Names with no extension or an unknown one, source code
// included, give their bytes as they are. A docx named .doc, a pptx named .PPT and rich text named
// .odt still read, because the document readers go by content once a name picks them.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m_service.extractText(write(c.name, c.bytes)), c.text);
  }
  // A name that picks the image reader: text bytes are no image.
  EXPECT_EQ(failureOf([&] { m_service.extractText(write("photo.JPG", "plain text")); }),
            Kind::FileReadFailed);
  // A name that picks the PDF reader: what cannot be opened as a PDF is a damaged one.
  EXPECT_EQ(failureOf([&] { m_service.extractText(write("paper.PDF", "plain text")); }),
            Kind::ExtractionFailed);
}

TEST_F(FileIngestionServiceTest, FilesThatCannotBeReadFailAsUnreadable) {
  ASSERT_EQ(::mkfifo((m_folder / "pipe.txt").c_str(), 0600), 0);
  fs::create_directory(m_folder / "folder.txt");
  // The ELF header with NUL bytes is refused as binary, although a .bin name otherwise reads as
  // plain text.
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
      {"a missing PDF", m_folder / "missing.pdf"},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    // The init-capture names the structured binding explicitly, as lambdas may not capture
    // structured bindings before C++20.
    EXPECT_EQ(failureOf([&, &file = file] { m_service.extractText(file); }), Kind::FileReadFailed);
  }
}

// Four inputs fail as damaged: a docx cut in half, a compound file cut in half, a PDF cut to 30
// bytes, and a PDF header over 5,000 bytes of 0xFF. Text named .ppt is an unsupported type, unlike
// text under an unknown extension.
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
  EXPECT_EQ(failureOf([&] { m_service.extractText(write("cut.pdf", pdf.substr(0, 30))); }),
            Kind::ExtractionFailed);
  EXPECT_EQ(failureOf([&] {
              m_service.extractText(write("garbage.pdf", "%PDF-1.7\n" + std::string(5000, '\xFF')));
            }),
            Kind::ExtractionFailed);
}

TEST_F(FileIngestionServiceTest, AFileThatGivesNoTextFailsWithACauseAPersonUnderstands) {
  const std::string docx = docxArchive("<w:p><w:r><w:t>Word text</w:t></w:r></w:p>");
  const std::string pdf = simplePdf({"Some text on the first page", "and more on the second page"});
  // A 300 by 200 page whose other two fields are empty, used twice to make a PDF with neither text
  // nor image text.
  const PdfPage blank{{300, 200}, {}, {}};
  writePdf(m_folder / "blank.pdf", {blank, blank});
  fs::create_directory(m_folder / "folder.txt");
  struct Case {
    const char* name;
    fs::path file;
    Failure failure;
  };
  // The cause depends on the reader as well as the content. An empty .txt, PDF or image fails as
  // unreadable, an empty .docx as an unsupported type, and white space alone as no text found. The
  // truncated PDF keeps a third of the bytes before its cross-reference table.
  const Case cases[] = {
      {"a missing file", m_folder / "missing.txt", {Kind::FileReadFailed, "file not found"}},
      {"a folder", m_folder / "folder.txt", {Kind::FileReadFailed, "not a regular file"}},
      {"an empty text file", write("empty.txt", ""), {Kind::FileReadFailed, "empty file"}},
      {"a text file of white space",
       write("blank.md", " \n\t\r\n"),
       {Kind::ExtractionFailed, "no text found"}},
      {"binary content",
       write("program.txt", std::string("\x7F"
                                        "ELF\x02\x01\x01\0\0\0",
                                        10)),
       {Kind::FileReadFailed, "not a text file"}},
      {"a truncated .docx",
       write("cut.docx", docx.substr(0, docx.size() / 2)),
       {Kind::ExtractionFailed, "damaged or incomplete document"}},
      {"an empty .docx", write("empty.docx", ""), {Kind::UnsupportedFileType, "empty file"}},
      {"a .docx without text",
       write("nothing.docx", docxArchive("<w:p/>")),
       {Kind::ExtractionFailed, "no text found"}},
      {"a 0-byte PDF", write("empty.pdf", ""), {Kind::FileReadFailed, "empty file"}},
      {"a truncated PDF",
       write("cut.pdf", pdf.substr(0, pdf.find("xref") / 3)),
       {Kind::ExtractionFailed, "damaged or incomplete PDF"}},
      {"a PDF encrypted for a user password",
       write("locked.pdf", passwordLockedPdf({"Secret text on a page"})),
       {Kind::ExtractionFailed, "password-protected PDF"}},
      {"a PDF without text or recognisable image text",
       m_folder / "blank.pdf",
       {Kind::ExtractionFailed, "no text found"}},
      {"an empty image", write("empty.png", ""), {Kind::FileReadFailed, "empty file"}},
      {"an image without text",
       write("white.png", encodeImage(textImage({}))),
       {Kind::ExtractionFailed, "no text found"}},
      {"text bytes named as an image",
       write("photo.jpg", "plain text"),
       {Kind::FileReadFailed, "not a readable image"}},
      {"a progressive JPEG stating 46000 × 46000 pixels",
       write("huge.jpg", progressiveJpegDeclaring(46000, 46000, /*colour=*/true)),
       {Kind::FileReadFailed, "image too large"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outcomes are compared whole, so a call that gives text shows up as the wrong variant
    // alternative.
    EXPECT_EQ(outcomeOf([&] { return m_service.extractText(c.file); }),
              (std::variant<Failure, std::string>(c.failure)));
  }
}

// Small files that ask for far more work than their size: each fails at once with what was
// wrong, before its work has taken the machine's memory or time.
TEST_F(FileIngestionServiceTest, AFileThatAsksForTooMuchFailsWithItsCause) {
  struct Case {
    const char* name;
    fs::path file;
    Failure failure;
  };
  const Case cases[] = {
      {"repeated spaces past the text a document may have",
       write("spaces.odt", odtRepeatedSpaces(extract::kMaxDocumentTextBytes / 1024 + 1)),
       {Kind::ExtractionFailed, "document too large"}},
      {"rich-text groups nested past the limit",
       write("groups.rtf", rtfDeepGroups(extract::kMaxRtfGroupDepth)),
       {Kind::ExtractionFailed, "document too complex"}},
      {"elements nested in one part past the nodes a part may have",
       write("nested.docx", docxNestedElements(extract::kMaxXmlNodesPerPart / 3 + 1)),
       {Kind::ExtractionFailed, "document too complex"}},
      {"relationships past the nodes a part may have",
       write("relationships.docx", docxManyRelationships(extract::kMaxXmlNodesPerPart / 5 + 1)),
       {Kind::ExtractionFailed, "document too complex"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every file stays under 1 MiB, so each refusal is for the work the file asks for, not its
    // size.
    EXPECT_LT(fs::file_size(c.file), std::uintmax_t{1} << 20);
    const std::variant<Failure, std::string> outcome =
        outcomeOf([&] { return m_service.extractText(c.file); });
    // A read that succeeds is reported by its text's size, as the text itself could be far too
    // large to print.
    if (const auto* text = std::get_if<std::string>(&outcome))
      ADD_FAILURE() << "read " << text->size() << " bytes of text";
    else
      EXPECT_EQ(std::get<Failure>(outcome), c.failure);
  }
}

// A reader that knows no cause still leaves the user plain words, not an error number.
TEST(IngestionErrorTest, AnErrorWithoutACauseSaysWhatItsKindMeans) {
  const std::pair<Kind, std::string_view> cases[] = {
      {Kind::FileReadFailed, "the file could not be read"},
      {Kind::UnsupportedFileType, "unsupported document type"},
      {Kind::ExtractionFailed, "damaged or incomplete document"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(text);
    // Without a cause, what() gives fixed words for each kind; with one, what() is that cause for
    // every kind.
    EXPECT_EQ(IngestionError(kind).what(), text);
    EXPECT_STREQ(IngestionError(kind, "password-protected PDF").what(), "password-protected PDF");
  }
}

TEST_F(FileIngestionServiceTest, AFileWithoutReadPermissionFailsAsPermissionDenied) {
  // Root reads every file whatever its mode, so only another user meets the refusal.
  if (::geteuid() == 0) GTEST_SKIP() << "a file without read permission is readable by root";
  const fs::path unreadable = write("private.txt", "not for everyone");
  // Removing every permission bit makes opening fail even for the file's owner.
  fs::permissions(unreadable, fs::perms::none);
  EXPECT_EQ(outcomeOf([&] { return m_service.extractText(unreadable); }),
            (std::variant<Failure, std::string>(Failure{Kind::FileReadFailed, "permission denied"})));
}

// A line of text of `length` characters in the PDF's text layer, the page's "\n" included.
std::string textOfLength(std::size_t length) {
  std::string text;
  // Appends the letters a to z in turn while one more character still fits, leaving room for the
  // page's line end. A length of 99 gives 98 letters, and a length of 0 or 1 gives an empty
  // string.
  for (std::size_t i = 0; text.size() + 1 < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(FileIngestionServiceTest, RecognisesAPdfWhoseTextLayerIsShorterThanTheThreshold) {
  // The threshold message is logged at debug level, so the service's logger is lowered to debug
  // for LogCapture to see it. It is set back to info at the end.
  const std::shared_ptr<spdlog::logger> logger = platform::makeLogger("ziz.mindloom.ingestion", "service");
  logger->set_level(spdlog::level::debug);
  struct Case {
    std::size_t length;
    bool recognised;
  };
  // 99 is one below the threshold of 100 and is recognised; 100 is not.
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
    // The text layer must be exactly the case's length, line end included, for the threshold to be
    // missed or met by one.
    ASSERT_EQ(textLayer.size(), c.length);

    // Below the threshold, the image's words replace the unseen layer, and the debug message
    // states both numbers. At the threshold, the layer is returned as read and nothing is logged
    // at debug.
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

TEST_F(FileIngestionServiceTest, JoinsTheRecognisedPagesOfAScannedPdfInPageOrder) {
  // More pages than the recognizer runs at once, so that some wait for others.
  const std::vector<std::string> words = {"Amber river",   "Bright stone", "Copper field", "Dusty road",
                                          "Empty harbour", "Frozen lake",  "Golden hill"};
  std::vector<PdfPage> pages;
  for (const std::string& word : words) pages.push_back(scannedPage({QString::fromStdString(word)}));
  const fs::path file = m_folder / "scanned.pdf";
  writePdf(file, pages);
  std::string expected;
  // Each page's words end with a line end, and pages join in the order written.
  for (const std::string& word : words) expected += word + "\n";
  EXPECT_EQ(m_service.extractText(file), expected);
}

TEST_F(FileIngestionServiceTest, KeepsTheTextLayerWhenNoPageHasRecognisableText) {
  const PdfPage blank{{300, 200}, {}, {}};
  // White text: in the text layer, but nothing to see on the rendered page.
  writePdf(m_folder / "short.pdf", {{{300, 200}, {"Short"}, {}, Qt::white}, blank});
  writePdf(m_folder / "blank.pdf", {blank, blank});
  // No page holds text to recognise, so the short text layer is returned as it is; with no layer
  // either, the blank PDF fails.
  EXPECT_EQ(m_service.extractPDFText(m_folder / "short.pdf"), "Short\n");
  EXPECT_EQ(failureOf([&] { m_service.extractPDFText(m_folder / "blank.pdf"); }), Kind::ExtractionFailed);
  // A page a point wide and 200 inches long is rendered within the caps, not at gigabytes.
  EXPECT_EQ(failureOf([&] { m_service.extractPDFText(write("narrow.pdf", simplePdf({""}, 1, 14400))); }),
            Kind::ExtractionFailed);
}

TEST_F(FileIngestionServiceTest, RecognisesTheScannedPagesAmongTheTextPagesOfAPdf) {
  // Enough text for the document to hold more than the threshold without the other pages, and
  // none of the letter pairs a font draws as one glyph.
  const QStringList first = {"The opening page holds its words as text,", "which is read from its text layer",
                             "as it is on every page with text."};
  const QStringList second = {"So does the third page, between two", "pages that were scanned as pictures."};
  const PdfPage textPage{{600, 200}, first, {}};
  const PdfPage otherTextPage{{600, 200}, second, {}};
  // Each text page's lines are joined and end with one line end in the extracted text.
  const std::string firstText = first.join('\n').toStdString() + "\n";
  const std::string secondText = second.join('\n').toStdString() + "\n";
  struct Case {
    const char* name;
    std::vector<PdfPage> pages;
    std::string text;
    std::size_t recognitions;
  };
  // The recognitions column counts only scanned pages. The blank page adds nothing, and the page
  // holding just "7" gives its layer text without recognition.
  const Case cases[] = {
      {"a page of text and a scanned page",
       {textPage, scannedPage({"Amber river"})},
       firstText + "Amber river\n",
       1},
      {"text and scanned pages in turn",
       {textPage, scannedPage({"Copper field"}), otherTextPage, scannedPage({"Dusty road"})},
       firstText + "Copper field\n" + secondText + "Dusty road\n",
       2},
      // Pages with next to no text and nothing else to see are not drawn for recognition.
      {"a blank page and a page number among pages of text",
       {textPage, PdfPage{{600, 200}, {}, {}}, PdfPage{{600, 200}, {"7"}, {}}, otherTextPage},
       firstText + "7\n" + secondText,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = m_folder / (std::string(c.name) + ".pdf");
    writePdf(file, c.pages);
    // A fresh capture for each case, so each count holds only that case's recognitions.
    LogCapture log;
    EXPECT_EQ(m_service.extractText(file), c.text);
    EXPECT_EQ(recognitions(log), c.recognitions);
  }
}

TEST_F(FileIngestionServiceTest, ReadsUtf16WithoutAByteOrderMarkAndRefusesNulBytesFromTheFirstBlock) {
  // The length is given because the bytes hold NULs, which would end a C string. Both byte orders
  // read as the same text without a byte order mark, 0x00E9 becoming é.
  const std::string littleEndian("N\0o\0t\0e\0s\0 \0\xE9\0\n\0", 16);
  const std::string bigEndian("\0N\0o\0t\0e\0s\0 \0\xE9\0\n", 16);
  EXPECT_EQ(m_service.extractText(write("little.txt", littleEndian)), "Notes é\n");
  EXPECT_EQ(m_service.extractText(write("big.txt", bigEndian)), "Notes é\n");

  // 200 MB of NUL bytes, as a sparse file: refused having read its first block only.
  const fs::path zeros = write("zeros.txt", "");
  // Extending the empty file gives 200,000,000 NUL bytes without writing them.
  fs::resize_file(zeros, 200'000'000);
  // The bytes this process has read, as the kernel counts them.
  const auto bytesRead = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
    return value;
  };
  const std::uint64_t before = bytesRead();
  EXPECT_EQ(outcomeOf([&] { return m_service.extractText(zeros); }),
            (std::variant<Failure, std::string>(Failure{Kind::FileReadFailed, "not a text file"})));
  // Fewer than a million bytes read means the refusal came from the first block, not from reading
  // all 200 MB.
  EXPECT_LT(bytesRead() - before, 1'000'000u);
}

// Asks its stop source to stop when a message starting with `trigger` is logged.
class StopOnMessage : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StopOnMessage(std::string trigger) : m_trigger(std::move(trigger)) {}
  std::stop_token token() const { return m_stop.get_token(); }

 protected:
  // base_sink<std::mutex> calls this under its lock, so messages from recognition threads arrive
  // one at a time. Once the stop is asked, later matches change nothing.
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (std::string_view(message.payload.data(), message.payload.size()).starts_with(m_trigger))
      m_stop.request_stop();
  }
  void flush_() override {}

 private:
  const std::string m_trigger;
  // Every token from token() shares this source's state, so a stop asked here reaches a token
  // already handed to extractText.
  std::stop_source m_stop;
};

TEST_F(FileIngestionServiceTest, AStopAskedBeforeExtractionEndsItBeforeAnythingIsRead) {
  writePdf(m_folder / "scanned.pdf", {scannedPage({"Amber river"}), scannedPage({"Bright stone"})});
  const fs::path files[] = {
      write("notes.txt", "plain text"),
      write("letter.docx", docxArchive("<w:p><w:r><w:t>Word text</w:t></w:r></w:p>")),
      write("memo.rtf", R"({\rtf1 Rich text})"),
      write("paper.pdf", simplePdf({"Some text"})),
      m_folder / "scanned.pdf",
      write("receipt.png", encodeImage(textImage({"Scanned receipt"}))),
  };
  std::stop_source stop;
  // The stop is asked before any call, so every reader throws ExtractionStopped, including the PDF
  // text layer, the scanned PDF and the image. The log shows no recognition started.
  stop.request_stop();
  LogCapture log;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename());
    EXPECT_THROW(m_service.extractText(file, stop.get_token()), ExtractionStopped);
  }
  EXPECT_EQ(recognitions(log), 0u);
}

TEST_F(FileIngestionServiceTest, AStopAskedWhileAScannedPdfIsRecognisedRecognisesNoFurtherPage) {
  // One recognition at a time, so that the pages after the stop are all still to come.
  OCRService oneAtATime(OCRService::Options{.dataFolder = {}, .language = "eng", .maxInstances = 1});
  FileIngestionService service(oneAtATime);
  const fs::path file = m_folder / "scanned.pdf";
  writePdf(file, {scannedPage({"Amber river"}), scannedPage({"Bright stone"}), scannedPage({"Copper field"}),
                  scannedPage({"Dusty road"})});

  LogCapture log;
  // The stop is asked when the first page's recognition logs its completion, while the other three
  // pages still wait.
  const auto stopAfterFirstPage = std::make_shared<StopOnMessage>("OCR completed");
  // The sink is added only around the call, so later tests do not stop on the message.
  // EXPECT_THROW does not return early, so the removal always runs.
  platform::addLogSink(stopAfterFirstPage);
  EXPECT_THROW(service.extractText(file, stopAfterFirstPage->token()), ExtractionStopped);
  platform::removeLogSink(stopAfterFirstPage);
  // Exactly one recognition started: no page after the stop was begun.
  EXPECT_EQ(recognitions(log), 1u);
}

TEST_F(FileIngestionServiceTest, AStopAskedWhileAnImageIsRecognisedEndsItsRecognition) {
  const fs::path file = write("receipt.png", encodeImage(textImage({"Scanned receipt", "Total 42"})));
  LogCapture log;
  // Stops as soon as the recognition logs its start, so the run must end without logging its
  // completion.
  const auto stopAtStart = std::make_shared<StopOnMessage>(kRecognitionStarts);
  platform::addLogSink(stopAtStart);
  EXPECT_THROW(m_service.extractText(file, stopAtStart->token()), ExtractionStopped);
  platform::removeLogSink(stopAtStart);
  EXPECT_EQ(recognitions(log), 1u);
  EXPECT_FALSE(log.contains("OCR completed"));
}

TEST_F(FileIngestionServiceTest, RecognisesTheTextOfImageFiles) {
  const QImage image = textImage({"Scanned receipt", "Total 42"});
  // Image text comes as its lines joined by line ends, with no final one, whatever the format and
  // the case of the extension.
  EXPECT_EQ(m_service.extractText(write("receipt.png", encodeImage(image))), "Scanned receipt\nTotal 42");
  EXPECT_EQ(m_service.extractText(write("receipt.JPEG", encodeImage(image, "JPG"))),
            "Scanned receipt\nTotal 42");
}

}  // namespace
}  // namespace mindloom
