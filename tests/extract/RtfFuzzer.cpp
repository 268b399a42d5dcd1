// A rich-text document may be damaged or hostile (groups nested a million deep, a \bin past
// the end, a \uc skipping everything): reading gives UTF-8 text or refuses the bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/IngestionError.h"
#include "extract/RtfReader.h"
#include "tests/extract/FuzzedText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs need not start with the signature for the reader to go past its first check.
  std::string bytes = "{\\rtf1";
  bytes.append(reinterpret_cast<const char*>(data), size);
  try {
    mindloom::testing::requireUtf8(mindloom::extract::readRtf(bytes));
  } catch (const mindloom::IngestionError&) {
  }
  return 0;
}
