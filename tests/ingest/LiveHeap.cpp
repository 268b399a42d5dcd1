/*
 * Replaces every global operator new and delete so the test binary can measure how many heap bytes
 * are live at once. Each allocation goes through allocate, which picks malloc or aligned_alloc and
 * hands the block to counted. counted adds the block's usable size to g_live and raises g_peak.
 * Every delete form goes to release, which subtracts the same usable size before freeing. The
 * counters use relaxed atomics, so allocations on any thread are counted, while the public readers
 * load them with default ordering.
 */
#include "tests/ingest/LiveHeap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Usable bytes now allocated and not yet freed; it rises in counted and falls in release by the
// same malloc_usable_size of the block.
std::atomic<std::size_t> g_live{0};
// Highest value g_live has reached since the start or since the last resetPeak; it only ever
// rises, through the loop in counted.
std::atomic<std::size_t> g_peak{0};

// Passes a null block through uncounted, so a failed nothrow allocation leaves both counters as
// they were.
void* counted(void* block) {
  if (!block) return nullptr;
  // fetch_add returns the total before this block, so adding the size again gives the total that
  // includes it.
  const std::size_t live =
      g_live.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) + malloc_usable_size(block);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads peak with the stored value, so the loop stops once
  // another thread has stored a peak at least as large, or once this store succeeds.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return block;
}

void release(void* block) {
  if (!block) return;
  // Subtracts malloc_usable_size rather than a requested size, which matches what counted added
  // even for the sized delete forms that pass their size in.
  g_live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

void* allocate(std::size_t size, std::size_t alignment, bool mayThrow) {
  // A zero-byte request becomes one byte so that new still returns a distinct non-null block.
  if (size == 0) size = 1;
  // Plain new passes alignment 0, which always takes the malloc branch. For over-aligned types
  // aligned_alloc needs a size that is a multiple of the alignment: size 10 with alignment 64
  // gives (10 + 63) / 64 * 64 = 64.
  void* block = alignment > alignof(std::max_align_t)
                    ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                    : std::malloc(size);
  // Only the throwing forms raise bad_alloc; the nothrow forms return the null that counted passes
  // through.
  if (!block && mayThrow) throw std::bad_alloc();
  return counted(block);
}

}  // namespace

namespace mindloom::testing::liveHeap {

std::size_t current() { return g_live.load(); }
std::size_t peak() { return g_peak.load(); }
// Starts a new measuring window at the current live total, so peak() afterwards reports the
// highest point reached after this call.
void resetPeak() { g_peak.store(g_live.load()); }

}  // namespace mindloom::testing::liveHeap

void* operator new(std::size_t size) { return allocate(size, 0, true); }
void* operator new[](std::size_t size) { return allocate(size, 0, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, false); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment), true);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment), false);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
