#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "extract/PixImage.h"

namespace mindloom::extract::detail {

// Decodes a JPEG file's bytes with libjpeg into the image Leptonica's own JPEG reader makes:
// 8-bit grey for a grey JPEG, 32-bit RGB for a colour one (CMYK and YCCK turned into RGB as
// Leptonica does), the resolution the file states.
//
// The frame header is read before anything else is allocated. An image whose scans each hold
// every component (a baseline photograph) is decoded at the smallest of libjpeg's reductions
// (1/2, 1/4, 1/8) that brings it within kMaxImagePixels and kMaxImageSide. A progressive
// JPEG, or one whose components come in separate scans, keeps the whole image's coefficients
// in memory at full size whatever the reduction, so it is refused when its full size is above
// kMaxImagePixels; libjpeg's own memory is capped at kMaxJpegDecoderBytes besides, and one of
// more than kMaxJpegScans scans is refused at the first scan past them. As with
// Leptonica's reader, damaged data (any warning of libjpeg's before the last line) refuses the
// image, and the image's memory is taken only once its first line has decoded: a file whose
// data ends before the pixels it states is refused before that memory is taken.
//
// The stop is looked at as each row of blocks of a multi-scan image is read and before each
// output line; `onProgress`, when given, is called just before each look (tests ask for a stop
// there). Thread-safe. Throws IngestionError (FileReadFailed: "image too large", "image too
// complex", "not a readable image") and ExtractionStopped.
PixImage decodeJpeg(std::string_view bytes, const std::stop_token& stop,
                    const std::function<void()>& onProgress = {});

}  // namespace mindloom::extract::detail
