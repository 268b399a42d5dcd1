#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "extract/OCRError.h"
#include "extract/PixImage.h"

namespace spdlog {
class logger;
}

namespace mindloom {

// Recognises printed text in an image with Tesseract 5 and its English model ("eng").
//
// Thread-safe, and stateless between calls apart from its Tesseract instances: several
// recognitions may run at once, each on an instance of its own. Loading an instance takes a
// tenth of a second, so instances are made when first needed, up to `maxInstances`, and kept
// for later calls; a call that finds all of them busy waits for one. Recognition runs on the
// calling thread alone: Tesseract's own OpenMP threads are turned off there, since they only
// spin against each other when pages are recognised side by side.
class OCRService {
 public:
  // The longer side a small image is enlarged to, on a white canvas of that size.
  static constexpr int kCanvasSide = 512;

  struct Options {
    // Where Tesseract's language data is; empty for the folder Tesseract was built with
    // (or TESSDATA_PREFIX).
    std::filesystem::path dataFolder;
    std::string language = "eng";
    // Zero for min(4, the number of processor threads).
    int maxInstances = 0;
  };

  OCRService();
  explicit OCRService(Options options);
  ~OCRService();
  OCRService(const OCRService&) = delete;
  OCRService& operator=(const OCRService&) = delete;

  // How many recognitions may run at once.
  int concurrency() const { return m_maxInstances; }

  // The recognised text: the lines Tesseract finds, in its reading order, each without its
  // trailing spaces, empty lines left out, joined by "\n". Empty when nothing is recognised.
  // The image is prepared first (prepareImage). Logs "Starting OCR text extraction" and
  // "OCR completed, extracted <n> characters". Throws OCRError: ImageProcessingFailed when
  // the image has no usable bitmap (logged "Failed to get CGImage from platform image"),
  // ExtractionFailed when Tesseract cannot be loaded or fails on the image. Throws
  // ExtractionStopped when `stop` is asked to stop before or during recognition: Tesseract
  // looks at it between words.
  std::string extractText(const Pix& image, const std::stop_token& stop = {});

  // The image as the recognizer reads it: 8-bit grey, a transparent part shown on white.
  // An image whose longer side is below kCanvasSide is enlarged by kCanvasSide / longer side
  // and centred on a white kCanvasSide square; a larger one keeps its size, since Tesseract
  // reads text best at about 300 dpi and shrinking a scanned page turns its text into noise.
  // None when the image has no usable bitmap (no pixels, or a depth Leptonica cannot convert).
  static extract::PixImage prepareImage(const Pix& image);

 private:
  class Engine;
  std::unique_ptr<Engine> acquireEngine();
  void releaseEngine(std::unique_ptr<Engine> engine);

  const Options m_options;
  const int m_maxInstances;
  const std::shared_ptr<spdlog::logger> m_logger;
  std::mutex m_mutex;
  std::condition_variable m_engineReleased;
  // Guarded by m_mutex:
  std::vector<std::unique_ptr<Engine>> m_idleEngines;
  int m_engineCount = 0;
};

}  // namespace mindloom
