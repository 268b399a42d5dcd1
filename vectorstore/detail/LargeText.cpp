#include "vectorstore/detail/LargeText.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace semblant::detail {
namespace {

// Below this a text is not worth a system call.
constexpr std::size_t kLargeText = 4 << 20;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it, which is harmless
#endif

// Gives the whole pages inside [data, data + size) the advice, in order.
void advisePages(const void* data, std::size_t size, std::initializer_list<int> advice) {
  const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + pageSize - 1) / pageSize * pageSize;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / pageSize * pageSize;
  if (end <= start) return;
  for (const int each : advice) ::madvise(reinterpret_cast<void*>(start), end - start, each);  // hints only
}

void adviseHugePages(const char* data, std::size_t size) { advisePages(data, size, {MADV_HUGEPAGE}); }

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

void prepareLargeBlock(void* data, std::size_t size) {
  if (size >= kLargeText) advisePages(data, size, {MADV_HUGEPAGE, MADV_POPULATE_WRITE});
}

}  // namespace semblant::detail
