// A Word or PowerPoint 97-2003 file may be damaged or hostile: reading gives UTF-8 text or an
// IngestionError. The first byte picks the input's form: even, the compound file's bytes as
// they are; odd, its streams (tests/fixtures/DocumentFiles.h: packParts), written into a
// compound file here, so that mutations reach the Word and PowerPoint structures.

#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/DocumentReader.h"
#include "extract/IngestionError.h"
#include "tests/extract/FuzzedText.h"
#include "tests/fixtures/DocumentFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string bytes = (data[0] & 1) != 0
                                ? mindloom::testing::oleCompoundFile(mindloom::testing::unpackParts(input))
                                : std::string(input);
  try {
    mindloom::testing::requireUtf8(mindloom::extract::readDocumentBytes(bytes));
  } catch (const mindloom::IngestionError&) {
  }
  return 0;
}
