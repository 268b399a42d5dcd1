/*
 * Turns a file into text with a reader chosen by its lower-cased extension: plain-text decoding,
 * the document reader, a PDF's text layer (with recognition of drawn pages when that layer is
 * short), or image recognition. An extension on no list is decoded as plain text. Each public
 * method takes m_mutex once and calls helpers that take no lock, so textOf can reach pdfText or
 * imageText under the lock extractText already holds.
 */
#include "ingest/FileIngestionService.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <deque>
#include <future>
#include <set>
#include <system_error>

#include "ingest/DocumentReader.h"
#include "ingest/ExtractionLimits.h"
#include "ingest/ImageDecoder.h"
#include "ingest/OCRService.h"
#include "ingest/PdfDocument.h"
#include "ingest/PlainTextDecoder.h"
#include "ingest/detail/Characters.h"
#include "ingest/detail/FileBytes.h"
#include "platform/base/Logging.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;

// Gives the extension without its dot, with ASCII letters lowered: "Report.PDF" gives "pdf" and
// "notes" gives "". Bytes outside A–Z, such as UTF-8, are left as they are.
std::string lowerCasedExtension(const fs::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);  // the dot
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return extension;
}

// An exact match, so every list must hold lower-case names without the dot.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& extensions, std::string_view extension) {
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

}  // namespace

FileIngestionService::FileIngestionService(OCRService& ocr)
    : m_ocr(ocr), m_logger(platform::makeLogger("ziz.mindloom.ingestion", "service")) {}

std::string FileIngestionService::extractText(const fs::path& file) {
  std::lock_guard lock(m_mutex);
  return textOf(file);
}

// The first list that holds the extension wins; a file with no extension, or one on no list, is
// decoded as plain text rather than refused.
std::string FileIngestionService::textOf(const fs::path& file) {
  const std::string extension = lowerCasedExtension(file);
  if (listed(textExtensions, extension)) return decodePlainTextFile(file);
  if (listed(richTextExtensions, extension)) return ingest::readDocument(file);
  if (listed(pdfExtensions, extension)) return pdfText(file);
  if (listed(pptExtensions, extension)) return ingest::readDocument(file);
  if (listed(docExtensions, extension)) return ingest::readDocument(file);
  if (listed(imageExtensions, extension)) return imageText(file);
  return decodePlainTextFile(file);
}

std::string FileIngestionService::extractRichText(const fs::path& file) {
  std::lock_guard lock(m_mutex);
  return ingest::readDocument(file);
}

std::string FileIngestionService::extractDocumentText(const fs::path& file) {
  std::lock_guard lock(m_mutex);
  return ingest::readDocument(file);
}

std::string FileIngestionService::extractPresentationText(const fs::path& file) {
  std::lock_guard lock(m_mutex);
  return ingest::readDocument(file);
}

std::string FileIngestionService::extractImageText(const fs::path& file) {
  std::lock_guard lock(m_mutex);
  return imageText(file);
}

std::string FileIngestionService::imageText(const fs::path& file) {
  const ingest::PixImage image =
      ingest::decodeImage(ingest::detail::RegularFile(file).readAll(ingest::kMaxFileBytes));
  return m_ocr.extractText(*image);
}

std::string FileIngestionService::extractPDFText(const fs::path& file) {
  std::lock_guard lock(m_mutex);
  return pdfText(file);
}

// A file that cannot be opened gives "". A text layer at least pdfTextLengthThreshold characters
// long is kept as it is. A shorter one sends the pages to recognition, and it remains the answer
// only when recognition finds nothing.
std::string FileIngestionService::pdfText(const fs::path& file) {
  const std::unique_ptr<ingest::PdfDocument> document = ingest::PdfDocument::open(file);
  if (!document) return {};
  std::string textLayer = document->textLayer();
  const std::size_t length = ingest::detail::characterCount(textLayer, pdfTextLengthThreshold);
  if (length >= pdfTextLengthThreshold) return textLayer;
  m_logger->debug("PDF text length ({}) below threshold ({}), attempting OCR", length,
                  pdfTextLengthThreshold);
  std::string recognized = recognizedPages(*document);
  return recognized.empty() ? textLayer : recognized;
}

// Pages are drawn here, one after another (a poppler document serves one thread), and
// recognised on up to the recognizer's concurrency at once; results are taken in page order,
// so the text, and the first error, are those of recognising one page after another.
std::string FileIngestionService::recognizedPages(const ingest::PdfDocument& document) {
  // At least one page is in flight even when the recognizer reports a concurrency of zero or less.
  const std::size_t window = static_cast<std::size_t>(std::max(1, m_ocr.concurrency()));
  std::deque<std::future<std::string>> pending;
  std::string text;
  bool recognizedAny = false;
  // get() rethrows a page's error; the std::async futures still pending then wait in their
  // destructors, so the call returns only after the pages in flight end.
  const auto takeOldest = [&] {
    const std::string pageText = pending.front().get();
    pending.pop_front();
    recognizedAny = recognizedAny || !pageText.empty();
    text += pageText;
    text += '\n';
  };
  const int pages = document.pageCount();
  for (int page = 0; page < pages; ++page) {
    ingest::PixImage image = document.renderForRecognition(page);
    if (!image) continue;  // a page that cannot be drawn is skipped
    // With a window of 2, page 2 is drawn before page 0's text is waited for, but its recognition
    // starts only after that wait.
    if (pending.size() >= window) takeOldest();
    pending.push_back(std::async(std::launch::async,
                                 [this, image = std::move(image)] { return m_ocr.extractText(*image); }));
  }
  while (!pending.empty()) takeOldest();
  // When every page gave nothing, the result is "" rather than a run of newlines, so pdfText falls
  // back to the text layer.
  return recognizedAny ? text : std::string();
}

std::string FileIngestionService::readPlainText(const fs::path& file) {
  std::lock_guard lock(m_mutex);
  return decodePlainTextFile(file);
}

std::string FileIngestionService::decodePlainTextFile(const fs::path& file) {
  return ingest::decodePlainText(ingest::detail::RegularFile(file).readAll(ingest::kMaxFileBytes));
}

// Returns the text layer alone, with no length check and no recognition.
std::string FileIngestionService::extractPDFTextLayer(const fs::path& file) {
  std::lock_guard lock(m_mutex);
  const std::unique_ptr<ingest::PdfDocument> document = ingest::PdfDocument::open(file);
  return document ? document->textLayer() : std::string();
}

std::vector<fs::path> FileIngestionService::collectFiles(const fs::path& folder) {
  return listFolder(folder).files;
}

// Here a folder that cannot be opened at all gives an empty result, not itself as unlisted.
FileIngestionService::FolderContents FileIngestionService::listFolder(const fs::path& folder) {
  std::lock_guard lock(m_mutex);
  // A listing that fails part-way is opened again this often before the rest of it is given up.
  constexpr int kListingRetries = 3;
  struct Listing {
    fs::path folder;
    fs::directory_iterator entries;
    std::set<fs::path> seen;  // names given so far, skipped when the listing is opened again
    int retries = 0;
  };
  FolderContents contents;
  const auto unlisted = [&](const fs::path& path, const std::error_code& error) {
    contents.unlisted.push_back({path, "could not be listed: " + error.message()});
  };
  std::error_code error;
  // One listing per open folder, the innermost last: a subfolder is listed as soon as it is
  // met, so the files come depth first, in each folder's listing order.
  std::vector<Listing> listings;
  listings.push_back({folder, fs::directory_iterator(folder, error), {}, 0});
  if (error) return {};
  while (!listings.empty()) {
    Listing& listing = listings.back();
    if (listing.entries == fs::directory_iterator()) {
      listings.pop_back();
      continue;
    }
    // The entry is copied before the increment, which moves the iterator to the next entry.
    const fs::directory_entry entry = *listing.entries;
    listing.entries.increment(error);
    // A failed step is recorded against the folder and the listing is opened again. After three
    // reopenings, a fourth failure, or any failed reopening, ends that folder's listing.
    if (error) {
      unlisted(listing.folder, error);
      error.clear();
      listing.entries = ++listing.retries <= kListingRetries ? fs::directory_iterator(listing.folder, error)
                                                             : fs::directory_iterator();
      if (error) {
        listing.entries = fs::directory_iterator();
        error.clear();
      }
    }
    // The entry read before a failed step is still handled; entries met again after a reopening
    // are skipped by name.
    if (!listing.seen.insert(entry.path().filename()).second) continue;  // given before a reopening
    if (entry.path().filename().string().starts_with('.')) continue;     // hidden, with all inside
    // symlink_status does not follow links, so a link is neither a regular file nor a folder and
    // falls through unreported, as do sockets and other special files.
    const fs::file_status status = entry.symlink_status(error);
    if (error) {
      unlisted(entry.path(), error);
      error.clear();
      continue;
    }
    if (fs::is_regular_file(status)) {
      contents.files.push_back(entry.path());
    } else if (fs::is_directory(status)) {
      fs::directory_iterator subfolder(entry.path(), error);
      if (error) {
        unlisted(entry.path(), error);
        error.clear();
        continue;
      }
      // push_back may move the listings, so `listing` must not be used after this; the next pass
      // takes back() afresh and starts on the subfolder.
      listings.push_back({entry.path(), std::move(subfolder), {}, 0});
    }
  }
  return contents;
}

}  // namespace mindloom
