#include "extract/ImageDecoder.h"

#include <leptonica/allheaders.h>

#include <cstdint>

#include "extract/ExtractionLimits.h"
#include "extract/IngestionError.h"
#include "extract/detail/Leptonica.h"

namespace mindloom::extract {
namespace {

bool fits(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

}  // namespace

PixImage decodeImage(std::string_view bytes) {
  detail::quietLeptonica();
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  l_int32 format = 0, width = 0, height = 0, bitsPerSample = 0, samplesPerPixel = 0, colormapped = 0;
  if (bytes.empty() || pixReadHeaderMem(data, bytes.size(), &format, &width, &height, &bitsPerSample,
                                        &samplesPerPixel, &colormapped) != 0)
    throw IngestionError::fileReadFailed("not a readable image");

  PixImage image;
  if (format == IFF_JFIF_JPEG) {
    // libjpeg scales while it decodes, so a large photograph never exists at full size.
    l_int32 reduction = 1;
    while (reduction < 8 && !fits((width + reduction - 1) / reduction, (height + reduction - 1) / reduction))
      reduction *= 2;
    if (!fits((width + reduction - 1) / reduction, (height + reduction - 1) / reduction))
      throw IngestionError::fileReadFailed("image too large");
    l_int32 warnings = 0;
    image.reset(pixReadMemJpeg(data, bytes.size(), 0, reduction, &warnings, 0));
  } else {
    if (!fits(width, height)) throw IngestionError::fileReadFailed("image too large");
    image.reset(pixReadMem(data, bytes.size()));
  }
  // A decoder may meet a size other than the one its header stated (a later frame, a
  // damaged file): what it made is checked again.
  if (!image || !fits(pixGetWidth(image.get()), pixGetHeight(image.get())))
    throw IngestionError::fileReadFailed("not a readable image");
  return image;
}

}  // namespace mindloom::extract
