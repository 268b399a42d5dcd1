// The PDF reader process: PdfDocument runs it for each PDF it reads and sends it requests on
// its standard input (extract/detail/PdfReaderProtocol.h), which it answers there one at a time
// with poppler, within the memory it sets itself here. The application bounds its processor
// time and kills it on a stop; so whatever a hostile file makes poppler do, only this process
// pays for it.

#include <leptonica/allheaders.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include "extract/ExtractionLimits.h"
#include "extract/IngestionError.h"
#include "extract/PixImage.h"
#include "extract/detail/PdfReaderProtocol.h"
#include "extract/detail/PopplerDocument.h"

namespace {

using namespace mindloom;
using namespace mindloom::extract;
using namespace mindloom::extract::detail;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

void limitMemory() {
  // The address sanitizer reserves terabytes of address space for its own use.
  if (kUnderAddressSanitizer) return;
  const rlimit limit{kPdfReaderMemoryBytes, kPdfReaderMemoryBytes};
  ::setrlimit(RLIMIT_AS, &limit);
}

std::string answer(std::unique_ptr<PopplerDocument>& document, std::string_view request) {
  MessageReader reader(request);
  const auto kind = static_cast<PdfRequest>(reader.byte());
  MessageWriter writer;
  if (kind == PdfRequest::Load) {
    try {
      document = PopplerDocument::load(std::string(reader.text()));
      writer.byte(1).integer(document->pageCount());
    } catch (const IngestionError& error) {
      writer.byte(0).byte(static_cast<std::uint8_t>(error.kind())).text(error.cause());
    }
    return writer.take();
  }
  if (!document) throw std::runtime_error("a page was asked for before the document was loaded");
  const int page = reader.integer();
  switch (kind) {
    case PdfRequest::PageText: {
      const std::optional<std::string> text = document->pageText(page);
      writer.byte(text ? 1 : 0).text(text.value_or(std::string()));
      break;
    }
    case PdfRequest::ShowsMoreThanItsText:
      writer.byte(document->showsMoreThanItsText(page) ? 1 : 0);
      break;
    case PdfRequest::RenderForRecognition: {
      const PixImage image = document->renderForRecognition(page);
      if (!image) {
        writer.byte(0);
        break;
      }
      Pix* pix = image.get();
      const std::size_t bytes = static_cast<std::size_t>(pixGetWpl(pix)) * 4 * pixGetHeight(pix);
      writer.byte(1)
          .integer(pixGetWidth(pix))
          .integer(pixGetHeight(pix))
          .integer(pixGetXRes(pix))
          .text(std::string_view(reinterpret_cast<const char*>(pixGetData(pix)), bytes));
      break;
    }
    case PdfRequest::Load:
      break;
  }
  return writer.take();
}

}  // namespace

int main() {
  // Ends with the application, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return EXIT_FAILURE;
  limitMemory();
  // Only the messages go to the application: anything a library prints goes to standard error.
  const int channel = STDIN_FILENO;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);

  try {
    std::unique_ptr<PopplerDocument> document;
    while (const std::optional<std::string> request = readMessage(channel))
      writeMessage(channel, answer(document, *request));
  } catch (const std::bad_alloc&) {
    std::_Exit(kPdfReaderOutOfMemory);
  } catch (const std::exception&) {
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
