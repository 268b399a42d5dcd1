// A PDF may be damaged or hostile: it opens or not; an open one gives UTF-8 text, and its first
// pages render for recognition within the pixel caps, whatever sizes it states, and are looked
// at for what they show besides their text.

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extract/ExtractionLimits.h"
#include "extract/detail/PopplerDocument.h"
#include "tests/extract/FuzzedText.h"

using namespace mindloom::extract;
using mindloom::extract::detail::PopplerDocument;

// fontconfig, which poppler asks for a font a PDF names without embedding it, keeps a pattern
// that nothing frees; it is fontconfig's, not the readers'.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<PopplerDocument> document =
      PopplerDocument::openBytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  mindloom::testing::requireUtf8(document->textLayer());
  for (int page = 0; page < std::min(document->pageCount(), 2); ++page) {
    (void)document->showsMoreThanItsText(page);
    const PixImage image = document->renderForRecognition(page);
    if (!image) continue;
    const std::int64_t width = pixGetWidth(image.get()), height = pixGetHeight(image.get());
    if (width > kMaxRenderSide || height > kMaxRenderSide ||
        width * height > kMaxRenderPixels + width + height)
      std::abort();
  }
  return 0;
}
