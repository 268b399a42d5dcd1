// An image file may be damaged or hostile: it decodes within the pixel caps or is refused, and
// what decodes can be prepared for recognition. Recognition itself is Tesseract's and is not
// run here.

#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ingest/ExtractionLimits.h"
#include "ingest/ImageDecoder.h"
#include "ingest/IngestionError.h"
#include "ingest/OCRService.h"

using namespace mindloom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ingest::PixImage image;
  try {
    image = ingest::decodeImage(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const IngestionError&) {
    return 0;
  }
  const std::int64_t width = pixGetWidth(image.get()), height = pixGetHeight(image.get());
  if (width > ingest::kMaxImageSide || height > ingest::kMaxImageSide ||
      width * height > ingest::kMaxImagePixels)
    std::abort();
  OCRService::prepareImage(*image);
  return 0;
}
