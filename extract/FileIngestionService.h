#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"

namespace spdlog {
class logger;
}

namespace mindloom {

class OCRService;
namespace extract {
class PdfDocument;
}

// Turns one imported file into plain text, choosing a reader by the file's extension.
//
// An actor: thread-safe, and its public operations block and run one at a time. The import
// calls it on a worker thread; the main thread never calls it directly. The readers behind it
// keep no state, and the pages of a scanned PDF are recognised on several of the text
// recognizer's instances at once, joined in page order.
//
// Nothing is logged on failure: the import logs each file that fails and goes on.
class FileIngestionService {
 public:
  using IngestionError = mindloom::IngestionError;

  static constexpr std::array<std::string_view, 16> textExtensions = {
      "txt", "md",  "swift", "py",   "json", "js", "html", "css",
      "c",   "cpp", "h",     "java", "kt",   "rs", "go",   "csv"};
  static constexpr std::array<std::string_view, 2> richTextExtensions = {"rtf", "odt"};
  static constexpr std::array<std::string_view, 3> imageExtensions = {"png", "jpg", "jpeg"};
  static constexpr std::array<std::string_view, 1> pdfExtensions = {"pdf"};
  static constexpr std::array<std::string_view, 2> pptExtensions = {"ppt", "pptx"};
  static constexpr std::array<std::string_view, 2> docExtensions = {"doc", "docx"};
  // A PDF whose text layer has fewer characters than this is recognised from its pages.
  static constexpr std::size_t pdfTextLengthThreshold = 100;
  // In a PDF with a longer text layer, a page whose own text has fewer characters than this,
  // and that shows an image or drawing besides, is recognised: a scanned page among text pages.
  static constexpr std::size_t pdfPageTextLengthThreshold = 32;

  // `ocr` recognises images and scanned pages; it must outlive the service.
  explicit FileIngestionService(OCRService& ocr);
  FileIngestionService(const FileIngestionService&) = delete;
  FileIngestionService& operator=(const FileIngestionService&) = delete;

  // Every reader below but extractPDFTextLayer gives text with at least one character other
  // than white space, or throws. Its IngestionError carries a cause() that tells the user why, such as
  // "permission denied", "file not found", "empty file", "not a text file", "damaged or incomplete document",
  // "document too large", "document too complex" (a document asking for more than extract/ExtractionLimits.h
  // allows, or a PDF page that takes its reader longer than a real one ever does), "password-protected PDF",
  // "image too large", and "no text found" (ExtractionFailed) for a file that reads without error and holds
  // no text. Each takes a stop token and throws ExtractionStopped when it is asked to stop: between blocks of
  // a file being read or decoded, of a document's markup or text, at once while a PDF's page is read or drawn
  // (extract/PdfDocument.h), between the pages of a PDF being recognised, and during the recognition of an
  // image.

  // The file's text from the reader its lower-cased extension picks, the lists tried in this
  // order: text, rich text, PDF, PowerPoint, Word, image; any other extension, and none, is
  // read as plain text. The text is passed on as the reader gives it, neither trimmed nor
  // normalised. Throws what the reader throws.
  std::string extractText(const std::filesystem::path& file, std::stop_token stop = {});

  // The document readers: the three are one operation, which finds the document's kind from its
  // content (extract/DocumentReader.h). Throw IngestionError.
  std::string extractRichText(const std::filesystem::path& file, std::stop_token stop = {});
  std::string extractDocumentText(const std::filesystem::path& file, std::stop_token stop = {});
  std::string extractPresentationText(const std::filesystem::path& file, std::stop_token stop = {});

  // The recognised text of an image file. Throws IngestionError (FileReadFailed) when the file
  // cannot be read or decoded (extract/ImageDecoder.h), and OCRError from recognition.
  std::string extractImageText(const std::filesystem::path& file, std::stop_token stop = {});

  // The PDF's text layer when it has at least pdfTextLengthThreshold characters, with each page
  // whose own text has fewer than pdfPageTextLengthThreshold and that shows more than its text
  // (PdfDocument::showsMoreThanItsText) recognised; such a page's recognised text stands in
  // place of its text layer unless it is empty. Otherwise logs "PDF text length (<n>) below
  // threshold (100), attempting OCR" at debug level and recognises every page that can be
  // drawn: the text of each page followed by "\n", in page order; when no page yields any text,
  // the text layer is taken after all. Pages are rendered at 300 dpi (extract/PdfDocument.h).
  // Throws IngestionError when the file cannot be opened as a PDF (PdfDocument::load), and
  // OCRError when a page's recognition fails.
  std::string extractPDFText(const std::filesystem::path& file, std::stop_token stop = {});

  // The decoded text of a plain-text file (extract/PlainTextDecoder.h). Throws IngestionError
  // (FileReadFailed) when the file cannot be read, is empty, or is no text; a file refused as
  // binary from its first block (extract::isBinary) is not read further.
  std::string readPlainText(const std::filesystem::path& file, std::stop_token stop = {});

  // Every page's text followed by "\n", pages without text skipped; empty when the file
  // cannot be opened as a PDF, and the pages before it when one cannot be read. Throws nothing
  // but ExtractionStopped.
  std::string extractPDFTextLayer(const std::filesystem::path& file, std::stop_token stop = {});

 private:
  std::string textOf(const std::filesystem::path& file, const std::stop_token& stop);
  std::string decodePlainTextFile(const std::filesystem::path& file, const std::stop_token& stop);
  std::string imageText(const std::filesystem::path& file, const std::stop_token& stop);
  std::string pdfText(const std::filesystem::path& file, const std::stop_token& stop);
  // The recognised text of each of the pages, in their order; none for a page that cannot be
  // drawn.
  std::vector<std::optional<std::string>> recognizedPages(const extract::PdfDocument& document,
                                                          const std::vector<int>& pages,
                                                          const std::stop_token& stop);

  OCRService& m_ocr;
  const std::shared_ptr<spdlog::logger> m_logger;
  // Held for the whole of each public operation.
  std::mutex m_mutex;
};

}  // namespace mindloom
