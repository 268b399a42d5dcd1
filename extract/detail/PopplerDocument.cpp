/*
 * Wraps a poppler document loaded from a path or from bytes it keeps, and serves per-page text,
 * the whole text layer, gray renders for character recognition and a test for marks outside a
 * page's words. load refuses empty, unparsable, password-protected and pageless files by throwing
 * IngestionError; openBytes instead returns null for unusable bytes. The page methods give none,
 * null or false for an index out of range or a page that cannot be measured or drawn, rather than
 * throwing. poppler's error messages go to the debug log, set up once on the first load or open.
 */
#include "extract/detail/PopplerDocument.h"

#include <leptonica/allheaders.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "extract/ExtractionLimits.h"
#include "extract/IngestionError.h"
#include "extract/detail/FileBytes.h"
#include "platform/base/Logging.h"

namespace mindloom::extract::detail {
namespace {

// poppler reports each syntax error of a damaged file on standard error; they are the file's
// content, so they go to the service's log at debug level.
void routePopplerMessages() {
  // call_once installs poppler's error function a single time across threads.
  static std::once_flag once;
  std::call_once(once, [] {
    static const std::shared_ptr<spdlog::logger> logger =
        platform::makeLogger("ziz.mindloom.ingestion", "service");
    poppler::set_debug_error_function(
        [](const std::string& message, void*) { logger->debug("poppler: {}", message); }, nullptr);
  });
}

// An index out of range yields null, so each page method can refuse it by testing the pointer.
std::unique_ptr<poppler::page> pageAt(const poppler::document& document, int index) {
  if (index < 0 || index >= document.pages()) return nullptr;
  return std::unique_ptr<poppler::page>(document.create_page(index));
}

}  // namespace

// The scale starts at kRecognitionDpi/72 and is lowered so the longer side fits kMaxRenderSide and
// the area fits kMaxRenderPixels; the smallest of the three wins. If kRecognitionDpi were 300 and
// neither cap applied, a 612 by 792 point page gets scale 4.1667 and 2550 by 3300 pixels. Zero,
// negative or non-finite sides give none.
std::optional<RenderSize> recognitionRenderSize(double widthPoints, double heightPoints) {
  if (!std::isfinite(widthPoints) || !std::isfinite(heightPoints) || widthPoints <= 0 || heightPoints <= 0)
    return std::nullopt;
  double scale = kRecognitionDpi / 72.0;
  scale = std::min(scale, kMaxRenderSide / std::max(widthPoints, heightPoints));
  scale = std::min(scale, std::sqrt(static_cast<double>(kMaxRenderPixels) / (widthPoints * heightPoints)));
  // Whole pixels as poppler's renderer makes them: rounded, and at least one.
  const auto pixels = [scale](double points) { return std::max(1, static_cast<int>(points * scale + 0.5)); };
  return RenderSize{scale, pixels(widthPoints), pixels(heightPoints)};
}

std::unique_ptr<PopplerDocument> PopplerDocument::load(const std::filesystem::path& file) {
  routePopplerMessages();
  // An empty file is reported as a read failure before poppler is asked to parse it.
  if (RegularFile(file).size() == 0) throw IngestionError::fileReadFailed("empty file");
  std::unique_ptr<PopplerDocument> document(new PopplerDocument(file));
  // Null means poppler could not parse the file; the lock and page-count checks need a parsed
  // document.
  if (!document->m_document) throw IngestionError::extractionFailed("damaged or incomplete PDF");
  if (document->m_document->is_locked()) throw IngestionError::extractionFailed("password-protected PDF");
  if (document->pageCount() <= 0) throw IngestionError::extractionFailed("damaged or incomplete PDF");
  return document;
}

std::unique_ptr<PopplerDocument> PopplerDocument::openBytes(std::string bytes) {
  routePopplerMessages();
  // poppler takes the data's length as an int, so larger inputs are refused along with empty ones.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  std::unique_ptr<PopplerDocument> document(new PopplerDocument(std::move(bytes)));
  // Unreadable bytes give null here, where load would throw.
  return document->isReadable() ? std::move(document) : nullptr;
}

PopplerDocument::PopplerDocument(const std::filesystem::path& file)
    : m_document(poppler::document::load_from_file(file.string())) {}

// The document reads from m_bytes, so the bytes are kept in this object for as long as the
// document.
PopplerDocument::PopplerDocument(std::string bytes)
    : m_bytes(std::move(bytes)),
      m_document(poppler::document::load_from_raw_data(m_bytes.data(), static_cast<int>(m_bytes.size()))) {}

bool PopplerDocument::isReadable() const { return m_document && !m_document->is_locked(); }

PopplerDocument::~PopplerDocument() = default;

// Relies on m_document being set; load and openBytes return only documents that pass that test.
int PopplerDocument::pageCount() const { return m_document->pages(); }

std::optional<std::string> PopplerDocument::pageText(int index) const {
  const std::unique_ptr<poppler::page> page = pageAt(*m_document, index);
  if (!page) return std::nullopt;
  const poppler::byte_array utf8 =
      page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text(utf8.begin(), utf8.end());
  // poppler ends a page with a form feed after the line ends of its last block.
  while (!text.empty() && (text.back() == '\f' || text.back() == '\n')) text.pop_back();
  // A page whose text was only form feeds and line ends gives none.
  if (text.empty()) return std::nullopt;
  return text;
}

// Pages without text add nothing, not even a blank line; every other page's text ends with one
// "\n".
std::string PopplerDocument::textLayer() const {
  std::string text;
  const int pages = pageCount();
  for (int index = 0; index < pages; ++index) {
    if (std::optional<std::string> pageText = this->pageText(index)) {
      text += *pageText;
      text += '\n';
    }
  }
  return text;
}

PixImage PopplerDocument::renderForRecognition(int index) const {
  const std::unique_ptr<poppler::page> page = pageAt(*m_document, index);
  if (!page) return nullptr;
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  const bool turned =
      page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape;
  const std::optional<RenderSize> size = turned ? recognitionRenderSize(box.height(), box.width())
                                                : recognitionRenderSize(box.width(), box.height());
  if (!size) return nullptr;

  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  const double dpi = size->scale * 72.0;
  // Only the scale is used; the image's real size comes back from the renderer and is read from
  // the result.
  const poppler::image rendered = renderer.render_page(page.get(), dpi, dpi);
  const int width = rendered.width();
  const int height = rendered.height();
  if (!rendered.is_valid() || rendered.format() != poppler::image::format_gray8 || width <= 0 || height <= 0)
    return nullptr;

  // Rows are copied one by one because Leptonica pads each row to whole 32-bit words, while
  // poppler's row length can differ.
  PixImage image(pixCreate(width, height, 8));
  if (!image) return nullptr;
  const char* source = rendered.const_data();
  const int sourceStride = rendered.bytes_per_row();
  l_uint32* target = pixGetData(image.get());
  const l_int32 targetWords = pixGetWpl(image.get());
  for (int row = 0; row < height; ++row)
    std::memcpy(target + static_cast<std::ptrdiff_t>(row) * targetWords,
                source + static_cast<std::ptrdiff_t>(row) * sourceStride, static_cast<std::size_t>(width));
  // Leptonica keeps 8-bit pixels in 32-bit words, most significant byte first.
  pixEndianByteSwap(image.get());
  // Records the resolution the page was drawn at, for example 300 for a scale of 4.1667.
  const auto resolution = static_cast<l_int32>(std::lround(dpi));
  pixSetResolution(image.get(), resolution, resolution);
  return image;
}

bool PopplerDocument::showsMoreThanItsText(int index) const {
  // A word's box is widened by this much on each side, for the antialiased edges of its glyphs
  // and for glyphs that reach past the box (italics, accents).
  constexpr double kWordMarginPoints = 2;
  // Fewer dark pixels than this are specks (a scanner's dust, the end of a rule), not content.
  constexpr l_int32 kMinDarkPixels = 16;
  // Gray values from 0 to 255 below this count as dark.
  constexpr l_int32 kDarkBelow = 160;

  const std::unique_ptr<poppler::page> page = pageAt(*m_document, index);
  if (!page) return false;
  const poppler::rectf pageBox = page->page_rect(poppler::crop_box);
  if (!std::isfinite(pageBox.width()) || !std::isfinite(pageBox.height()) || pageBox.width() <= 0 ||
      pageBox.height() <= 0)
    return false;
  // A point a pixel, unless the page is larger than a recognition render may be.
  const double scale =
      std::min({1.0, kMaxRenderSide / std::max(pageBox.width(), pageBox.height()),
                std::sqrt(static_cast<double>(kMaxRenderPixels) / (pageBox.width() * pageBox.height()))});
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  // Drawn without the antialiasing hints of a recognition render, at the scale above.
  const poppler::image rendered = renderer.render_page(page.get(), 72 * scale, 72 * scale);
  const int width = rendered.width();
  const int height = rendered.height();
  if (!rendered.is_valid() || rendered.format() != poppler::image::format_gray8 || width <= 0 || height <= 0)
    return false;

  // Words' boxes are in points, top-down, on the page as shown, as the rendered pixels are.
  const auto pixel = [scale](double points, int limit) {
    const double at = points * scale;
    return std::isfinite(at) ? static_cast<int>(std::clamp(at, 0.0, static_cast<double>(limit))) : 0;
  };
  // One flag per rendered pixel, set where some word's widened box covers it.
  std::vector<std::uint8_t> isWord(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  for (const poppler::text_box& word : page->text_list()) {
    const poppler::rectf box = word.bbox();
    // The widened box is rounded outward in points before scaling: a left edge at 10.3 becomes
    // floor(8.3) = 8, pixel 8 at scale 1.
    const int left = pixel(std::floor(box.left() - kWordMarginPoints), width);
    const int right = pixel(std::ceil(box.right() + kWordMarginPoints), width);
    const int top = pixel(std::floor(box.top() - kWordMarginPoints), height);
    const int bottom = pixel(std::ceil(box.bottom() + kWordMarginPoints), height);
    // Clamping keeps every fill inside its row; an empty or inverted box marks nothing.
    for (int row = top; row < bottom; ++row)
      std::fill_n(isWord.begin() + static_cast<std::ptrdiff_t>(row) * width + left, std::max(0, right - left),
                  1);
  }
  l_int32 dark = 0;
  const char* data = rendered.const_data();
  const int stride = rendered.bytes_per_row();
  // Dark pixels need not touch; the scan stops at the sixteenth one found outside every word box.
  for (int row = 0; row < height; ++row) {
    const auto* pixels =
        reinterpret_cast<const std::uint8_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
    for (int column = 0; column < width; ++column)
      if (pixels[column] < kDarkBelow && !isWord[static_cast<std::size_t>(row) * width + column] &&
          ++dark >= kMinDarkPixels)
        return true;
  }
  // Fewer than kMinDarkPixels dark pixels outside the words: the page shows only its text.
  return false;
}

}  // namespace mindloom::extract::detail
