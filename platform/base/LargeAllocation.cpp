#include "platform/base/LargeAllocation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace mindloom::platform {
namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it, which is harmless
#endif

constexpr std::size_t kHugePage = LargeAllocation::kHugePageBytes;

std::uintptr_t systemPageSize() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

// Gives the whole pages inside [data, data + size) the advice; advice is a hint, so a refusal
// changes nothing.
void adviseWholePages(const void* data, std::size_t size, int advice) {
  const std::uintptr_t pageSize = systemPageSize();
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t start = (first + pageSize - 1) / pageSize * pageSize;
  const std::uintptr_t end = (first + size) / pageSize * pageSize;
  if (end <= start) return;
  ::madvise(reinterpret_cast<void*>(start), end - start, advice);
}

// `length` bytes, a whole number of huge pages, mapped at a huge page boundary; null when the
// system refuses. A fresh mapping is only page aligned, so one huge page more is mapped and
// the slack on either side of the boundary given back: a huge page can only back a range
// aligned to its size.
void* mapHugePageAligned(std::size_t length) {
  void* const mapped =
      ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t before = aligned - start;
  if (before > 0) ::munmap(mapped, before);
  ::munmap(reinterpret_cast<void*>(aligned + length), kHugePage - before);
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

LargeAllocation::LargeAllocation(std::size_t bytes, Contents contents) : m_size(bytes) {
  // Sizes this close to the address space's end are a caller's miscount; they must not wrap
  // around to a small block below.
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  if (bytes >= kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    m_data = mapHugePageAligned(rounded);
    if (m_data) {
      m_mappedBytes = rounded;
      return;  // fresh anonymous pages read as zero already
    }
  }
  const std::size_t heapBytes = bytes == 0 ? 1 : bytes;
  m_data = contents == Contents::Zeroed ? std::calloc(heapBytes, 1) : std::malloc(heapBytes);
  if (!m_data) throw std::bad_alloc();
}

LargeAllocation::LargeAllocation(LargeAllocation&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_mappedBytes(std::exchange(other.m_mappedBytes, 0)) {}

LargeAllocation& LargeAllocation::operator=(LargeAllocation&& other) noexcept {
  if (this == &other) return *this;
  reset();
  m_data = std::exchange(other.m_data, nullptr);
  m_size = std::exchange(other.m_size, 0);
  m_mappedBytes = std::exchange(other.m_mappedBytes, 0);
  return *this;
}

LargeAllocation::~LargeAllocation() { reset(); }

void LargeAllocation::releaseFront(std::size_t bytes) noexcept {
  if (m_mappedBytes == 0) return;
  // Only whole pages: the page the read part ends in may still hold bytes to be read.
  const std::size_t pageSize = systemPageSize();
  const std::size_t whole = (bytes < m_size ? bytes : m_size) / pageSize * pageSize;
  if (whole > 0) ::madvise(m_data, whole, MADV_DONTNEED);
}

void LargeAllocation::releaseBack(std::size_t bytes) noexcept {
  if (m_mappedBytes == 0) return;
  // Only whole pages: the page the kept part ends in still holds kept bytes.
  const std::size_t pageSize = systemPageSize();
  const std::size_t kept = (std::min(bytes, m_mappedBytes) + pageSize - 1) / pageSize * pageSize;
  if (kept < m_mappedBytes) ::madvise(static_cast<char*>(m_data) + kept, m_mappedBytes - kept, MADV_DONTNEED);
}

void LargeAllocation::reset() noexcept {
  if (m_mappedBytes > 0)
    ::munmap(m_data, m_mappedBytes);
  else
    std::free(m_data);
  m_data = nullptr;
  m_size = 0;
  m_mappedBytes = 0;
}

void adviseHugePages(const void* data, std::size_t size) noexcept {
  adviseWholePages(data, size, MADV_HUGEPAGE);
}

void populatePages(void* data, std::size_t size) noexcept {
  adviseWholePages(data, size, MADV_POPULATE_WRITE);
}

}  // namespace mindloom::platform
