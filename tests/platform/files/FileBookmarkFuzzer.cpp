// A bookmark comes back from the import queue's file, which anything may have written: it is
// refused with a FileError, or it is a bookmark that encodes back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/files/FileBookmark.h"
#include "platform/files/FileError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mindloom::platform::files::FileBookmark;
  const auto bytes = std::as_bytes(std::span(data, size));
  try {
    const FileBookmark bookmark = FileBookmark::decode(bytes);
    if (!bookmark.path.is_absolute()) std::abort();
    const auto encoded = bookmark.encode();
    if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), bytes.begin())) std::abort();
  } catch (const mindloom::platform::files::FileError&) {
  }
  return 0;
}
