#include "extract/OCRService.h"

#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <spdlog/spdlog.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "extract/ExtractionStopped.h"
#include "extract/detail/Leptonica.h"
#include "platform/base/Graphemes.h"
#include "platform/base/Logging.h"

namespace mindloom {
namespace {

// The resolution Tesseract is told when an image states none (or a nonsensical one): text on
// a screen or in a photograph is rarely far from it, and without one Tesseract assumes 70.
constexpr int kAssumedDpi = 300;

// Tesseract's LSTM runs each step on a team of four OpenMP threads. On this calling thread
// they are turned off: they spin more than they work (2.5 times the processor time for the
// same wall time on one page), and with pages recognised side by side they only contend. The
// runtime is the one Tesseract was linked with, found by name.
void keepRecognitionOnThisThread() {
  using SetMaxActiveLevels = void (*)(int);
  static const auto setMaxActiveLevels =
      reinterpret_cast<SetMaxActiveLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (setMaxActiveLevels != nullptr) setMaxActiveLevels(0);
}

int resolutionOf(const Pix& image) {
  const l_int32 dpi = pixGetXRes(const_cast<Pix*>(&image));
  return dpi >= 70 && dpi <= 2400 ? dpi : kAssumedDpi;
}

bool hasPixels(const Pix& image) {
  auto* pix = const_cast<Pix*>(&image);
  return pixGetWidth(pix) > 0 && pixGetHeight(pix) > 0 && pixGetData(pix) != nullptr;
}

// 8-bit grey without a colour map, always a new image: Leptonica's conversions hand back the
// caller's own image (with its reference count raised) when there is nothing to convert,
// which would race with another thread reading the same image.
extract::PixImage toGrey(const Pix& image) {
  auto* pix = const_cast<Pix*>(&image);
  const l_int32 depth = pixGetDepth(pix);
  if (depth == 32) {
    if (pixGetSpp(pix) == 4) {
      extract::PixImage onWhite(pixAlphaBlendUniform(pix, 0xffffff00));
      if (!onWhite) return nullptr;
      return extract::PixImage(pixConvertRGBToLuminance(onWhite.get()));
    }
    return extract::PixImage(pixConvertRGBToLuminance(pix));
  }
  if (depth == 8 && pixGetColormap(pix) == nullptr) return extract::PixImage(pixCopy(nullptr, pix));
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return nullptr;
  return extract::PixImage(pixConvertTo8(pix, 0));
}

std::string_view withoutTrailingSpace(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

}  // namespace

class OCRService::Engine {
 public:
  tesseract::TessBaseAPI api;
};

OCRService::OCRService() : OCRService(Options()) {}

OCRService::OCRService(Options options)
    : m_options(std::move(options)),
      m_maxInstances(m_options.maxInstances > 0
                         ? m_options.maxInstances
                         : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4)),
      m_logger(platform::makeLogger("ziz.mindloom.ocr", "service")) {
  extract::detail::quietLeptonica();
}

OCRService::~OCRService() = default;

extract::PixImage OCRService::prepareImage(const Pix& image) {
  if (!hasPixels(image)) return nullptr;
  extract::PixImage grey = toGrey(image);
  if (!grey) return nullptr;
  const l_int32 width = pixGetWidth(grey.get());
  const l_int32 height = pixGetHeight(grey.get());
  const l_int32 longer = std::max(width, height);
  if (longer >= kCanvasSide) return grey;

  const float scale = static_cast<float>(kCanvasSide) / static_cast<float>(longer);
  extract::PixImage scaled(pixScale(grey.get(), scale, scale));
  if (!scaled) return nullptr;
  const l_int32 scaledWidth = std::min<l_int32>(pixGetWidth(scaled.get()), kCanvasSide);
  const l_int32 scaledHeight = std::min<l_int32>(pixGetHeight(scaled.get()), kCanvasSide);
  extract::PixImage canvas(pixCreate(kCanvasSide, kCanvasSide, 8));
  if (!canvas) return nullptr;
  pixSetAll(canvas.get());  // all bits set: white at 8 bits
  pixRasterop(canvas.get(), (kCanvasSide - scaledWidth) / 2, (kCanvasSide - scaledHeight) / 2, scaledWidth,
              scaledHeight, PIX_SRC, scaled.get(), 0, 0);
  pixCopyResolution(canvas.get(), scaled.get());
  return canvas;
}

std::unique_ptr<OCRService::Engine> OCRService::acquireEngine() {
  std::unique_lock lock(m_mutex);
  m_engineReleased.wait(lock, [this] { return !m_idleEngines.empty() || m_engineCount < m_maxInstances; });
  if (!m_idleEngines.empty()) {
    std::unique_ptr<Engine> engine = std::move(m_idleEngines.back());
    m_idleEngines.pop_back();
    return engine;
  }
  ++m_engineCount;
  lock.unlock();

  auto engine = std::make_unique<Engine>();
  // Tesseract's diagnostics ("Empty page!!") go to a global file; they say nothing a caller
  // acts on. Set once, before any instance of any service recognises.
  static std::once_flag quiet;
  std::call_once(quiet, [&] { engine->api.SetVariable("debug_file", "/dev/null"); });
  const std::string dataFolder = m_options.dataFolder.string();
  if (engine->api.Init(dataFolder.empty() ? nullptr : dataFolder.c_str(), m_options.language.c_str(),
                       tesseract::OEM_DEFAULT) != 0) {
    lock.lock();
    --m_engineCount;
    m_engineReleased.notify_one();
    throw OCRError::extractionFailed("the language data \"" + m_options.language + "\" could not be loaded");
  }
  engine->api.SetPageSegMode(tesseract::PSM_AUTO);
  return engine;
}

void OCRService::releaseEngine(std::unique_ptr<Engine> engine) {
  engine->api.Clear();
  std::lock_guard lock(m_mutex);
  m_idleEngines.push_back(std::move(engine));
  m_engineReleased.notify_one();
}

std::string OCRService::extractText(const Pix& image, const std::stop_token& stop) {
  if (stop.stop_requested()) throw ExtractionStopped();
  m_logger->info("Starting OCR text extraction");
  const extract::PixImage prepared = prepareImage(image);
  if (!prepared) {
    m_logger->error("Failed to get CGImage from platform image");
    throw OCRError::imageProcessingFailed();
  }
  // Preparing the image and waiting for an engine take a while on a large page; Tesseract's
  // own looks at the stop begin only once it recognises words.
  if (stop.stop_requested()) throw ExtractionStopped();

  std::unique_ptr<Engine> engine = acquireEngine();
  struct Lease {
    OCRService& service;
    std::unique_ptr<Engine>& engine;
    ~Lease() { service.releaseEngine(std::move(engine)); }
  } lease{*this, engine};
  if (stop.stop_requested()) throw ExtractionStopped();

  keepRecognitionOnThisThread();
  tesseract::TessBaseAPI& api = engine->api;
  api.SetImage(prepared.get());
  api.SetSourceResolution(resolutionOf(*prepared));
  // Tesseract asks its monitor whether to cancel as it goes from word to word.
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = [](void* token, int) {
    return static_cast<const std::stop_token*>(token)->stop_requested();
  };
  monitor.cancel_this = const_cast<std::stop_token*>(&stop);
  const int recognized = api.Recognize(&monitor);
  if (stop.stop_requested()) throw ExtractionStopped();
  if (recognized != 0) throw OCRError::extractionFailed("Tesseract could not read the image");

  std::string text;
  std::unique_ptr<tesseract::ResultIterator> lines(api.GetIterator());
  if (lines) {
    do {
      const std::unique_ptr<char[]> line(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!line) continue;
      const std::string_view trimmed = withoutTrailingSpace(line.get());
      if (trimmed.empty()) continue;
      if (!text.empty()) text += '\n';
      text += trimmed;
    } while (lines->Next(tesseract::RIL_TEXTLINE));
  }
  m_logger->info("OCR completed, extracted {} characters", platform::characterCount(text));
  return text;
}

}  // namespace mindloom
