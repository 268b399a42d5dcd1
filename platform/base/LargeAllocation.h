#pragma once

#include <cstddef>

namespace mindloom::platform {

// A block of memory for one owner, for buffers of hundreds of megabytes that are filled soon
// after they are made. First touching a page of fresh memory costs a fault, some 20 us on a
// virtual machine in use, and a block of 200 MB is 50,000 pages of 4 KB. From kHugePageBytes
// on, the block is a mapping of its own, aligned to and rounded up to whole huge pages, and
// the kernel is asked to back it with them: a hundred faults where transparent huge pages are
// granted on request, and no change where they are not. Smaller blocks, and any block the
// system refuses to map, come from the heap, aligned for any standard type.
// Moves, does not copy; freed when its owner ends or resets it. One thread at a time uses the
// object; its bytes are the owner's to share between threads.
class LargeAllocation {
 public:
  enum class Contents { Uninitialised, Zeroed };

  static constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

  LargeAllocation() noexcept = default;
  // Room for `bytes` bytes, left as they come unless Zeroed is asked for: callers that write
  // every byte before reading it should not pay for writing the block twice. Zero bytes still
  // give a block of its own (data() is not null). Throws std::bad_alloc when memory runs out.
  explicit LargeAllocation(std::size_t bytes, Contents contents = Contents::Uninitialised);
  LargeAllocation(LargeAllocation&& other) noexcept;
  LargeAllocation& operator=(LargeAllocation&& other) noexcept;
  LargeAllocation(const LargeAllocation&) = delete;
  LargeAllocation& operator=(const LargeAllocation&) = delete;
  ~LargeAllocation();

  // Null for a block that was moved from, reset, or never allocated.
  void* data() const noexcept { return m_data; }
  std::size_t size() const noexcept { return m_size; }

  // For a block read front to back once: gives the whole pages within the first `bytes` back
  // to the system, so that memory in use does not hold the read part while the rest is worked
  // through. Those bytes must not be read again. A heap block keeps its pages.
  void releaseFront(std::size_t bytes) noexcept;
  // For a block whose end is no longer needed: gives the whole pages after the first `bytes`
  // back to the system. Those bytes must not be read again. A heap block keeps its pages.
  void releaseBack(std::size_t bytes) noexcept;

  // Frees the block; the allocation is then empty.
  void reset() noexcept;

 private:
  void* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_mappedBytes = 0;  // the mapping's length; 0 for a heap block
};

// For large buffers whose memory another owner allocated (a std::string's or a std::vector's):
// hints that act on the whole pages inside [data, data + size). A system that refuses them
// gives ordinary pages on first touch, so their failures are ignored.

// Asks for huge pages where the system grants them on request.
void adviseHugePages(const void* data, std::size_t size) noexcept;
// Has the system supply every page now, in one call, which on a virtual machine costs a
// fraction of taking them one fault at a time. For writable memory about to be filled whole;
// kernels before Linux 5.14 refuse it.
void populatePages(void* data, std::size_t size) noexcept;

}  // namespace mindloom::platform
