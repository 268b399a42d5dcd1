#include "extract/FileIngestionService.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <deque>
#include <future>

#include "extract/DocumentReader.h"
#include "extract/ExtractionLimits.h"
#include "extract/ImageDecoder.h"
#include "extract/OCRService.h"
#include "extract/PdfDocument.h"
#include "extract/PlainTextDecoder.h"
#include "extract/detail/FileBytes.h"
#include "platform/base/Graphemes.h"
#include "platform/base/Logging.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;

std::string lowerCasedExtension(const fs::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);  // the dot
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return extension;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& extensions, std::string_view extension) {
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw ExtractionStopped();
}

// What a reader gives, when it holds some text: a file that reads without error but has
// nothing other than white space in it fails, so that it is not stored as an empty document.
// A text of white space alone is looked at whole, the stop between blocks of it.
std::string withText(std::string text, const std::stop_token& stop) {
  constexpr std::size_t kBytesBetweenStops = 1024 * 1024;
  const auto isBlank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  for (std::size_t at = 0; at < text.size(); at += kBytesBetweenStops) {
    throwIfStopped(stop);
    const auto block = std::string_view(text).substr(at, kBytesBetweenStops);
    if (!std::all_of(block.begin(), block.end(), isBlank)) return text;
  }
  throw IngestionError::extractionFailed("no text found");
}

}  // namespace

FileIngestionService::FileIngestionService(OCRService& ocr)
    : m_ocr(ocr), m_logger(platform::makeLogger("ziz.mindloom.ingestion", "service")) {}

std::string FileIngestionService::extractText(const fs::path& file, std::stop_token stop) {
  std::lock_guard lock(m_mutex);
  return withText(textOf(file, stop), stop);
}

std::string FileIngestionService::textOf(const fs::path& file, const std::stop_token& stop) {
  const std::string extension = lowerCasedExtension(file);
  if (listed(textExtensions, extension)) return decodePlainTextFile(file, stop);
  if (listed(richTextExtensions, extension)) return extract::readDocument(file, stop);
  if (listed(pdfExtensions, extension)) return pdfText(file, stop);
  if (listed(pptExtensions, extension)) return extract::readDocument(file, stop);
  if (listed(docExtensions, extension)) return extract::readDocument(file, stop);
  if (listed(imageExtensions, extension)) return imageText(file, stop);
  return decodePlainTextFile(file, stop);
}

std::string FileIngestionService::extractRichText(const fs::path& file, std::stop_token stop) {
  std::lock_guard lock(m_mutex);
  return withText(extract::readDocument(file, stop), stop);
}

std::string FileIngestionService::extractDocumentText(const fs::path& file, std::stop_token stop) {
  std::lock_guard lock(m_mutex);
  return withText(extract::readDocument(file, stop), stop);
}

std::string FileIngestionService::extractPresentationText(const fs::path& file, std::stop_token stop) {
  std::lock_guard lock(m_mutex);
  return withText(extract::readDocument(file, stop), stop);
}

std::string FileIngestionService::extractImageText(const fs::path& file, std::stop_token stop) {
  std::lock_guard lock(m_mutex);
  return withText(imageText(file, stop), stop);
}

std::string FileIngestionService::imageText(const fs::path& file, const std::stop_token& stop) {
  const extract::detail::RegularFile regularFile(file);
  if (regularFile.size() == 0) throw IngestionError::fileReadFailed("empty file");
  const extract::PixImage image =
      extract::decodeImage(regularFile.readAll(extract::kMaxFileBytes, stop), stop);
  return m_ocr.extractText(*image, stop);
}

std::string FileIngestionService::extractPDFText(const fs::path& file, std::stop_token stop) {
  std::lock_guard lock(m_mutex);
  return withText(pdfText(file, stop), stop);
}

std::string FileIngestionService::pdfText(const fs::path& file, const std::stop_token& stop) {
  const std::unique_ptr<extract::PdfDocument> document = extract::PdfDocument::load(file, stop);
  const int pageCount = document->pageCount();
  std::vector<std::optional<std::string>> pageTexts(static_cast<std::size_t>(pageCount));
  std::string textLayer;
  for (int page = 0; page < pageCount; ++page) {
    throwIfStopped(stop);
    std::optional<std::string>& pageText = pageTexts[static_cast<std::size_t>(page)];
    pageText = document->pageText(page);
    if (pageText) textLayer += *pageText + '\n';
  }

  const std::size_t length = platform::characterCount(textLayer, pdfTextLengthThreshold);
  if (length < pdfTextLengthThreshold) {
    m_logger->debug("PDF text length ({}) below threshold ({}), attempting OCR", length,
                    pdfTextLengthThreshold);
    std::vector<int> everyPage(static_cast<std::size_t>(pageCount));
    for (int page = 0; page < pageCount; ++page) everyPage[static_cast<std::size_t>(page)] = page;
    std::string recognized;
    bool recognizedAny = false;
    for (const std::optional<std::string>& pageText : recognizedPages(*document, everyPage, stop)) {
      if (!pageText) continue;  // a page that cannot be drawn is skipped
      recognizedAny = recognizedAny || !pageText->empty();
      recognized += *pageText + '\n';
    }
    return recognizedAny ? recognized : textLayer;
  }

  // A long enough text layer: only the pages that have next to none of it and show something
  // else, such as a scanned page among pages of text, are recognised.
  std::vector<int> scannedPages;
  for (int page = 0; page < pageCount; ++page) {
    throwIfStopped(stop);
    const std::optional<std::string>& pageText = pageTexts[static_cast<std::size_t>(page)];
    const std::size_t pageLength =
        pageText ? platform::characterCount(*pageText, pdfPageTextLengthThreshold) : 0;
    if (pageLength < pdfPageTextLengthThreshold && document->showsMoreThanItsText(page))
      scannedPages.push_back(page);
  }
  if (scannedPages.empty()) return textLayer;
  const std::vector<std::optional<std::string>> recognized = recognizedPages(*document, scannedPages, stop);
  for (std::size_t i = 0; i < scannedPages.size(); ++i) {
    if (recognized[i] && !recognized[i]->empty())
      pageTexts[static_cast<std::size_t>(scannedPages[i])] = recognized[i];
  }
  std::string text;
  for (const std::optional<std::string>& pageText : pageTexts)
    if (pageText) text += *pageText + '\n';
  return text;
}

// Pages are drawn here, one after another (a PDF's reader serves one request at a time), and
// recognised on up to the recognizer's concurrency at once; results are taken in page order,
// so the text, and the first error, are those of recognising one page after another. A stop
// is looked at before each page is drawn and each result is waited for; the recognitions
// under way see it too, and end, as they do when a page cannot be drawn or recognised.
std::vector<std::optional<std::string>> FileIngestionService::recognizedPages(
    const extract::PdfDocument& document, const std::vector<int>& pages, const std::stop_token& stop) {
  const std::size_t window = static_cast<std::size_t>(std::max(1, m_ocr.concurrency()));
  std::vector<std::optional<std::string>> texts(pages.size());
  std::stop_source recognitions;
  const std::stop_callback passStop(stop, [&recognitions] { recognitions.request_stop(); });
  // Indexes into `pages` of the recognitions under way, oldest first.
  std::deque<std::pair<std::size_t, std::future<std::string>>> pending;
  // Gone before `pending` is: when a page fails, the recognitions under way are stopped before
  // their futures wait for them.
  struct StopOnError {
    std::stop_source& recognitions;
    ~StopOnError() { recognitions.request_stop(); }
  } stopOnError{recognitions};
  const auto takeOldest = [&] {
    auto [index, text] = std::move(pending.front());
    pending.pop_front();
    texts[index] = text.get();
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    throwIfStopped(stop);
    extract::PixImage image = document.renderForRecognition(pages[i]);
    if (!image) continue;
    if (pending.size() >= window) takeOldest();
    throwIfStopped(stop);
    pending.emplace_back(
        i, std::async(std::launch::async, [this, image = std::move(image), stop = recognitions.get_token()] {
          return m_ocr.extractText(*image, stop);
        }));
  }
  while (!pending.empty()) takeOldest();
  return texts;
}

std::string FileIngestionService::readPlainText(const fs::path& file, std::stop_token stop) {
  std::lock_guard lock(m_mutex);
  return withText(decodePlainTextFile(file, stop), stop);
}

std::string FileIngestionService::decodePlainTextFile(const fs::path& file, const std::stop_token& stop) {
  const extract::detail::RegularFile regularFile(file);
  if (regularFile.size() == 0) throw IngestionError::fileReadFailed("empty file");
  // Binary content shows in the first block: a large file of it is not read whole.
  if (extract::isBinary(regularFile.readPrefix(extract::kBinaryProbeBytes)))
    throw IngestionError::fileReadFailed("not a text file");
  return extract::decodePlainText(regularFile.readAll(extract::kMaxFileBytes, stop), stop);
}

std::string FileIngestionService::extractPDFTextLayer(const fs::path& file, std::stop_token stop) {
  std::lock_guard lock(m_mutex);
  std::string text;
  try {
    const std::unique_ptr<extract::PdfDocument> document = extract::PdfDocument::load(file, stop);
    const int pageCount = document->pageCount();
    for (int page = 0; page < pageCount; ++page) {
      throwIfStopped(stop);
      if (std::optional<std::string> pageText = document->pageText(page)) text += *pageText + '\n';
    }
  } catch (const IngestionError&) {
    // What was read before the reader failed stands.
  }
  return text;
}

}  // namespace mindloom
