#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "extract/PixImage.h"

namespace poppler {
class document;
}

namespace mindloom::extract::detail {

// The pixel size a page is rendered at for recognition: kRecognitionDpi, reduced where that
// would exceed kMaxRenderPixels or kMaxRenderSide. `scale` is pixels per point.
struct RenderSize {
  double scale = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const RenderSize&, const RenderSize&) = default;
};

// The render size of a page of `widthPoints` × `heightPoints` as shown. None for a page
// without area, or with a side that is not a finite number.
std::optional<RenderSize> recognitionRenderSize(double widthPoints, double heightPoints);

// One PDF document opened with poppler in this process: its text layer and its pages rendered
// for recognition. Nothing here bounds the time or the memory poppler takes over a hostile
// file, nor can a read be stopped half-way; the import reads PDFs through PdfDocument, which
// runs this in a process of its own. Not thread-safe: poppler shares a document's caches
// between its pages, so one thread uses a document at a time. Different documents may be used
// on different threads.
class PopplerDocument {
 public:
  // Throws IngestionError: FileReadFailed when the file cannot be read (its cause as the file
  // system gives it) or is empty ("empty file"); ExtractionFailed when it is locked by a password
  // ("password-protected PDF"), or poppler finds no document or no page in it ("damaged or
  // incomplete PDF").
  static std::unique_ptr<PopplerDocument> load(const std::filesystem::path& file);
  // None when the bytes are no PDF, or one locked by a password.
  static std::unique_ptr<PopplerDocument> openBytes(std::string bytes);

  ~PopplerDocument();
  PopplerDocument(const PopplerDocument&) = delete;
  PopplerDocument& operator=(const PopplerDocument&) = delete;

  int pageCount() const;

  // The page's text in reading order (as pdftotext gives it), without the line ends and form
  // feed that close it. None for a page that is missing or holds no text.
  std::optional<std::string> pageText(int index) const;

  // Every page's text followed by "\n", in page order; pages without text are skipped.
  std::string textLayer() const;

  // The page as shown (its crop box, turned by its rotation) in 8-bit grey at its
  // recognitionRenderSize, with that resolution stored in the image. The size is checked
  // before poppler allocates anything. None for a missing page, a page without area, or one
  // poppler cannot draw.
  PixImage renderForRecognition(int index) const;

  // Whether the page as shown holds more than the words of its text layer: an image or a
  // drawing, found as dark pixels outside the words' boxes on the page drawn at 72 dpi. False
  // for a missing page and one poppler cannot draw.
  bool showsMoreThanItsText(int index) const;

 private:
  explicit PopplerDocument(const std::filesystem::path& file);
  explicit PopplerDocument(std::string bytes);
  bool isReadable() const;

  // The bytes a document opened from memory reads; poppler does not copy them.
  const std::string m_bytes;
  const std::unique_ptr<poppler::document> m_document;
};

}  // namespace mindloom::extract::detail
