#include "extract/ImageDecoder.h"

#include <leptonica/allheaders.h>

#include "extract/ExtractionLimits.h"
#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"
#include "extract/detail/JpegDecoder.h"
#include "extract/detail/Leptonica.h"

namespace mindloom::extract {
namespace {

// The start-of-image marker, by which Leptonica tells a JPEG too.
bool isJpeg(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xD8'; }

}  // namespace

PixImage decodeImage(std::string_view bytes, std::stop_token stop) {
  if (stop.stop_requested()) throw ExtractionStopped();
  if (isJpeg(bytes)) return detail::decodeJpeg(bytes, stop);

  detail::quietLeptonica();
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  l_int32 format = 0, width = 0, height = 0, bitsPerSample = 0, samplesPerPixel = 0, colormapped = 0;
  if (bytes.empty() || pixReadHeaderMem(data, bytes.size(), &format, &width, &height, &bitsPerSample,
                                        &samplesPerPixel, &colormapped) != 0)
    throw IngestionError::fileReadFailed("not a readable image");
  if (!withinImageLimits(width, height)) throw IngestionError::fileReadFailed("image too large");
  PixImage image(pixReadMem(data, bytes.size()));
  // A decoder may meet a size other than the one its header stated (a later frame, a
  // damaged file): what it made is checked again.
  if (!image || !withinImageLimits(pixGetWidth(image.get()), pixGetHeight(image.get())))
    throw IngestionError::fileReadFailed("not a readable image");
  return image;
}

}  // namespace mindloom::extract
