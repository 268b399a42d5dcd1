// A plain-text file may hold any bytes: decoding gives UTF-8 text or refuses the file, and a
// file refused from its start alone is refused whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ingest/IngestionError.h"
#include "ingest/PlainTextDecoder.h"
#include "tests/ingest/FuzzedText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool refusedFromStart =
      mindloom::ingest::isBinary(bytes.substr(0, mindloom::ingest::kBinaryProbeBytes));
  try {
    mindloom::testing::requireUtf8(mindloom::ingest::decodePlainText(bytes));
    if (refusedFromStart) std::abort();
  } catch (const mindloom::IngestionError&) {
  }
  if (const auto text = mindloom::ingest::decodeWithFallbackEncodings(bytes))
    mindloom::testing::requireUtf8(*text);
  return 0;
}
