#include "vectorstore/detail/LargeText.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace semblant::detail {
namespace {

// Below this a text is not worth a system call.
constexpr std::size_t kLargeText = 4 << 20;

void adviseHugePages(const char* data, std::size_t size) {
  const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + pageSize - 1) / pageSize * pageSize;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / pageSize * pageSize;
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint only
}

}  // namespace

void reserveLarge(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  text.reserve(capacity);
  if (capacity >= kLargeText) adviseHugePages(text.data() + text.size(), capacity - text.size());
}

void resizeForOverwrite(std::string& text, std::size_t size) {
  reserveLarge(text, size);
  text.resize(size);
}

}  // namespace semblant::detail
