#include "extract/ImageDecoder.h"

#include <gmock/gmock.h>
#include <leptonica/allheaders.h>

#include "extract/ExtractionLimits.h"
#include "extract/IngestionError.h"
#include "tests/fixtures/DocumentFiles.h"

namespace mindloom::extract {
namespace {

using namespace std::string_literals;

std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The start of a PNG file whose header states the size; no pixel data follows.
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
  return "\x89PNG\r\n\x1A\n"s + bigEndian(13) + "IHDR" + bigEndian(width) + bigEndian(height) +
         "\x08\x00\x00\x00\x00"s + bigEndian(0);
}

std::string uniformJpeg(int width, int height) {
  Pix* image = pixCreate(width, height, 8);
  pixSetAll(image);
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemJpeg(&data, &size, image, 50, 0);
  pixDestroy(&image);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return bytes;
}

TEST(ImageDecoderTest, DecodesImagesWithinTheLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    int width, height;
  };
  const Case cases[] = {
      {"a PNG", testing::patternImage(64, 32), 64, 32},
      {"a JPEG", testing::patternImage(64, 32, /*jpeg=*/true), 64, 32},
      // 45 megapixels: decoded at half its size, by the JPEG decoder itself.
      {"a JPEG above the pixel limit", uniformJpeg(9000, 5000), 4500, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PixImage image = decodeImage(c.bytes);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(pixGetWidth(image.get()), c.width);
    EXPECT_EQ(pixGetHeight(image.get()), c.height);
  }
}

TEST(ImageDecoderTest, RefusesImagesItCannotDecodeWithinTheLimits) {
  const std::string png = testing::patternImage(64, 32);
  const std::pair<const char*, std::string> cases[] = {
      {"no bytes", ""},
      {"no image", "Just some text"},
      {"a PNG cut short", png.substr(0, png.size() / 2)},
      {"a PNG stating 100000 × 100000 pixels", pngHeader(100000, 100000)},
      {"a PNG stating a side longer than the recognizer reads", pngHeader(40000, 10)},
      {"a PNG stating no pixels", pngHeader(0, 10)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(decodeImage(bytes), IngestionError);
  }
}

}  // namespace
}  // namespace mindloom::extract
