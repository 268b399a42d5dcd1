#pragma once

#include <string_view>

#include "extract/PixImage.h"

namespace mindloom::extract {

// Decodes an image file's bytes (PNG, JPEG, and the other formats Leptonica reads). The size
// the file states is checked before any pixel memory is allocated: a JPEG above
// kMaxImagePixels or kMaxImageSide is decoded at the smallest of its built-in reductions
// (1/2, 1/4, 1/8) that fits; any other image above them is refused.
// Thread-safe. Throws IngestionError (FileReadFailed) when the bytes are no image it can
// decode within the limits.
PixImage decodeImage(std::string_view bytes);

}  // namespace mindloom::extract
