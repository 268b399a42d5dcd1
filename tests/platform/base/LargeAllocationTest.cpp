// Blocks backed by huge pages from a threshold up, heap memory below it.
#include "platform/base/LargeAllocation.h"

#include <gmock/gmock.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace mindloom::platform {
namespace {

constexpr std::size_t kHuge = LargeAllocation::kHugePageBytes;

std::size_t pageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

bool alignedTo(const void* data, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(data) % alignment == 0;
}

bool allBytesAre(const LargeAllocation& block, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block.data());
  return std::all_of(bytes, bytes + block.size(), [value](unsigned char b) { return b == value; });
}

// Whether the system holds the page at `address` in memory; nullopt when nothing is mapped there.
std::optional<bool> pageResident(const void* address) {
  const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(address) / pageSize() * pageSize();
  unsigned char resident = 0;
  if (::mincore(reinterpret_cast<void*>(page), pageSize(), &resident) != 0) {
    EXPECT_EQ(errno, ENOMEM);
    return std::nullopt;
  }
  return (resident & 1) != 0;
}

TEST(LargeAllocationTest, GivesWritableBlocksAlignedForTheirKind) {
  using Contents = LargeAllocation::Contents;
  struct Case {
    const char* name;
    std::size_t bytes;
    Contents contents;
    bool onHugePages;
  };
  const Case cases[] = {
      {"nothing", 0, Contents::Uninitialised, false},
      {"a few pages", 3 * 4096 + 5, Contents::Uninitialised, false},
      {"a few pages, zeroed", 100'000, Contents::Zeroed, false},
      {"just below the threshold, zeroed", kHuge - 1, Contents::Zeroed, false},
      {"the threshold", kHuge, Contents::Uninitialised, true},
      {"not a whole number of huge pages", 3 * kHuge + 5, Contents::Uninitialised, true},
      {"not a whole number of huge pages, zeroed", 3 * kHuge + 5, Contents::Zeroed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.contents == Contents::Zeroed) {
      // Memory just given back to the heap holds old bytes; a block that is not cleared
      // would likely reuse them.
      void* dirty = std::malloc(c.bytes);
      std::memset(dirty, 0xA5, c.bytes);
      std::free(dirty);
    }
    LargeAllocation block(c.bytes, c.contents);
    ASSERT_NE(block.data(), nullptr);
    EXPECT_EQ(block.size(), c.bytes);
    EXPECT_TRUE(alignedTo(block.data(), alignof(std::max_align_t)));
    if (c.onHugePages) {
      EXPECT_TRUE(alignedTo(block.data(), kHuge));
    }
    if (c.contents == Contents::Zeroed) {
      EXPECT_TRUE(allBytesAre(block, 0));
    }
    std::memset(block.data(), 0x5A, c.bytes);
    EXPECT_TRUE(allBytesAre(block, 0x5A));
  }
}

TEST(LargeAllocationTest, OwnershipMovesWithTheBlockAndEndsWithIt) {
  for (const std::size_t bytes : {std::size_t{4096}, 3 * kHuge + 5}) {
    SCOPED_TRACE(bytes);
    LargeAllocation first(bytes);
    std::memset(first.data(), 0x3C, bytes);
    void* const data = first.data();

    LargeAllocation second(std::move(first));
    EXPECT_EQ(first.data(), nullptr);
    EXPECT_EQ(first.size(), 0u);
    EXPECT_EQ(second.data(), data);
    EXPECT_EQ(second.size(), bytes);
    EXPECT_TRUE(allBytesAre(second, 0x3C));

    LargeAllocation third(kHuge);
    void* const replaced = third.data();
    third = std::move(second);
    EXPECT_EQ(second.data(), nullptr);
    EXPECT_EQ(third.data(), data);
    EXPECT_TRUE(allBytesAre(third, 0x3C));
    // The block it held is unmapped whole, up to its last huge page.
    EXPECT_EQ(pageResident(replaced), std::nullopt);
    EXPECT_EQ(pageResident(static_cast<char*>(replaced) + kHuge - 1), std::nullopt);

    third.reset();
    EXPECT_EQ(third.data(), nullptr);
    EXPECT_EQ(third.size(), 0u);
    if (bytes > kHuge) {
      EXPECT_EQ(pageResident(data), std::nullopt);
      EXPECT_EQ(pageResident(static_cast<char*>(data) + 4 * kHuge - 1), std::nullopt);
    }
  }
}

TEST(LargeAllocationTest, ReleasingTheFrontGivesBackOnlyWholePagesOfAMapping) {
  LargeAllocation block(3 * kHuge);
  std::memset(block.data(), 0x11, block.size());
  auto* const bytes = static_cast<unsigned char*>(block.data());
  const std::size_t read = 2 * pageSize() + 100;

  block.releaseFront(read);
  EXPECT_EQ(pageResident(bytes), false);
  EXPECT_EQ(pageResident(bytes + pageSize()), false);
  // The page the read part ends in still holds bytes to be read.
  EXPECT_EQ(pageResident(bytes + read), true);
  EXPECT_TRUE(std::all_of(bytes + read, bytes + block.size(), [](unsigned char b) { return b == 0x11; }));

  block.releaseFront(SIZE_MAX);  // no further than the block
  EXPECT_EQ(pageResident(bytes + block.size() - 1), false);
}

TEST(LargeAllocationTest, ReleasingTheBackGivesBackOnlyWholePagesOfAMapping) {
  LargeAllocation block(3 * kHuge);
  std::memset(block.data(), 0x33, block.size());
  auto* const bytes = static_cast<unsigned char*>(block.data());
  const std::size_t kept = 2 * pageSize() + 100;

  block.releaseBack(kept);
  // The page the kept part ends in still holds kept bytes.
  EXPECT_EQ(pageResident(bytes + kept - 1), true);
  EXPECT_TRUE(std::all_of(bytes, bytes + kept, [](unsigned char b) { return b == 0x33; }));
  EXPECT_EQ(pageResident(bytes + 3 * pageSize()), false);
  EXPECT_EQ(pageResident(bytes + block.size() - 1), false);
}

TEST(LargeAllocationTest, ReleasingEitherEndOfAHeapBlockKeepsItsBytes) {
  // Heap pages may be shared with other blocks, whose bytes must not vanish.
  LargeAllocation block(4 * pageSize());
  std::memset(block.data(), 0x22, block.size());
  block.releaseFront(block.size());
  block.releaseBack(0);
  EXPECT_TRUE(allBytesAre(block, 0x22));
}

}  // namespace
}  // namespace mindloom::platform
