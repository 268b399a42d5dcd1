// A plain-text file may hold any bytes: decoding gives UTF-8 text or refuses the file, and a
// file refused from its start alone is refused whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extract/IngestionError.h"
#include "extract/PlainTextDecoder.h"
#include "tests/extract/FuzzedText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool refusedFromStart =
      mindloom::extract::isBinary(bytes.substr(0, mindloom::extract::kBinaryProbeBytes));
  try {
    mindloom::testing::requireUtf8(mindloom::extract::decodePlainText(std::string(bytes)));
    if (refusedFromStart) std::abort();
  } catch (const mindloom::IngestionError&) {
  }
  if (const auto text = mindloom::extract::decodeWithFallbackEncodings(bytes))
    mindloom::testing::requireUtf8(*text);
  return 0;
}
