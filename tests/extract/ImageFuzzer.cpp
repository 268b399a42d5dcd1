// An image file may be damaged or hostile: it decodes within the pixel caps or is refused, and
// what decodes can be prepared for recognition. Recognition itself is Tesseract's and is not
// run here.

#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extract/ExtractionLimits.h"
#include "extract/ImageDecoder.h"
#include "extract/IngestionError.h"
#include "extract/OCRService.h"

using namespace mindloom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  extract::PixImage image;
  try {
    image = extract::decodeImage(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const IngestionError&) {
    return 0;
  }
  const std::int64_t width = pixGetWidth(image.get()), height = pixGetHeight(image.get());
  if (width > extract::kMaxImageSide || height > extract::kMaxImageSide ||
      width * height > extract::kMaxImagePixels)
    std::abort();
  OCRService::prepareImage(*image);
  return 0;
}
