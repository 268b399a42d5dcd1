// A docx, pptx or odt file may be damaged or hostile: reading gives UTF-8 text or an
// IngestionError. The first byte picks the input's form: even, the archive's bytes as they
// are; odd, its parts (tests/fixtures/DocumentFiles.h: packParts), zipped here without
// compression, so that mutations reach the XML and the relationships rather than the deflate
// stream and the checksums.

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
  std::string bytes;
  try {
    bytes = (data[0] & 1) != 0 ? mindloom::testing::zipArchive(mindloom::testing::unpackParts(input), false)
                               : std::string(input);
  } catch (const std::exception&) {
    return 0;  // parts libzip will not write (an empty or duplicate name)
  }
  try {
    mindloom::testing::requireUtf8(mindloom::extract::readDocumentBytes(bytes));
  } catch (const mindloom::IngestionError&) {
  }
  return 0;
}
