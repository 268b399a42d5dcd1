// A snapshot folder's download record may be damaged or edited: any JSON must decode to a
// record or fail with a decoding error, and a record that decodes must be written as JSON that
// reads back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/hub/detail/DownloadRecord.h"

using namespace mindloom::platform::hub::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json json = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  DownloadRecord record;
  try {
    record = decodeDownloadRecord(json);
  } catch (const std::exception&) {
    return 0;
  }
  const nlohmann::json written = encodeDownloadRecord(record);
  const std::string text = written.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (encodeDownloadRecord(decodeDownloadRecord(nlohmann::json::parse(text))) != written) std::abort();
  return 0;
}
