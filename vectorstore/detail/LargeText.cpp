#include "vectorstore/detail/LargeText.h"

#include "platform/base/LargeAllocation.h"

namespace semblant::detail {
namespace {

// Below this a text is not worth a system call.
constexpr std::size_t kLargeText = 4 << 20;

}  // namespace

void reserveLarge(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  text.reserve(capacity);
  if (capacity >= kLargeText)
    mindloom::platform::adviseHugePages(text.data() + text.size(), capacity - text.size());
}

void resizeForOverwrite(std::string& text, std::size_t size) {
  reserveLarge(text, size);
  text.resize(size);
}

void prepareLargeBlock(void* data, std::size_t size) {
  if (size < kLargeText) return;
  mindloom::platform::adviseHugePages(data, size);
  mindloom::platform::populatePages(data, size);
}

}  // namespace semblant::detail
