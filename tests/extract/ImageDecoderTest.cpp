#include "extract/ImageDecoder.h"

#include <gmock/gmock.h>
#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>
// After <cstdio>: jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

#include "extract/ExtractionLimits.h"
#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"
#include "extract/detail/JpegDecoder.h"
#include "tests/fixtures/DocumentFiles.h"
#include "tests/fixtures/HostileImages.h"

namespace mindloom::extract {
namespace {

using namespace std::string_literals;
using ::testing::Property;
using ::testing::Throws;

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

// ---- JPEG files written with libjpeg, in the forms Leptonica cannot write

struct JpegForm {
  J_COLOR_SPACE given = JCS_RGB;  // the samples handed to the writer: grey, RGB or CMYK
  J_COLOR_SPACE stored = JCS_YCbCr;
  bool adobeMarker = false;
  bool progressive = false;
  bool scanPerComponent = false;  // sequential, but each component in a scan of its own
  UINT8 densityUnit = 0;          // 1 dots per inch, 2 per centimetre
  UINT16 density = 1;
  int width = 40, height = 24;
};

std::string writeJpeg(const JpegForm& form) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = form.width;
  info.image_height = form.height;
  info.in_color_space = form.given;
  info.input_components = form.given == JCS_GRAYSCALE ? 1 : form.given == JCS_CMYK ? 4 : 3;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, form.stored);
  info.write_Adobe_marker = form.adobeMarker;
  info.density_unit = form.densityUnit;
  info.X_density = info.Y_density = form.density;
  if (form.progressive) jpeg_simple_progression(&info);
  std::vector<jpeg_scan_info> scans;
  if (form.scanPerComponent) {
    for (int component = 0; component < info.num_components; ++component)
      scans.push_back({1, {component}, 0, 63, 0, 0});
    info.scan_info = scans.data();
    info.num_scans = static_cast<int>(scans.size());
  }
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(form.width) * info.input_components);
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    for (int x = 0; x < form.width; ++x)
      for (int sample = 0; sample < info.input_components; ++sample)
        row[x * info.input_components + sample] = static_cast<JSAMPLE>((x * 7 + y * 3 + sample * 70) % 256);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

// The JPEG with its frame header (any SOF marker) changed to state `width` × `height`.
std::string declaringSize(std::string jpeg, int width, int height) {
  for (std::size_t at = 2; at + 9 <= jpeg.size();) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (marker >= 0xC0 && marker <= 0xC2) {
      jpeg[at + 5] = static_cast<char>(height >> 8);
      jpeg[at + 6] = static_cast<char>(height);
      jpeg[at + 7] = static_cast<char>(width >> 8);
      jpeg[at + 8] = static_cast<char>(width);
      return jpeg;
    }
    at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]));
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

std::string leptonicaJpeg(Pix* image, bool progressive = false) {
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemJpeg(&data, &size, image, 75, progressive ? 1 : 0);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return bytes;
}

std::string colourJpeg(int width, int height, int dotsPerInch = 0) {
  Pix* image = pixCreate(width, height, 32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      l_uint32 pixel = 0;
      composeRGBPixel(x * 5 % 256, y * 9 % 256, (x + y) % 2 * 255, &pixel);
      pixSetPixel(image, x, y, pixel);
    }
  if (dotsPerInch != 0) pixSetResolution(image, dotsPerInch, dotsPerInch);
  std::string bytes = leptonicaJpeg(image);
  pixDestroy(&image);
  return bytes;
}

std::string greyJpegWithSides(int width, int height) {
  Pix* image = pixCreate(width, height, 8);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixSetPixel(image, x, y, (x / 3 + y) % 2 ? 200 : x % 256);
  std::string bytes = leptonicaJpeg(image);
  pixDestroy(&image);
  return bytes;
}

// Every call of the JPEG decoder's progress hook: how many a whole decode makes.
int progressCalls(const std::string& jpeg) {
  int calls = 0;
  detail::decodeJpeg(jpeg, {}, [&] { ++calls; });
  return calls;
}

auto throwsIngestionError(const std::string& cause) {
  return Throws<IngestionError>(Property(&IngestionError::cause, cause));
}

// ---- Tests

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

// The recognizer was handed Leptonica's own decode of a JPEG, and is handed the same image:
// depth, pixels, resolution.
TEST(ImageDecoderTest, DecodesJpegsToTheImageLeptonicaMakes) {
  struct Case {
    const char* name;
    std::string bytes;
    int reduction = 1;
  };
  const Case cases[] = {
      {"a grey JPEG", testing::patternImage(64, 32, /*jpeg=*/true)},
      {"a colour JPEG at 300 dots per inch", colourJpeg(48, 40, 300)},
      {"a grey progressive JPEG", testing::progressiveJpegDeclaring(64, 64, /*colour=*/false)},
      {"a colour progressive JPEG", testing::progressiveJpegDeclaring(64, 64, /*colour=*/true)},
      {"a colour JPEG with a scan for each component", writeJpeg({.scanPerComponent = true})},
      {"a CMYK JPEG", writeJpeg({.given = JCS_CMYK, .stored = JCS_CMYK})},
      {"an Adobe CMYK JPEG", writeJpeg({.given = JCS_CMYK, .stored = JCS_CMYK, .adobeMarker = true})},
      {"an Adobe YCCK JPEG", writeJpeg({.given = JCS_CMYK, .stored = JCS_YCCK, .adobeMarker = true})},
      {"a JPEG at 40 dots per centimetre", writeJpeg({.densityUnit = 2, .density = 40})},
      // A side longer than the recognizer reads: decoded at half its size.
      {"a JPEG 40000 pixels wide", greyJpegWithSides(40000, 16), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PixImage ours = decodeImage(c.bytes);
    Pix* leptonicas = pixReadMemJpeg(reinterpret_cast<const l_uint8*>(c.bytes.data()), c.bytes.size(), 0,
                                     c.reduction, nullptr, 0);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(leptonicas, nullptr);
    EXPECT_EQ(pixGetDepth(ours.get()), pixGetDepth(leptonicas));
    EXPECT_EQ(pixGetSpp(ours.get()), pixGetSpp(leptonicas));
    EXPECT_EQ(pixGetXRes(ours.get()), pixGetXRes(leptonicas));
    EXPECT_EQ(pixGetYRes(ours.get()), pixGetYRes(leptonicas));
    EXPECT_EQ(pixGetInputFormat(ours.get()), IFF_JFIF_JPEG);
    l_int32 same = 0;
    pixEqual(ours.get(), leptonicas, &same);
    EXPECT_TRUE(same);
    pixDestroy(&leptonicas);
  }
}

// A JPEG whose scans do not each hold every component is held whole in memory as coefficients
// at full size, whatever the reduction: one that states a size above the limit is refused
// from its header, before a scan is read, however little it holds.
TEST(ImageDecoderTest, RefusesMultiScanJpegsLargerThanTheLimitBeforeReadingAScan) {
  const std::pair<const char*, std::string> cases[] = {
      {"a grey progressive JPEG stating 20000 × 20000",
       testing::progressiveJpegDeclaring(20000, 20000, false)},
      {"a colour progressive JPEG stating 46000 × 46000",
       testing::progressiveJpegDeclaring(46000, 46000, true)},
      {"a progressive JPEG stating 1 pixel more than the limit",
       testing::progressiveJpegDeclaring(8000, 5001, false)},
      {"a JPEG with a scan for each component stating 20000 × 20000",
       declaringSize(writeJpeg({.scanPerComponent = true}), 20000, 20000)},
  };
  static_assert(8000 * 5000 == kMaxImagePixels);
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    const std::string& bytes = file;  // a lambda cannot take a structured binding in clang 14
    int progress = 0;
    EXPECT_THAT([&] { detail::decodeJpeg(bytes, {}, [&] { ++progress; }); },
                throwsIngestionError("image too large"));
    EXPECT_EQ(progress, 0);
    EXPECT_THAT([&] { decodeImage(bytes); }, throwsIngestionError("image too large"));
  }
  // At the limit, the same lie is read: a stop asked at its first look stops it in its scans.
  std::stop_source stop;
  EXPECT_THROW(detail::decodeJpeg(testing::progressiveJpegDeclaring(8000, 5000, false), stop.get_token(),
                                  [&] { stop.request_stop(); }),
               ExtractionStopped);
}

// Each scan of a progressive JPEG goes over the whole image again.
TEST(ImageDecoderTest, RefusesAProgressiveJpegOfMoreScansThanEncodersWrite) {
  const PixImage decoded = decodeImage(testing::progressiveJpegWithScans(64, kMaxJpegScans));
  ASSERT_NE(decoded, nullptr);
  l_uint32 shade = 0;
  pixGetPixel(decoded.get(), 32, 32, &shade);
  EXPECT_NEAR(static_cast<int>(shade), 128, 2);
  int progress = 0;
  EXPECT_THAT(
      [&] { detail::decodeJpeg(testing::progressiveJpegWithScans(64, 600), {}, [&] { ++progress; }); },
      throwsIngestionError("image too complex"));
  // Refused at the first scan past the last one it may have: the decoder looks once as a scan
  // begins and once for each of its 8 rows of blocks.
  EXPECT_LE(progress, (kMaxJpegScans + 1) * (1 + 8));
}

TEST(ImageDecoderTest, RefusesImagesItCannotDecodeWithinTheLimits) {
  const std::string png = testing::patternImage(64, 32);
  const std::string jpeg = colourJpeg(48, 40);
  const std::string progressive = testing::progressiveJpegDeclaring(64, 64, /*colour=*/true);
  struct Case {
    const char* name;
    std::string bytes;
    const char* cause = nullptr;  // none: any
  };
  const Case cases[] = {
      {"no bytes", ""},
      {"no image", "Just some text"},
      {"a PNG cut short", png.substr(0, png.size() / 2)},
      {"a PNG stating 100000 × 100000 pixels", pngHeader(100000, 100000)},
      {"a PNG stating a side longer than the recognizer reads", pngHeader(40000, 10)},
      {"a PNG stating no pixels", pngHeader(0, 10)},
      {"the start of a JPEG and nothing else", "\xFF\xD8", "not a readable image"},
      {"a JPEG cut short in its header", jpeg.substr(0, 100), "not a readable image"},
      {"a JPEG stating no pixels", declaringSize(jpeg, 0, 40), "not a readable image"},
      {"a JPEG stating more pixels than JPEG allows", declaringSize(jpeg, 65535, 65535), "image too large"},
      {"a JPEG whose tables are damaged", jpeg.substr(0, 30) + std::string(jpeg.size() - 30, '\x55'),
       "not a readable image"},
      // Leptonica's reader refused these too: the recognizer is given no half image.
      {"a JPEG cut short in its pixels", jpeg.substr(0, jpeg.size() * 2 / 3), "not a readable image"},
      {"a progressive JPEG cut short in its scans", progressive.substr(0, progressive.size() * 2 / 3),
       "not a readable image"},
      {"a baseline JPEG stating 9000 × 5000, its pixels for 48 × 40", declaringSize(jpeg, 9000, 5000),
       "not a readable image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cause)
      EXPECT_THAT([&] { decodeImage(c.bytes); }, throwsIngestionError(c.cause));
    else
      EXPECT_THROW(decodeImage(c.bytes), IngestionError);
  }
}

TEST(ImageDecoderTest, StopsBeforeDecodingWhenAskedBefore) {
  std::stop_source stop;
  stop.request_stop();
  const std::pair<const char*, std::string> cases[] = {
      {"a PNG", testing::patternImage(64, 32)},
      {"a JPEG", testing::patternImage(64, 32, /*jpeg=*/true)},
      {"a progressive JPEG stating 46000 × 46000", testing::progressiveJpegDeclaring(46000, 46000, true)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(decodeImage(bytes, stop.get_token()), ExtractionStopped);
  }
}

// The stop is seen at the first look after it is asked: while the scans of a progressive JPEG
// are read, and between output lines.
TEST(ImageDecoderTest, StopsAJpegDecodeWhereItIsAsked) {
  const std::pair<const char*, std::string> jpegs[] = {
      {"a progressive JPEG", testing::progressiveJpegDeclaring(64, 64, /*colour=*/true)},
      {"a baseline JPEG", colourJpeg(48, 40)},
  };
  for (const auto& [name, bytes] : jpegs) {
    const int whole = progressCalls(bytes);
    for (const int askedAt : {1, whole / 2, whole}) {
      SCOPED_TRACE(std::string(name) + ", asked at look " + std::to_string(askedAt) + " of " +
                   std::to_string(whole));
      std::stop_source stop;
      int calls = 0;
      EXPECT_THROW(detail::decodeJpeg(bytes, stop.get_token(),
                                      [&] {
                                        if (++calls == askedAt) stop.request_stop();
                                      }),
                   ExtractionStopped);
      EXPECT_EQ(calls, askedAt);
    }
  }
}

}  // namespace
}  // namespace mindloom::extract
