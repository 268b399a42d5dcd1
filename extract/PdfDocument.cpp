/*
 * Drives a separate poppler reader process for one PDF. load starts the reader, which is the
 * program beside the running executable when present and the build-time path otherwise; it sends a
 * Load request and keeps the process, the stop token and the page count in a PdfDocument. Each
 * page operation encodes a request kind byte and the page index, sends it through ask with a
 * processor-time budget and parses the answer. Reader failures and answers that throw
 * std::runtime_error while being read both become IngestionError::extractionFailed, with the cause
 * readerFailure picks. An index outside the document is answered here without asking the reader.
 */
#include "extract/PdfDocument.h"

#include <leptonica/allheaders.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <stdexcept>

#include "extract/ExtractionLimits.h"
#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"
#include "extract/detail/FileBytes.h"
#include "extract/detail/PdfReaderProtocol.h"
#include "extract/detail/ReaderProcess.h"
#include "platform/base/Logging.h"

namespace mindloom::extract {
namespace {

using detail::MessageReader;
using detail::MessageWriter;
using detail::PdfRequest;
using detail::ReaderProcess;

// A function-local static, so the logger is made once, on first use, and shared by every later
// call.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> logger =
      platform::makeLogger("ziz.mindloom.ingestion", "service");
  return logger;
}

// The reader sits beside the program that runs it once installed, and in the build tree before.
std::filesystem::path readerProgram() {
  std::error_code error;
  // If reading /proc/self/exe fails, `error` is set and the build-tree path is used instead.
  const std::filesystem::path beside =
      std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / MINDLOOM_PDF_READER_NAME;
  if (!error && std::filesystem::is_regular_file(beside, error)) return beside;
  return MINDLOOM_PDF_READER_PATH;
}

// Ended, and any value the switch does not list, fall through to the damaged-PDF cause.
IngestionError readerFailure(ReaderProcess::Failure failure) {
  switch (failure) {
    case ReaderProcess::Failure::OverBudget:
      return IngestionError::extractionFailed("document too complex");
    case ReaderProcess::Failure::OutOfMemory:
      return IngestionError::extractionFailed("document too large");
    case ReaderProcess::Failure::Ended:
      break;
  }
  return IngestionError::extractionFailed("damaged or incomplete PDF");
}

// The request layout is one byte for the kind, then the page index; the reader reads them in that
// order for every request but Load.
std::string pageRequest(PdfRequest request, int index) {
  return MessageWriter().byte(static_cast<std::uint8_t>(request)).integer(index).take();
}

}  // namespace

std::unique_ptr<PdfDocument> PdfDocument::load(const std::filesystem::path& file, std::stop_token stop) {
  // An empty file is refused before any reader process is started.
  if (detail::RegularFile(file).size() == 0) throw IngestionError::fileReadFailed("empty file");
  std::unique_ptr<ReaderProcess> reader;
  try {
    reader = std::make_unique<ReaderProcess>(readerProgram());
  } catch (const std::system_error& error) {
    logger()->error("The PDF reader could not be started: {}", error.what());
    throw IngestionError::extractionFailed("the PDF reader could not be started");
  }
  const std::string request =
      MessageWriter().byte(static_cast<std::uint8_t>(PdfRequest::Load)).text(file.string()).take();
  std::string answer;
  try {
    answer = reader->ask(request, kPdfPageReadTime, stop);
  } catch (const ReaderProcess::Failed& failed) {
    throw readerFailure(failed.failure());
  }
  try {
    MessageReader loaded(answer);
    // A first byte of 0 means poppler refused the file; the reader then sends the error's kind and
    // cause, which are rethrown here unchanged.
    if (loaded.byte() == 0) {
      const auto kind = static_cast<IngestionError::Kind>(loaded.byte());
      throw IngestionError(kind, std::string(loaded.text()));
    }
    const int pageCount = loaded.integer();
    // The stop token is kept, so every later request can be cut short by the same stop.
    return std::unique_ptr<PdfDocument>(new PdfDocument(std::move(reader), std::move(stop), pageCount));
  } catch (const std::runtime_error&) {
    throw readerFailure(ReaderProcess::Failure::Ended);
  }
}

PdfDocument::PdfDocument(std::unique_ptr<ReaderProcess> reader, std::stop_token stop, int pageCount)
    : m_reader(std::move(reader)), m_stop(std::move(stop)), m_pageCount(pageCount) {}

// Defined here rather than in the header because ReaderProcess is only forward-declared there, and
// unique_ptr needs the complete type to destroy it.
PdfDocument::~PdfDocument() = default;

std::string PdfDocument::ask(const std::string& request, std::chrono::milliseconds processorTime) const {
  try {
    return m_reader->ask(request, processorTime, m_stop);
  } catch (const ReaderProcess::Failed& failed) {
    throw readerFailure(failed.failure());
  }
}

std::optional<std::string> PdfDocument::pageText(int index) const {
  if (index < 0 || index >= m_pageCount) return std::nullopt;
  const std::string answer = ask(pageRequest(PdfRequest::PageText, index), kPdfPageReadTime);
  try {
    MessageReader reader(answer);
    // The answer always carries a text field, empty when there is none, so it is read even when
    // the flag is 0.
    const bool hasText = reader.byte() != 0;
    std::string text(reader.text());
    if (!hasText) return std::nullopt;
    return text;
  } catch (const std::runtime_error&) {
    throw readerFailure(ReaderProcess::Failure::Ended);
  }
}

std::string PdfDocument::textLayer() const {
  std::string text;
  for (int index = 0; index < m_pageCount; ++index) {
    // The stop is checked between pages; each page request also waits on the same token inside
    // ask.
    if (m_stop.stop_requested()) throw ExtractionStopped();
    if (std::optional<std::string> pageText = this->pageText(index)) {
      text += *pageText;
      text += '\n';
    }
  }
  return text;
}

bool PdfDocument::showsMoreThanItsText(int index) const {
  if (index < 0 || index >= m_pageCount) return false;
  // This request gets the drawing budget because deciding it means drawing the page, while the
  // text requests get the reading budget.
  const std::string answer = ask(pageRequest(PdfRequest::ShowsMoreThanItsText, index), kPdfPageDrawTime);
  try {
    return MessageReader(answer).byte() != 0;
  } catch (const std::runtime_error&) {
    throw readerFailure(ReaderProcess::Failure::Ended);
  }
}

PixImage PdfDocument::renderForRecognition(int index) const {
  if (index < 0 || index >= m_pageCount) return nullptr;
  const std::string answer = ask(pageRequest(PdfRequest::RenderForRecognition, index), kPdfPageDrawTime);
  try {
    MessageReader reader(answer);
    if (reader.byte() == 0) return nullptr;
    const int width = reader.integer();
    const int height = reader.integer();
    const int resolution = reader.integer();
    const std::string_view rows = reader.text();
    // Sizes are checked before allocating, so a malformed answer cannot make pixCreateNoInit
    // allocate more than any render could need.
    if (width <= 0 || height <= 0 || width > kMaxRenderSide || height > kMaxRenderSide)
      throw std::runtime_error("a page image of a size no render has");
    PixImage image(pixCreateNoInit(width, height, 8));
    if (!image) return nullptr;
    // Leptonica pads each row to whole 32-bit words. For example, width 1001 at 8 bits gives wpl
    // 251, so 1004 bytes per row; with height 2 the answer must hold exactly 2008 bytes, the same
    // count the reader computes from its own image.
    const std::size_t bytes = static_cast<std::size_t>(pixGetWpl(image.get())) * 4 * height;
    if (rows.size() != bytes) throw std::runtime_error("a page image of the wrong length");
    std::memcpy(pixGetData(image.get()), rows.data(), bytes);
    // The render's resolution is restored on both axes, since the recognizer takes the image's dpi
    // from it.
    pixSetResolution(image.get(), resolution, resolution);
    return image;
  } catch (const std::runtime_error&) {
    throw readerFailure(ReaderProcess::Failure::Ended);
  }
}

}  // namespace mindloom::extract
