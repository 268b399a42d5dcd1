#include "extract/detail/JpegDecoder.h"

#include <leptonica/allheaders.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>
// After <cstdio>: jpeglib.h uses FILE and size_t without declaring them.
#include <jerror.h>
#include <jpeglib.h>

#include "extract/ExtractionLimits.h"
#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"

namespace mindloom::extract::detail {
namespace {

enum class Outcome { Decoded, Unreadable, TooLarge, TooComplex, Stopped };

// One decode: libjpeg's state and what it made. libjpeg reports an error, and the progress
// monitor a stop, by calling back from inside its C code, which an exception must not cross:
// the callback records the outcome and jumps back to decodeInto, which returns it. The decoder
// is destroyed here, whatever happened.
struct Decode {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf exit{};
  Outcome outcome = Outcome::Decoded;
  const std::stop_token* stop = nullptr;
  const std::function<void()>* onProgress = nullptr;
  PixImage image;

  Decode() = default;
  Decode(const Decode&) = delete;
  Decode& operator=(const Decode&) = delete;
  ~Decode() { jpeg_destroy_decompress(&info); }
};

Decode& decodeOf(j_common_ptr info) { return *static_cast<Decode*>(info->client_data); }

[[noreturn]] void leave(Decode& decode, Outcome outcome) {
  decode.outcome = outcome;
  std::longjmp(decode.exit, 1);
}

// libjpeg's error_exit, which must not return.
void leaveOnError(j_common_ptr info) {
  const int code = info->err->msg_code;
  const bool tooLarge =
      code == JERR_IMAGE_TOO_BIG || code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE;
  leave(decodeOf(info), tooLarge ? Outcome::TooLarge : Outcome::Unreadable);
}

// libjpeg's progress monitor: called for each row of blocks a multi-scan image's scans are
// read into, and for each output line.
void leaveOnStop(j_common_ptr info) {
  Decode& decode = decodeOf(info);
  if (decode.info.input_scan_number > kMaxJpegScans) leave(decode, Outcome::TooComplex);
  if (*decode.onProgress) (*decode.onProgress)();
  if (decode.stop->stop_requested()) leave(decode, Outcome::Stopped);
}

// Messages go to standard error unless replaced; warnings are still counted.
void sayNothing(j_common_ptr) {}

// One output line into a line of the image, its pixels packed as Leptonica packs them.
void copyLine(const jpeg_decompress_struct& info, const JSAMPLE* samples, l_uint32* line) {
  const JDIMENSION width = info.output_width;
  switch (info.out_color_components) {
    case 1:
      for (JDIMENSION x = 0; x < width; ++x) SET_DATA_BYTE(line, x, samples[x]);
      return;
    case 3:
      for (JDIMENSION x = 0; x < width; ++x, samples += 3)
        line[x] = static_cast<l_uint32>(samples[0]) << L_RED_SHIFT |
                  static_cast<l_uint32>(samples[1]) << L_GREEN_SHIFT |
                  static_cast<l_uint32>(samples[2]) << L_BLUE_SHIFT;
      return;
    default:
      // Inks turned into light as Leptonica turns them, without a colour profile: each of
      // cyan, magenta and yellow takes its share of what black leaves. Adobe's files store
      // every ink inverted, and libjpeg gives the samples as stored.
      for (JDIMENSION x = 0; x < width; ++x, samples += 4) {
        const int black = samples[3];
        int light[3];
        for (int ink = 0; ink < 3; ++ink)
          light[ink] =
              info.saw_Adobe_marker ? black * samples[ink] / 255 : black * (255 - samples[ink]) / 255;
        line[x] = static_cast<l_uint32>(light[0]) << L_RED_SHIFT |
                  static_cast<l_uint32>(light[1]) << L_GREEN_SHIFT |
                  static_cast<l_uint32>(light[2]) << L_BLUE_SHIFT;
      }
  }
}

// Pixels per inch, from the density the file states when it gives a unit.
void setResolution(const jpeg_decompress_struct& info, Pix* image) {
  if (info.density_unit == 1) {
    pixSetResolution(image, info.X_density, info.Y_density);
  } else if (info.density_unit == 2) {
    pixSetResolution(image, static_cast<l_int32>(static_cast<l_float32>(info.X_density) * 2.54 + 0.5),
                     static_cast<l_int32>(static_cast<l_float32>(info.Y_density) * 2.54 + 0.5));
  }
}

// Holds no object with a destructor, and reads no local after the jump back: libjpeg's errors
// and the stop return through setjmp.
Outcome decodeInto(Decode& decode, std::string_view bytes) {
  jpeg_decompress_struct& info = decode.info;
  info.err = jpeg_std_error(&decode.errors);
  decode.errors.error_exit = leaveOnError;
  decode.errors.output_message = sayNothing;
  info.client_data = &decode;
  if (setjmp(decode.exit)) return decode.outcome;

  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = kMaxJpegDecoderBytes;
  decode.progress.progress_monitor = leaveOnStop;
  info.progress = &decode.progress;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);

  const auto width = static_cast<std::int64_t>(info.image_width);
  const auto height = static_cast<std::int64_t>(info.image_height);
  if (jpeg_has_multiple_scans(&info) && width * height > kMaxImagePixels) return Outcome::TooLarge;
  // libjpeg scales while it decodes, so a large photograph never exists at full size.
  info.scale_num = 1;
  for (info.scale_denom = 1;; info.scale_denom *= 2) {
    if (info.scale_denom > 8) return Outcome::TooLarge;
    jpeg_calc_output_dimensions(&info);
    if (withinImageLimits(info.output_width, info.output_height)) break;
  }
  const int components = info.out_color_components;
  const bool inks =
      components == 4 && (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK);
  if (components != 1 && components != 3 && !inks) return Outcome::Unreadable;

  JSAMPARRAY samples = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                 info.output_width * components, 1);
  jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    const JDIMENSION y = info.output_scanline;
    // As Leptonica's reader, whose images the recognizer was handed before: damaged data
    // (a warning so far, in the header, the scans or this line) refuses the image rather than
    // giving what could be read of it.
    if (jpeg_read_scanlines(&info, samples, 1) != 1 || info.err->num_warnings > 0) return Outcome::Unreadable;
    // Made once the first line is good, so that a file that states a size its data does not
    // fill is refused before the image's memory is taken.
    if (!decode.image) {
      decode.image.reset(pixCreate(static_cast<l_int32>(info.output_width),
                                   static_cast<l_int32>(info.output_height), components == 1 ? 8 : 32));
      if (!decode.image) return Outcome::TooLarge;
      pixSetInputFormat(decode.image.get(), IFF_JFIF_JPEG);
    }
    copyLine(info, samples[0],
             pixGetData(decode.image.get()) + static_cast<std::ptrdiff_t>(y) * pixGetWpl(decode.image.get()));
  }
  jpeg_finish_decompress(&info);
  setResolution(info, decode.image.get());
  return Outcome::Decoded;
}

}  // namespace

PixImage decodeJpeg(std::string_view bytes, const std::stop_token& stop,
                    const std::function<void()>& onProgress) {
  if (stop.stop_requested()) throw ExtractionStopped();
  Decode decode;
  decode.stop = &stop;
  decode.onProgress = &onProgress;
  switch (decodeInto(decode, bytes)) {
    case Outcome::Decoded:
      return std::move(decode.image);
    case Outcome::Stopped:
      throw ExtractionStopped();
    case Outcome::TooLarge:
      throw IngestionError::fileReadFailed("image too large");
    case Outcome::TooComplex:
      throw IngestionError::fileReadFailed("image too complex");
    case Outcome::Unreadable:
      break;
  }
  throw IngestionError::fileReadFailed("not a readable image");
}

}  // namespace mindloom::extract::detail
