/*
 * Tests of OCRService in two parts: prepareImage, which turns a decoded picture into the 8-bit
 * grey image the recognizer reads, and extractText, which recognises the text in one. Enlarging,
 * transparency and colour are checked pixel by pixel on prepared images. Recognition is checked on
 * text rendered by textImage, encoded, then passed through decodeImage, so it sees the same Pix
 * that ingestion would hand it. Log lines under kLogger and the OCRError kinds and messages are
 * matched exactly, and one shared service is also called from several threads at once.
 */
#include "extract/OCRService.h"

#include <gmock/gmock.h>
#include <leptonica/allheaders.h>

#include <future>
#include <sstream>

#include "extract/ImageDecoder.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/RenderedDocuments.h"

namespace mindloom {
namespace {

using namespace mindloom::testing;
using extract::PixImage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The logger whose info and error messages the LogCapture checks below must match word for word.
constexpr const char* kLogger = "ziz.mindloom.ocr/service";

// An 8-bit grey image with every pixel set to value: 0 is black and 255 white.
PixImage greyImage(int width, int height, l_uint32 value) {
  PixImage image(pixCreate(width, height, 8));
  pixSetAllArbitrary(image.get(), value);
  return image;
}

// getline drops the empty piece after a final newline, so "a\nb\n" gives two lines, not three.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Built on first use and shared by every test, so the recognizer is loaded once; the threads test
// calls this same instance concurrently.
OCRService& recognizer() {
  static OCRService service;
  return service;
}

TEST(OCRServiceTest, EnlargesSmallImagesOntoAWhiteCanvasAndKeepsLargeOnes) {
  struct Case {
    const char* name;
    int width, height;
    int preparedWidth, preparedHeight;
    // The black picture's place on the prepared image: [left, right) × [top, bottom).
    int left, right, top, bottom;
  };
  // Worked example for the first case: 100 × 50 scaled by 512 / 100 = 5.12 becomes 512 × 256,
  // centred on the 512 × 512 canvas with (512 − 256) / 2 = 128 rows of white above and below.
  const Case cases[] = {
      {"100 × 50 is enlarged by 5.12 with white bands of 128 above and below", 100, 50, 512, 512, 0, 512, 128,
       384},
      {"50 × 100 has its bands left and right", 50, 100, 512, 512, 128, 384, 0, 512},
      {"a square fills the canvas", 300, 300, 512, 512, 0, 512, 0, 512},
      {"a 4000 × 3000 photograph keeps its size", 4000, 3000, 4000, 3000, 0, 4000, 0, 3000},
      {"512 × 20 is not enlarged", 512, 20, 512, 20, 0, 512, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PixImage prepared = OCRService::prepareImage(*greyImage(c.width, c.height, 0));
    ASSERT_NE(prepared, nullptr);
    ASSERT_EQ(pixGetWidth(prepared.get()), c.preparedWidth);
    ASSERT_EQ(pixGetHeight(prepared.get()), c.preparedHeight);
    EXPECT_EQ(pixGetDepth(prepared.get()), 8);
    const auto valueAt = [&](int x, int y) {
      l_uint32 value = 0;
      pixGetPixel(prepared.get(), x, y, &value);
      return value;
    };
    // The middle of the picture's span on each axis, where the probes just past each edge are
    // taken.
    const int middleX = (c.left + c.right) / 2, middleY = (c.top + c.bottom) / 2;
    // The picture's first and last pixels must still be black, which pins its place to exactly
    // [left, right) × [top, bottom).
    EXPECT_EQ(valueAt(c.left, c.top), 0u);
    EXPECT_EQ(valueAt(c.right - 1, c.bottom - 1), 0u);
    // White beyond the picture's edges, where the canvas shows.
    if (c.top > 0) {
      EXPECT_EQ(valueAt(middleX, c.top - 1), 255u);
    }
    if (c.bottom < c.preparedHeight) {
      EXPECT_EQ(valueAt(middleX, c.bottom), 255u);
    }
    if (c.left > 0) {
      EXPECT_EQ(valueAt(c.left - 1, middleY), 255u);
    }
    if (c.right < c.preparedWidth) {
      EXPECT_EQ(valueAt(c.right, middleY), 255u);
    }
  }
}

TEST(OCRServiceTest, ShowsTransparentPartsOnWhiteAndColoursAsGrey) {
  // A transparent image holding an opaque black square, as screenshots with alpha are.
  PixImage transparent(pixCreate(600, 100, 32));
  pixSetSpp(transparent.get(), 4);
  pixSetAllArbitrary(transparent.get(), 0);  // black, alpha 0
  for (int y = 10; y < 20; ++y)
    for (int x = 10; x < 20; ++x) pixSetPixel(transparent.get(), x, y, 0x000000ff);
  const PixImage prepared = OCRService::prepareImage(*transparent);
  ASSERT_NE(prepared, nullptr);
  l_uint32 background = 0, square = 255;
  pixGetPixel(prepared.get(), 300, 50, &background);
  pixGetPixel(prepared.get(), 15, 15, &square);
  EXPECT_EQ(background, 255u);
  EXPECT_EQ(square, 0u);

  PixImage red(pixCreate(600, 100, 32));
  // Pure red in Leptonica's packing, red in the high byte.
  pixSetAllArbitrary(red.get(), 0xff000000);
  const PixImage grey = OCRService::prepareImage(*red);
  ASSERT_NE(grey, nullptr);
  l_uint32 value = 0;
  pixGetPixel(grey.get(), 1, 1, &value);
  // The luminance weight of red is about 0.3, so 0.3 × 255 ≈ 77, with 2 allowed for rounding.
  EXPECT_NEAR(value, 77, 2);  // the luminance of pure red
}

TEST(OCRServiceTest, RecognisesLinesOfPrintedText) {
  LogCapture log;
  const QImage image =
      textImage({"The quick brown fox", "jumps over the lazy dog", "Pack my box with five dozen"});
  const std::string text = recognizer().extractText(*extract::decodeImage(encodeImage(image)));
  EXPECT_THAT(linesOf(text), ElementsAre(HasSubstr("quick brown fox"), HasSubstr("over the lazy dog"),
                                         HasSubstr("box with five dozen")));
  EXPECT_THAT(log.messages(kLogger, spdlog::level::info),
              ElementsAre("Starting OCR text extraction",
                          "OCR completed, extracted " + std::to_string(text.size()) + " characters"));
}

TEST(OCRServiceTest, ReadsSmallTextOnceItIsEnlarged) {
  const QImage image = textImage({"Invoice 2024"}, 11);
  // Keeps the test honest: the rendered text must be smaller than the canvas, so the enlarging
  // path is the one taken.
  ASSERT_LT(std::max(image.width(), image.height()), OCRService::kCanvasSide);
  EXPECT_THAT(recognizer().extractText(*extract::decodeImage(encodeImage(image))), HasSubstr("Invoice 2024"));
}

TEST(OCRServiceTest, AnImageWithoutTextGivesNoText) {
  LogCapture log;
  // An all-white image must give the empty string, not whitespace, and the completion log reports
  // 0 characters.
  EXPECT_EQ(recognizer().extractText(*greyImage(800, 600, 255)), "");
  EXPECT_THAT(log.messages(kLogger, spdlog::level::info),
              ElementsAre("Starting OCR text extraction", "OCR completed, extracted 0 characters"));
}

TEST(OCRServiceTest, FailsWithTheDesignedErrors) {
  LogCapture log;
  // An image header without pixels: there is no bitmap to recognise.
  PixImage withoutPixels(pixCreateHeader(100, 100, 8));
  try {
    recognizer().extractText(*withoutPixels);
    ADD_FAILURE() << "recognised an image without pixels";
  } catch (const OCRError& error) {
    EXPECT_EQ(error.kind(), OCRError::Kind::ImageProcessingFailed);
    EXPECT_STREQ(error.what(), "Image processing failed");
  }
  EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
              ElementsAre("Failed to get CGImage from platform image"));

  // An empty data folder and a language code with no data, so loading fails at recognition time.
  OCRService withoutLanguage(
      OCRService::Options{.dataFolder = {}, .language = "xx-missing", .maxInstances = 1});
  try {
    withoutLanguage.extractText(*greyImage(100, 100, 255));
    ADD_FAILURE() << "recognised without language data";
  } catch (const OCRError& error) {
    EXPECT_EQ(error.kind(), OCRError::Kind::ExtractionFailed);
    EXPECT_STREQ(error.what(),
                 "Text recognition failed: the language data \"xx-missing\" could not be loaded");
  }
  // modelNotLoaded only builds the error; no recognition runs for this check.
  EXPECT_STREQ(OCRError::modelNotLoaded().what(),
               "OCR model not loaded, please download and configure OCR model first");
}

TEST(OCRServiceTest, RecognisesImagesOnSeveralThreadsAtOnce) {
  const std::vector<std::string> words = {"Alpha 101", "Bravo 202", "Charlie 303",
                                          "Delta 404", "Echo 505",  "Foxtrot 606"};
  std::vector<PixImage> images;
  for (const std::string& word : words)
    images.push_back(extract::decodeImage(encodeImage(textImage({QString::fromStdString(word)}))));
  std::vector<std::future<std::string>> results;
  // Each task captures its image by reference; images outlives results, which are all collected
  // below before either vector goes.
  for (const PixImage& image : images)
    results.push_back(std::async(std::launch::async, [&image] { return recognizer().extractText(*image); }));
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    // Exact equality: the recognized text must come back with no trailing newline or spaces.
    EXPECT_EQ(results[i].get(), words[i]);
  }
}

}  // namespace
}  // namespace mindloom
