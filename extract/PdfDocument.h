#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "extract/PixImage.h"

namespace mindloom::extract {

namespace detail {
class ReaderProcess;
}

// One PDF document, read by poppler in a process of its own (extract/PdfReaderMain.cpp): its
// text layer and its pages rendered for recognition (what each gives is that of
// detail::PopplerDocument). A PDF can make poppler loop or allocate without end (forms drawn
// inside forms, a page tree thousands deep, a page of a gigabyte once inflated), and poppler
// cannot be stopped half-way through a page; so the reader may take kPdfReaderMemoryBytes, each
// request the processor time ExtractionLimits.h gives it, and a stop kills it at once.
//
// Every operation throws ExtractionStopped when `stop` (given when the document was opened) is
// asked to stop while it waits, and IngestionError (ExtractionFailed) when the reader cannot
// answer: "document too complex" past a request's processor time, "document too large" past
// the reader's memory, and "damaged or incomplete PDF" when the reader ends without answering.
// After such a failure every operation throws it again. Not thread-safe.
class PdfDocument {
 public:
  // Throws IngestionError: FileReadFailed when the file cannot be read (its cause as the file
  // system gives it) or is empty ("empty file"); ExtractionFailed when it is locked by a password
  // ("password-protected PDF"), poppler finds no document or no page in it ("damaged or
  // incomplete PDF"), or the reader cannot be started ("the PDF reader could not be started").
  static std::unique_ptr<PdfDocument> load(const std::filesystem::path& file, std::stop_token stop = {});

  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  int pageCount() const { return m_pageCount; }

  // The page's text in reading order, as detail::PopplerDocument::pageText gives it.
  std::optional<std::string> pageText(int index) const;
  // Every page's text followed by "\n", in page order; pages without text are skipped.
  std::string textLayer() const;
  // As detail::PopplerDocument::renderForRecognition and showsMoreThanItsText.
  PixImage renderForRecognition(int index) const;
  bool showsMoreThanItsText(int index) const;

 private:
  PdfDocument(std::unique_ptr<detail::ReaderProcess> reader, std::stop_token stop, int pageCount);
  // The answer to a request that may take `processorTime` of the reader's; throws as above.
  std::string ask(const std::string& request, std::chrono::milliseconds processorTime) const;

  const std::unique_ptr<detail::ReaderProcess> m_reader;
  const std::stop_token m_stop;
  const int m_pageCount;
};

}  // namespace mindloom::extract
