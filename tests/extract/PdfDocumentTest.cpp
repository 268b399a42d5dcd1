/*
 * Checks PdfDocument against PDFs written into a temporary folder. It covers the text each page
 * gives and the one text layer, its drawings compared pixel for pixel with a
 * detail::PopplerDocument opened in this process, the cause it gives for each file it will not
 * open, the refusal of pages built to keep a reader busy, and a stop sent from another thread.
 * Files come from the fixture builders or from the write method, and each test gets a fresh folder
 * through the fixture's TemporaryFolder.
 */
#include "extract/PdfDocument.h"

#include <gmock/gmock.h>
#include <leptonica/allheaders.h>

#include <fstream>
#include <thread>

#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"
#include "extract/detail/PopplerDocument.h"
#include "tests/fixtures/DocumentFiles.h"
#include "tests/fixtures/HostilePdfs.h"
#include "tests/fixtures/RenderedDocuments.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::extract {
namespace {

using namespace mindloom::testing;
using ::testing::Optional;

class PdfDocumentTest : public ::testing::Test {
 protected:
  // Writes the bytes in binary mode, so none are changed on the way, and returns the path; a case
  // table can therefore create its files while it is being built.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path file = m_folder / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  // The cause of the IngestionError that `load` throws for the file, or "" when it opens.
  static std::string refusal(const std::filesystem::path& file) {
    try {
      PdfDocument::load(file);
    } catch (const IngestionError& error) {
      return error.what();
    }
    return "";
  }

  TemporaryFolder m_folder;
};

// Page two holds only an image of words, so it has no text, is left out of the text layer and
// shows more than its text. Index 3 is past the last page and also gives no text.
TEST_F(PdfDocumentTest, ReadsTheTextLayerAndDrawsThePagesAsPopplerDoesInThisProcess) {
  writePdf(m_folder / "three.pdf", {{{200, 100}, {"First page"}, {}},
                                    {{200, 100}, {}, textImage({"Drawn, not text"})},
                                    {{200, 100}, {"Third page", "second line"}, {}}});
  const std::unique_ptr<PdfDocument> document = PdfDocument::load(m_folder / "three.pdf");
  EXPECT_EQ(document->pageCount(), 3);
  EXPECT_THAT(document->pageText(0), Optional(std::string("First page")));
  EXPECT_EQ(document->pageText(1), std::nullopt);
  EXPECT_EQ(document->pageText(3), std::nullopt);
  EXPECT_EQ(document->textLayer(), "First page\nThird page\nsecond line\n");
  EXPECT_FALSE(document->showsMoreThanItsText(0));
  EXPECT_TRUE(document->showsMoreThanItsText(1));

  const std::unique_ptr<detail::PopplerDocument> local =
      detail::PopplerDocument::load(m_folder / "three.pdf");
  const PixImage drawn = document->renderForRecognition(1);
  const PixImage drawnHere = local->renderForRecognition(1);
  ASSERT_NE(drawn, nullptr);
  ASSERT_NE(drawnHere, nullptr);
  // pixEqual sets same only when the two images match; the null checks above keep it from being
  // handed a missing image.
  l_int32 same = 0;
  pixEqual(drawn.get(), drawnHere.get(), &same);
  EXPECT_TRUE(same);
  EXPECT_EQ(pixGetXRes(drawn.get()), pixGetXRes(drawnHere.get()));
  // A page index past the end renders nothing rather than throwing.
  EXPECT_EQ(document->renderForRecognition(7), nullptr);
}

TEST_F(PdfDocumentTest, SaysWhyAFileDoesNotOpen) {
  // A directory with a PDF's name gets past the check for a missing file and reaches the check for
  // a regular file.
  std::filesystem::create_directory(m_folder / "folder.pdf");
  const std::string pdf = simplePdf({"Some text"});
  const struct {
    std::filesystem::path file;
    std::string cause;
  } cases[] = {
      {m_folder / "missing.pdf", "file not found"},
      {m_folder / "folder.pdf", "not a regular file"},
      {write("empty.pdf", ""), "empty file"},
      {write("words.pdf", "not a PDF at all"), "damaged or incomplete PDF"},
      {write("cut.pdf", pdf.substr(0, 20)), "damaged or incomplete PDF"},
      {write("locked.pdf", passwordLockedPdf({"Secret"})), "password-protected PDF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    EXPECT_EQ(refusal(c.file), c.cause);
  }
}

// Each of these keeps poppler busy for ten seconds or more, or takes gigabytes, on a page of
// a few kilobytes; the reader is given up after the processor time a page may take.
TEST_F(PdfDocumentTest, APageBuiltToKeepTheReaderBusyIsRefusedAsTooComplex) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"forms drawn inside forms", nestedFormsPdf()},
      {"a page tree 200,000 deep", deepPageTreePdf()},
      {"a page of 256 MiB once inflated", inflatingContentPdf(256u << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = write("hostile.pdf", c.bytes);
    // The refusal may come at load or only once the text is read, so both calls sit in the try.
    // Reaching ADD_FAILURE means the whole text was read.
    try {
      const std::unique_ptr<PdfDocument> document = PdfDocument::load(file);
      document->textLayer();
      ADD_FAILURE() << "read to its end";
    } catch (const IngestionError& error) {
      EXPECT_STREQ(error.what(), "document too complex");
    }
  }
}

TEST_F(PdfDocumentTest, AStopEndsTheReadOfAPageAtOnce) {
  std::stop_source stop;
  const std::unique_ptr<PdfDocument> document =
      PdfDocument::load(write("forms.pdf", nestedFormsPdf()), stop.get_token());
  // The stop may land before the first call starts or while it runs; either way the read ends with
  // ExtractionStopped.
  std::thread reading([&] {
    EXPECT_THROW(document->pageText(0), ExtractionStopped);
    // The reader is gone: the document answers nothing more.
    EXPECT_THROW(document->pageText(0), ExtractionStopped);
  });
  stop.request_stop();
  reading.join();
}

}  // namespace
}  // namespace mindloom::extract
