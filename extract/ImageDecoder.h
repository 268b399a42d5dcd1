#pragma once

#include <stop_token>
#include <string_view>

#include "extract/PixImage.h"

namespace mindloom::extract {

// Decodes an image file's bytes (PNG, JPEG, and the other formats Leptonica reads). The size
// the file states is checked before any pixel memory is allocated: a JPEG above
// kMaxImagePixels or kMaxImageSide is decoded at the smallest of its built-in reductions
// (1/2, 1/4, 1/8) that fits, unless it is progressive, which no reduction makes smaller to
// decode (extract/detail/JpegDecoder.h); any other image above them is refused.
// Thread-safe. Throws IngestionError (FileReadFailed: "image too large", or "not a readable
// image") when the bytes are no image it can decode within the limits, and ExtractionStopped
// when `stop` is asked before the decode or while a JPEG is decoded.
PixImage decodeImage(std::string_view bytes, std::stop_token stop = {});

}  // namespace mindloom::extract
