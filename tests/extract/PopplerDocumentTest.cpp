/*
 * Checks the renderer of detail::PopplerDocument. recognitionRenderSize turns a page size in
 * points into a scale and pixel sides, renderForRecognition draws a page at that size as an 8-bit
 * image, and openBytes returns null for bytes it cannot read.
 */
#include "extract/detail/PopplerDocument.h"

#include <gmock/gmock.h>
#include <leptonica/allheaders.h>

#include <cmath>

#include "extract/ExtractionLimits.h"
#include "tests/fixtures/DocumentFiles.h"

namespace mindloom::extract::detail {
namespace {

using namespace mindloom::testing;

// 300 dots per inch over the 72 points in an inch: about 4.1667 pixels a point.
constexpr double kDpiScale = 300.0 / 72.0;

TEST(PopplerDocumentTest, RendersPagesAt300DpiWithinThePixelCaps) {
  struct Case {
    const char* name;
    double width, height;
    RenderSize size;
  };
  // For A4, 595 × 4.1667 = 2479.2 and 842 × 4.1667 = 3508.3, so both sides are rounded down. A
  // 14400-point side would be 60000 pixels, so the scale drops until that side is 16384. A square
  // page that large is held to 5000 a side by the pixel cap instead.
  const Case cases[] = {
      {"an A4 page at 300 dpi", 595, 842, {kDpiScale, 2479, 3508}},
      {"a small page at 300 dpi too", 300, 200, {kDpiScale, 1250, 833}},
      {"a page a point wide and 200 inches long: its longer side is capped",
       1,
       14400,
       {16384.0 / 14400, 1, 16384}},
      {"a page 200 inches square: its pixels are capped", 14400, 14400, {5000.0 / 14400, 5000, 5000}},
      {"a page longer than any PDF allows", 200000, 1, {16384.0 / 200000, 16384, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RenderSize> size = recognitionRenderSize(c.width, c.height);
    ASSERT_TRUE(size.has_value());
    EXPECT_NEAR(size->scale, c.size.scale, 1e-9);
    EXPECT_EQ(size->width, c.size.width);
    EXPECT_EQ(size->height, c.size.height);
    // The slack lets each side of a pixel-capped page be rounded up by one pixel: (w + 1)(h + 1)
    // adds w + h + 1.
    EXPECT_LE(static_cast<std::int64_t>(size->width) * size->height, kMaxRenderPixels + 2 * 5000 + 1);
  }
  // A side that is zero, negative, not a number or infinite gives no size at all.
  for (const auto& [width, height] :
       {std::pair{0.0, 100.0}, {100.0, -1.0}, {NAN, 100.0}, {100.0, INFINITY}}) {
    SCOPED_TRACE(::testing::Message() << width << " × " << height);
    EXPECT_EQ(recognitionRenderSize(width, height), std::nullopt);
  }
}

TEST(PopplerDocumentTest, RendersAPageAtTheSizeItWasGiven) {
  struct Case {
    const char* name;
    double width, height;
    int rotate;
    int pixelWidth, pixelHeight;
  };
  const Case cases[] = {
      {"a letter page", 612, 792, 0, 2550, 3300},
      {"a page shown turned", 612, 792, 90, 3300, 2550},
      {"a page a point wide and 200 inches long", 1, 14400, 0, 1, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<PopplerDocument> document =
        PopplerDocument::openBytes(simplePdf({"Text"}, c.width, c.height, c.rotate));
    ASSERT_NE(document, nullptr);
    const PixImage page = document->renderForRecognition(0);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(pixGetWidth(page.get()), c.pixelWidth);
    EXPECT_EQ(pixGetHeight(page.get()), c.pixelHeight);
    EXPECT_EQ(pixGetDepth(page.get()), 8);
    // The recorded resolution is the scale in dots per inch. It is 300 for a letter page; for the
    // capped long page, 72 × 16384 / 14400 = 81.92, which rounds to 82.
    EXPECT_EQ(pixGetXRes(page.get()), std::lround(72 * recognitionRenderSize(c.width, c.height)->scale));
  }
}

TEST(PopplerDocumentTest, BytesThatAreNoReadablePdfDoNotOpen) {
  const std::string pdf = simplePdf({"Some text"});
  // Empty bytes, plain words, a header followed at once by an end marker, the first 20 bytes of a
  // good file and a locked file must all fail to open.
  for (const std::string& bytes :
       {std::string(), std::string("not a PDF at all"), std::string("%PDF-1.4\n%%EOF"), pdf.substr(0, 20),
        passwordLockedPdf({"Secret"})}) {
    SCOPED_TRACE(bytes.substr(0, 20));
    EXPECT_EQ(PopplerDocument::openBytes(bytes), nullptr);
  }
}

}  // namespace
}  // namespace mindloom::extract::detail
