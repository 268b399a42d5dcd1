#pragma once

// Private to platform/inference: uninitialised arrays of hundreds of megabytes (a long
// context's KV cache, a prompt chunk's activations) backed by huge pages where the system
// grants them.

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace mindloom::platform::inference::detail {

inline void freeLargeArray(void* data) { std::free(data); }

// Spelled out where a public header holds one, as detail/ is not included there.
template <typename T>
using LargeArray = std::unique_ptr<T[], void (*)(void*)>;

// Room for `count` values of T, not initialised. First touching a page of fresh memory costs a
// fault, some 20 us on a virtual machine in use, and an 8B model's KV cache for 1,500 positions
// is 50,000 pages of 4 KB. From kHugePage bytes on, the array is aligned to and rounded up to
// whole huge pages and the kernel asked to back it with them: a hundred faults where
// transparent huge pages are granted on request, and no change where they are not. Throws
// std::bad_alloc when memory runs out.
template <typename T>
LargeArray<T> allocateLargeArray(std::size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t bytes = std::max<std::size_t>(1, count * sizeof(T));
  void* data = nullptr;
  if (bytes >= kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    data = std::aligned_alloc(kHugePage, rounded);
    if (data) madvise(data, rounded, MADV_HUGEPAGE);  // advice only: failing changes nothing
  } else {
    data = std::malloc(bytes);
  }
  if (!data) throw std::bad_alloc();
  return LargeArray<T>(static_cast<T*>(data), &freeLargeArray);
}

}  // namespace mindloom::platform::inference::detail
