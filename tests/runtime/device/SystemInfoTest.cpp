/*
 * Tests readSystemInfo and readInstalledMemoryBytes, which read a root's DMI files, device-tree
 * model, /proc/cpuinfo, online CPU list, memory block folder and /proc/meminfo. readSystemInfo
 * fills the identifier, brand string, core count, product and processor names, with empty texts
 * and zero cores where files are missing. readInstalledMemoryBytes takes the larger of the online
 * block total and MemTotal, uses MemTotal alone when the blocks are unusable, and gives no value
 * when neither is readable. Each test writes those files into a FakeSystemRoot; the last one reads
 * "/" and compares with sysconf.
 */
#include "runtime/device/SystemInfo.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/fixtures/FakeSystemRoot.h"

namespace mindloom {
namespace {

using testing::FakeSystemRoot;

constexpr std::uint64_t kGiB = 1ull << 30;
// 128 MiB, the block size the kernel commonly reports.
constexpr std::uint64_t kBlock128MiB = 0x8000000;

// Two processor blocks; the core count must still come from the online list (8), not from counting
// these.
constexpr std::string_view kIntelCpuinfo =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\n";

// arm64 kernels name no processor in /proc/cpuinfo.
constexpr std::string_view kArm64Cpuinfo =
    "processor\t: 0\n"
    "BogoMIPS\t: 108.00\n"
    "Features\t: fp asimd evtstrm crc32 cpuid\n"
    "CPU implementer\t: 0x41\n"
    "CPU part\t: 0xd08\n";

TEST(SystemInfoTest, ReadsAnX86PcFromDmiAndCpuinfo) {
  FakeSystemRoot root;
  // product_name is read as the identifier and the second text as the product name; memoryBlocks
  // also adds 4 offline blocks that must not count.
  root.dmi("20XW004MGE", "ThinkPad X1 Carbon Gen 9")
      .cpuinfo(kIntelCpuinfo)
      .onlineCpus("0-7")
      .memoryBlocks(kBlock128MiB, 128, 4)
      .memTotalKiB(16'012'345);
  EXPECT_EQ(readSystemInfo(root.path()),
            (SystemInfo{.modelIdentifier = "20XW004MGE",
                        .cpuBrandString = "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz",
                        .cpuCoreCount = 8,
                        .productName = "ThinkPad X1 Carbon Gen 9",
                        .processorName = "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz"}));
  // 128 online blocks of 128 MiB; the offline ones are not installed memory in use.
  EXPECT_EQ(readInstalledMemoryBytes(root.path()), 16 * kGiB);
}

TEST(SystemInfoTest, ReadsAnArmBoardFromTheDeviceTree) {
  FakeSystemRoot root;
  root.deviceTreeModel("Raspberry Pi 4 Model B Rev 1.4")
      .cpuinfo(kArm64Cpuinfo)
      .onlineCpus("0-3")
      .memTotalKiB(3'884'956);
  // With no DMI and no model name in cpuinfo, the device-tree model fills identifier, brand string
  // and product name, and the processor name comes from the CPU lines.
  EXPECT_EQ(readSystemInfo(root.path()), (SystemInfo{.modelIdentifier = "Raspberry Pi 4 Model B Rev 1.4",
                                                     .cpuBrandString = "Raspberry Pi 4 Model B Rev 1.4",
                                                     .cpuCoreCount = 4,
                                                     .productName = "Raspberry Pi 4 Model B Rev 1.4",
                                                     .processorName = "Cortex-A72"}));
  // Without memory blocks, MemTotal is what there is.
  EXPECT_EQ(readInstalledMemoryBytes(root.path()), 3'884'956ull * 1024);
}

TEST(SystemInfoTest, MissingFilesGiveEmptyTextsZeroCoresAndNoMemory) {
  FakeSystemRoot root;
  // An empty root and a missing folder both give the default SystemInfo and no memory size.
  EXPECT_EQ(readSystemInfo(root.path()), SystemInfo{});
  EXPECT_EQ(readInstalledMemoryBytes(root.path()), std::nullopt);
  EXPECT_EQ(readSystemInfo(root.path() / "no such folder"), SystemInfo{});
}

TEST(SystemInfoTest, InstalledMemoryIsNotUnderReportedByMemTotal) {
  struct Case {
    const char* name;
    std::uint64_t blockSize;
    int onlineBlocks, offlineBlocks;
    std::string blockSizeText;  // replaces the written block size when not empty
    std::optional<std::uint64_t> memTotalKiB;
    std::optional<std::uint64_t> expected;
  };
  // Online blocks × block size against MemTotal × 1024: 192 × 128 MiB = 24 GiB beats 24,682,152
  // KiB (about 23.5 GiB), 32 × 2 GiB = 64 GiB beats 65,000,000 KiB, and 8 blocks (1 GiB) lose to a
  // 4 GiB MemTotal. A "0x" prefix, a zero size, or 2^62 × 8 overflowing 64 bits drops the blocks
  // for MemTotal.
  const Case cases[] = {
      // The kernel keeps about half a GiB of a 24 GiB machine out of MemTotal.
      {"blocks beat MemTotal", kBlock128MiB, 192, 0, "", 24'682'152, 24 * kGiB},
      {"large blocks", 2 * kGiB, 32, 0, "", 65'000'000, 64 * kGiB},
      {"blocks without MemTotal", kBlock128MiB, 8, 0, "", std::nullopt, kGiB},
      {"blocks listing part of the memory", kBlock128MiB, 8, 0, "", 4 * 1024 * 1024, 4 * kGiB},
      {"no block online", kBlock128MiB, 0, 16, "", 1'000'000, 1'000'000ull * 1024},
      {"block size not hexadecimal", kBlock128MiB, 16, 0, "0x8000000", 1'000'000, 1'000'000ull * 1024},
      {"block size zero", kBlock128MiB, 16, 0, "0", 1'000'000, 1'000'000ull * 1024},
      {"block count overflows", 1ull << 62, 8, 0, "", 1'000'000, 1'000'000ull * 1024},
      {"nothing readable", kBlock128MiB, 0, 0, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    root.memoryBlocks(c.blockSize, c.onlineBlocks, c.offlineBlocks);
    // Overwrites the size file memoryBlocks wrote, whose text is bare hex digits.
    if (!c.blockSizeText.empty()) root.write("sys/devices/system/memory/block_size_bytes", c.blockSizeText);
    if (c.memTotalKiB) root.memTotalKiB(*c.memTotalKiB);
    EXPECT_EQ(readInstalledMemoryBytes(root.path()), c.expected);
  }
}

TEST(SystemInfoTest, MalformedMeminfoIsNoMemorySize) {
  // MemTotal must be present, in kB, and a number that is non-negative, fits and is above zero;
  // any other form gives no size.
  for (std::string_view meminfo :
       {"MemTotal: 16 GB\n", "MemTotal: kB\n", "MemFree: 100 kB\n", "MemTotal: -5 kB\n",
        "MemTotal: 99999999999999999999 kB\n", "MemTotal: 0 kB\n"}) {
    SCOPED_TRACE(meminfo);
    FakeSystemRoot root;
    root.write("proc/meminfo", meminfo);
    EXPECT_EQ(readInstalledMemoryBytes(root.path()), std::nullopt);
  }
}

TEST(SystemInfoTest, CountsKernelCpuLists) {
  // Single CPUs and inclusive ranges are summed across commas, so "0-3,6,8-11" is 4 + 1 + 4 = 9; a
  // reversed or open range, an empty list or non-digits give 0.
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"0", 1}, {"0-7", 8}, {"0-3,6,8-11", 9}, {"0,2", 2}, {"3-1", 0}, {"", 0}, {"0-", 0}, {"a-b", 0},
  };
  for (const auto& [list, expected] : cases) {
    SCOPED_TRACE(list);
    FakeSystemRoot root;
    root.onlineCpus(list);
    EXPECT_EQ(readSystemInfo(root.path()).cpuCoreCount, expected);
  }
}

TEST(SystemInfoTest, TextsStopAtZeroByteAndReplaceInvalidUtf8) {
  FakeSystemRoot root;
  // Explicit lengths keep every byte: the product name holds a byte that is no valid UTF-8, and
  // the device-tree model has a zero byte followed by more text, which the reader must drop.
  root.write("sys/class/dmi/id/product_name", std::string("Board\xff X\n", 9))
      .write("proc/device-tree/model", std::string("Pine64 \xc3\xa9 board\0garbage", 23))
      .cpuinfo("model name\t:   Some CPU  \n");
  const SystemInfo info = readSystemInfo(root.path());
  EXPECT_EQ(info.modelIdentifier, "Board\xef\xbf\xbd X");  // U+FFFD
  EXPECT_EQ(info.productName, "Pine64 \xc3\xa9 board");
  // Spaces around the cpuinfo value are trimmed on both sides.
  EXPECT_EQ(info.cpuBrandString, "Some CPU");
}

TEST(SystemInfoTest, ReadsOnlyRegularFiles) {
  // A FIFO where a fact is expected would block the read forever.
  FakeSystemRoot root;
  root.dmi("placeholder", "Family");
  // The reader must skip the FIFO without opening it, leaving the identifier empty, and still read
  // the family file.
  const auto fifo = root.path() / "sys/class/dmi/id/product_name";
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const SystemInfo info = readSystemInfo(root.path());
  EXPECT_EQ(info.modelIdentifier, "");
  EXPECT_EQ(info.productName, "Family");
}

TEST(SystemInfoTest, ThisMachine) {
  const SystemInfo info = readSystemInfo("/");
  EXPECT_EQ(info.cpuCoreCount, ::sysconf(_SC_NPROCESSORS_ONLN));
  const auto installed = readInstalledMemoryBytes("/");
  ASSERT_TRUE(installed);
  const auto physicalBytes = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  // Installed memory must be at least physical pages times page size.
  EXPECT_GE(*installed, physicalBytes);
  RecordProperty("modelIdentifier", info.modelIdentifier);
  RecordProperty("cpuBrandString", info.cpuBrandString);
  RecordProperty("productName", info.productName);
  RecordProperty("installedBytes", std::to_string(*installed));
}

}  // namespace
}  // namespace mindloom
