/*
 * Tests DeviceDetector, which turns what a Linux system root shows (DMI, device tree,
 * /proc/cpuinfo, the online CPU list, memory blocks, meminfo, thermal zones, throttle counters and
 * cpufreq policies) into a DeviceCapability. The rule tests call the static steps one at a time on
 * hand-built SystemInfo values. The machine tests write whole file trees into a FakeSystemRoot and
 * pass its path as the root. detect() returns the capability together with a chip name and whether
 * heat was reported. The last tests drive a DeviceDetector object, whose constructor queues one
 * detection that runs while the test waits on Qt signals, and check what it publishes through
 * isDetecting, currentCapability, detectionError and chipName.
 */
#include "runtime/device/DeviceDetector.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <QSignalSpy>
#include <iostream>

#include "tests/fixtures/FakeSystemRoot.h"
#include "tests/fixtures/LogCapture.h"

namespace mindloom {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeSystemRoot;
using ::testing::IsEmpty;
using testing::LogCapture;

// Logger whose info and error messages LogCapture collects and the tests match exactly.
constexpr std::string_view kLogger = "ziz.mindloom.devicedetector/detection";
// 0x8000000 bytes is 128 MiB, so N blocks of it make N × 128 MiB: 128 blocks are 16 GiB, 256 are
// 32 GiB.
constexpr std::uint64_t kBlock128MiB = 0x8000000;
// Short names keep the expected supportedModelSizes lists on one line.
constexpr auto XS = ModelSize::ExtraSmall, S = ModelSize::Small, M = ModelSize::Medium, L = ModelSize::Large;

// ---- Fake machines

// A Linux laptop with an Intel processor and 16 GiB installed (15.3 GiB in MemTotal).
void makeIntelPc(FakeSystemRoot& root) {
  // The 128 blocks of 128 MiB add up to the 16 GiB expected, which must win over the smaller
  // MemTotal; cpuinfo names the processor but gives no core ids or flags, so speed rests on the 8
  // online CPUs alone.
  root.dmi("20XW004MGE", "ThinkPad X1 Carbon Gen 9")
      .cpuinfo("processor\t: 0\nmodel name\t: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\n")
      .onlineCpus("0-7")
      .memoryBlocks(kBlock128MiB, 128)
      .memTotalKiB(16'012'345);
}

// A Raspberry Pi 4 with 4 GiB, known only through its device tree and MemTotal.
void makeArmBoard(FakeSystemRoot& root) {
  // No memory blocks are written, so MemTotal alone sets the size: 3,884,956 KiB is about 3.7 GiB,
  // which floors to 3 GB total and 2 usable.
  root.deviceTreeModel("Raspberry Pi 4 Model B Rev 1.4")
      .cpuinfo("processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\n")
      .onlineCpus("0-3")
      .memTotalKiB(3'884'956);
}

// Linux on an Apple M1 Pro laptop, whose device tree names the machine and its chip.
void makeAppleSiliconLaptop(FakeSystemRoot& root) {
  // No MemTotal is written; the 256 blocks give the 32 GiB expected, and the chip comes from the
  // "M1 Pro" in the device-tree model because cpuinfo carries no model name.
  root.deviceTreeModel("Apple MacBook Pro (14-inch, M1 Pro, 2021)")
      .cpuinfo("processor\t: 0\nCPU implementer\t: 0x61\n")
      .onlineCpus("0-9")
      .memoryBlocks(kBlock128MiB, 256);
}

// ---- Rules

TEST(DeviceDetectorTest, DeviceTypeFromModelIdentifier) {
  // Each identifier with the DeviceType it must map to. Matching is case-sensitive ("mac14,2" is
  // Unknown), other prefixes such as "MacBookPro" or "iMac" are Unknown, and for family 16 any
  // tail not listed, even none, still gives MacMini, while bare "Mac13" and "Mac15" give Unknown.
  const std::pair<std::string_view, DeviceType> cases[] = {
      {"Mac14,2", DeviceType::MacBookAir},
      {"Mac14,15", DeviceType::MacBookAir},
      {"Mac14,3", DeviceType::MacMini},
      {"Mac14,12", DeviceType::MacMini},
      {"Mac14,4", DeviceType::Unknown},
      {"Mac14,5", DeviceType::MacBookPro},
      {"Mac14,11", DeviceType::MacBookPro},
      {"Mac14,13", DeviceType::MacStudio},
      {"Mac14,16", DeviceType::Unknown},
      {"Mac15,3", DeviceType::MacBookAir},
      {"Mac15,7", DeviceType::MacBookPro},
      {"Mac16,1", DeviceType::MacBookPro},
      {"Mac16,10", DeviceType::MacBookPro},
      {"Mac16,11", DeviceType::MacMini},
      {"Mac16,x", DeviceType::MacMini},
      {"Mac16,", DeviceType::MacMini},
      {"Mac16", DeviceType::MacMini},
      {"Mac13,1", DeviceType::MacStudio},
      {"Mac13,2", DeviceType::MacStudio},
      {"Mac13,3", DeviceType::Unknown},
      {"Mac13", DeviceType::Unknown},
      {"Mac15", DeviceType::Unknown},
      {"Mac12,1", DeviceType::Unknown},
      {"MacBookPro18,3", DeviceType::Unknown},
      {"mac14,2", DeviceType::Unknown},
      {"iMac21,1", DeviceType::Unknown},
      {"", DeviceType::Unknown},
      {"Mac,2", DeviceType::Unknown},
  };
  for (const auto& [identifier, expected] : cases) {
    // Names the failing identifier in the output, since all cases run inside one test.
    SCOPED_TRACE(identifier);
    EXPECT_EQ(DeviceDetector::deviceTypeFromModelIdentifier(identifier), expected);
  }
}

// The product name decides whenever it names a DeviceType; an empty or unmatched product name
// falls back to the identifier, so "Mac15,7" with a laptop's product name is still MacBookPro, and
// two unmatched texts give Unknown.
TEST(DeviceDetectorTest, ProductNameWinsOverModelIdentifier) {
  struct Case {
    std::string_view identifier, productName;
    DeviceType expected;
  };
  const Case cases[] = {
      {"Mac14,2", "MacBook Pro", DeviceType::MacBookPro},
      {"Mac14,2", "Mac Studio", DeviceType::MacStudio},
      {"Mac16,11", "Apple MacBook Air (M2, 2022)", DeviceType::MacBookAir},
      {"", "Mac Pro", DeviceType::MacPro},
      {"", "Apple Mac mini (M1, 2020)", DeviceType::MacMini},
      {"iMac20,1", "iMac", DeviceType::IMac},
      {"Mac14,3", "", DeviceType::MacMini},
      {"Mac15,7", "ThinkPad X1 Carbon Gen 9", DeviceType::MacBookPro},
      {"20XW004MGE", "ThinkPad X1 Carbon Gen 9", DeviceType::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.identifier << " / " << c.productName);
    SystemInfo info{.modelIdentifier = std::string(c.identifier), .productName = std::string(c.productName)};
    EXPECT_EQ(DeviceDetector::detectDeviceType(info), c.expected);
  }
}

// Four detections: a known model code, a plain PC, an unknown model code and a virtual machine
// with the vendor set. Only the first logs at info level, and the error lines show the product
// name lowercased.
TEST(DeviceDetectorTest, DeviceTypeLogsHowItDecided) {
  LogCapture log;
  DeviceDetector::detectDeviceType({.modelIdentifier = "Mac14,3"});
  DeviceDetector::detectDeviceType({.modelIdentifier = "20XW004MGE", .productName = "ThinkPad X1"});
  DeviceDetector::detectDeviceType({.modelIdentifier = "Mac99,1", .productName = "Mac"});
  DeviceDetector::detectDeviceType(
      {.modelIdentifier = "Standard PC", .productName = "Virtual Machine", .vendor = "Apple Inc."});
  EXPECT_THAT(log.messages(std::string(kLogger), spdlog::level::info),
              ElementsAre("Device type detected from model code: Mac mini"));
  // Only a machine that says it is Apple's is an unknown Mac; any other PC is simply no Mac.
  EXPECT_THAT(log.messages(std::string(kLogger), spdlog::level::err),
              ElementsAre("Unknown device type for model: Mac99,1, product: mac",
                          "Unknown device type for model: Standard PC, product: virtual machine"));
}

// Chip markers are searched anywhere in the brand string ("(M2, 2022)" gives M2). A vendor string
// without a known marker, or an empty brand with a Mac identifier, gives M3; an x86 brand gives
// Intel or Unknown by its vendor.
TEST(DeviceDetectorTest, ChipFromBrandString) {
  struct Case {
    std::string_view brand, identifier;
    ChipType expected;
  };
  const Case cases[] = {
      {"Apple M2 Ultra", "Mac14,14", ChipType::M2Ultra},
      {"Apple M3 Ultra", "Mac15,14", ChipType::M3},  // no Ultra case for M3
      {"Apple M4 Max", "", ChipType::M4Max},
      {"Apple M4 Pro", "", ChipType::M4Pro},
      {"Apple M1 Pro", "", ChipType::M1Pro},
      {"Apple M1", "", ChipType::M1},
      {"Apple processor", "", ChipType::M3},  // Apple without a marker
      {"Apple MacBook Air (M2, 2022)", "", ChipType::M2},
      {"", "Mac14,2", ChipType::M3},  // the processor does not name itself
      {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", "20XW004MGE", ChipType::Intel},
      {"AMD Ryzen 7 5800X 8-Core Processor", "MS-7C02", ChipType::Unknown},
      {"Raspberry Pi 4 Model B Rev 1.4", "Raspberry Pi 4 Model B Rev 1.4", ChipType::Unknown},
      {"", "", ChipType::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand);
    SystemInfo info{.modelIdentifier = std::string(c.identifier), .cpuBrandString = std::string(c.brand)};
    EXPECT_EQ(DeviceDetector::detectChipType(info), c.expected);
  }
}

TEST(DeviceDetectorTest, IntelOrAmdMachineWithMacInItsModelNameIsNoAppleChip) {
  // Read literally, "the identifier contains mac" makes every Intel Mac, and every virtual
  // machine whose product name is "Virtual Machine", an M3 with a neural engine.
  const SystemInfo intelMac{.modelIdentifier = "MacBookPro16,1",
                            .cpuBrandString = "Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz"};
  // The brand string decides over an identifier that contains "Mac".
  EXPECT_EQ(DeviceDetector::detectChipType(intelMac), ChipType::Intel);
  const SystemInfo virtualMachine{.modelIdentifier = "Virtual Machine",
                                  .cpuBrandString = "AMD EPYC 7763 64-Core"};
  // An x86 server brand with "Machine" in the identifier stays Unknown.
  EXPECT_EQ(DeviceDetector::detectChipType(virtualMachine), ChipType::Unknown);
}

// Total is the KiB floored to whole GiB and usable is three quarters of it floored, never below 1:
// 16 GiB gives 12, 5 gives 3 (3.75), 1 gives 1 (0.75 raised), 512 MiB gives 0 total yet 1 usable,
// and one KiB short of 16 GiB gives 15 and 11.
TEST(DeviceDetectorTest, MemoryIsWholeGigabytesAndThreeQuartersUsable) {
  struct Case {
    std::uint64_t kibibytes;
    DeviceDetector::Memory expected;
  };
  const Case cases[] = {
      {16ull << 20, {16, 12}}, {1ull << 20, {1, 1}},          {2ull << 20, {2, 1}},    {3ull << 20, {3, 2}},
      {512ull << 10, {0, 1}},  {(16ull << 20) - 1, {15, 11}}, {64ull << 20, {64, 48}}, {5ull << 20, {5, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kibibytes);
    FakeSystemRoot root;
    // Only meminfo is written, so these figures rest on MemTotal alone.
    root.memTotalKiB(c.kibibytes);
    EXPECT_EQ(DeviceDetector::readMemory(root.path()), c.expected);
  }
}

TEST(DeviceDetectorTest, UnreadableMemoryFailsTheBuild) {
  FakeSystemRoot root;
  makeIntelPc(root);
  // With both meminfo and the memory block folder gone, no source for the size is left.
  root.remove("proc/meminfo").remove("sys/devices/system/memory");
  // The build must throw; FAIL runs only if it returns. The error compares equal by kind and
  // carries a fixed message.
  try {
    DeviceDetector::buildCapability(root.path());
    FAIL() << "built a capability without a memory size";
  } catch (const DeviceDetectionError& error) {
    EXPECT_EQ(error, DeviceDetectionError(DeviceDetectionError::Kind::MemoryDetectionFailed));
    EXPECT_STREQ(error.what(), "Unable to detect system memory information");
  }
}

// Whole builds of the three machines above; each expects no GPU cores and no Metal, and only the
// M1 Pro case has a neural engine, a Low thermal risk and all four model sizes.
TEST(DeviceDetectorTest, BuildsCapabilitiesOfFakeMachines) {
  struct Case {
    const char* name;
    void (*make)(FakeSystemRoot&);
    DeviceCapability expected;
  };
  const Case cases[] = {
      {"Intel PC",
       makeIntelPc,
       {.deviceType = DeviceType::Unknown,
        .chipType = ChipType::Intel,
        .totalMemoryGB = 16,  // the installed RAM, not the 15 GiB of MemTotal
        .availableMemoryGB = 12,
        .gpuCoreCount = 0,
        .cpuCoreCount = 8,
        .hasNeuralEngine = false,
        .metalSupported = false,
        .recommendedModelSize = S,
        .supportedModelSizes = {XS, S},
        .estimatedInferenceSpeed = 8.0,                  // 8 CPUs without core ids or vector flags
        .thermalThrottlingRisk = ThermalRisk::Medium}},  // no chassis type
      {"ARM board",
       makeArmBoard,
       {.deviceType = DeviceType::Unknown,
        .chipType = ChipType::Unknown,
        .totalMemoryGB = 3,
        .availableMemoryGB = 2,
        .gpuCoreCount = 0,
        .cpuCoreCount = 4,
        .hasNeuralEngine = false,
        .metalSupported = false,
        .recommendedModelSize = XS,
        .supportedModelSizes = {XS},
        .estimatedInferenceSpeed = 2.0,  // 4 cores, halved for 2 usable GB
        .thermalThrottlingRisk = ThermalRisk::Medium}},
      {"Apple silicon laptop",
       makeAppleSiliconLaptop,
       {.deviceType = DeviceType::MacBookPro,
        .chipType = ChipType::M1Pro,
        .totalMemoryGB = 32,
        .availableMemoryGB = 24,
        .gpuCoreCount = 0,
        .cpuCoreCount = 10,
        .hasNeuralEngine = true,
        .metalSupported = false,
        .recommendedModelSize = M,
        .supportedModelSizes = {XS, S, M, L},
        .estimatedInferenceSpeed = 15.0,
        .thermalThrottlingRisk = ThermalRisk::Low}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    // A fresh root per case, so no file of one machine is read for the next.
    c.make(root);
    EXPECT_EQ(DeviceDetector::buildCapability(root.path()), c.expected);
  }
}

// ---- PCs as Linux shows them

using namespace std::string_literals;

// /proc/cpuinfo of an x86 machine as the kernel writes it: one block per logical CPU, the
// hardware threads of a core sharing its core id, each socket its physical id.
std::string x86Cpuinfo(std::string_view vendor, std::string_view modelName, std::string_view flags,
                       int sockets, int coresPerSocket, int threadsPerCore) {
  // Threads form the outer loop, so processors 0 to N−1 are the first thread of every core and the
  // second threads follow with the same core ids: with 1 socket, 8 cores and 2 threads, processors
  // 0–7 and 8–15 both carry core ids 0–7. siblings is cores × threads per socket.
  std::string text;
  int processor = 0;
  for (int thread = 0; thread < threadsPerCore; ++thread)
    for (int socket = 0; socket < sockets; ++socket)
      for (int core = 0; core < coresPerSocket; ++core)
        text += fmt::format(
            "processor\t: {}\nvendor_id\t: {}\ncpu family\t: 6\nmodel name\t: {}\nphysical id\t: {}\n"
            "siblings\t: {}\ncore id\t\t: {}\ncpu cores\t: {}\nflags\t\t: {}\n\n",
            processor++, vendor, modelName, socket, coresPerSocket * threadsPerCore, core, coresPerSocket,
            flags);
  return text;
}

// /proc/cpuinfo of an arm64 kernel: no model name, the cores as MIDR implementer and part.
std::string arm64Cpuinfo(std::initializer_list<std::pair<int, std::string_view>> clusters) {
  // Each pair is a core count and their CPU part; processors are numbered on across the clusters,
  // and every core shares one implementer.
  std::string text;
  int processor = 0;
  for (const auto& [count, part] : clusters)
    for (int core = 0; core < count; ++core)
      text += fmt::format(
          "processor\t: {}\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\n"
          "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: {}\n"
          "CPU revision\t: 3\n\n",
          processor++, part);
  return text;
}

// Each flag set extends the one before, so the AVX-512 set holds every AVX2 flag, which in turn
// holds the base flags.
constexpr std::string_view kBaseFlags =
    "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr sse sse2 ht syscall nx";
const std::string kAvx2Flags =
    std::string(kBaseFlags) + " ssse3 fma cx16 sse4_1 sse4_2 avx f16c bmi1 avx2 bmi2";
const std::string kAvx512Flags =
    kAvx2Flags + " avx512f avx512dq avx512cd avx512bw avx512vl avx512vbmi avx512_vnni avx512_bitalg";

// A thermal zone with its sensor in millidegrees and one trip point.
void thermalZone(FakeSystemRoot& root, int zone, std::string_view type, int milliCelsius,
                 std::string_view tripType, int tripMilliCelsius) {
  // Each value ends in a newline as sysfs shows it; temperatures are in millidegrees Celsius.
  const std::string folder = fmt::format("sys/class/thermal/thermal_zone{}/", zone);
  root.write(folder + "type", std::string(type) + "\n")
      .write(folder + "temp", fmt::format("{}\n", milliCelsius))
      .write(folder + "trip_point_0_type", std::string(tripType) + "\n")
      .write(folder + "trip_point_0_temp", fmt::format("{}\n", tripMilliCelsius));
}

// Writes the policy's current cap and its hardware maximum, both in kHz.
void cpufreqPolicy(FakeSystemRoot& root, int policy, int scalingMaxKHz, int hardwareMaxKHz) {
  const std::string folder = fmt::format("sys/devices/system/cpu/cpufreq/policy{}/", policy);
  root.write(folder + "scaling_max_freq", fmt::format("{}\n", scalingMaxKHz))
      .write(folder + "cpuinfo_max_freq", fmt::format("{}\n", hardwareMaxKHz));
}

// dmi writes the product code and family; vendor and chassis type follow, the chassis as a bare
// number.
void dmiMachine(FakeSystemRoot& root, std::string_view vendor, std::string_view product,
                std::string_view family, int chassisType) {
  root.dmi(product, family)
      .write("sys/class/dmi/id/sys_vendor", std::string(vendor) + "\n")
      .write("sys/class/dmi/id/chassis_type", fmt::format("{}\n", chassisType));
}

// A tower with an 8-core, 16-thread Ryzen and 32 GiB.
void makeRyzenDesktop(FakeSystemRoot& root) {
  // One socket of 8 cores with 2 threads each, matching the 16 online CPUs, and one zone far below
  // its critical trip.
  dmiMachine(root, "Micro-Star International Co., Ltd.", "MS-7C56", "To be filled by O.E.M.", 3);
  root.cpuinfo(x86Cpuinfo("AuthenticAMD", "AMD Ryzen 7 5800X 8-Core Processor", kAvx2Flags, 1, 8, 2))
      .onlineCpus("0-15")
      .memoryBlocks(kBlock128MiB, 256)
      .memTotalKiB(32'794'112);
  thermalZone(root, 0, "acpitz", 16'800, "critical", 105'000);
  // All 16 policies run at their hardware maximum, so nothing is capped.
  for (int policy = 0; policy < 16; ++policy) cpufreqPolicy(root, policy, 4'850'000, 4'850'000);
}

// A notebook with a 4-core, 8-thread Tiger Lake and 16 GiB.
void makeThinkPad(FakeSystemRoot& root) {
  dmiMachine(root, "LENOVO", "20XW004MGE", "ThinkPad X1 Carbon Gen 9", 10);
  // AVX-512 flags give this laptop the factor 3 in the expected speed of 15.
  root.cpuinfo(
          x86Cpuinfo("GenuineIntel", "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz", kAvx512Flags, 1, 4, 2))
      .onlineCpus("0-7")
      .memoryBlocks(kBlock128MiB, 128)
      .memTotalKiB(16'012'345);
  thermalZone(root, 0, "acpitz", 47'000, "critical", 128'000);
  thermalZone(root, 1, "x86_pkg_temp", 52'000, "passive", 100'000);
  // Every CPU gets both throttle counters at zero; makeThrottledThinkPad raises one of them.
  for (int cpu = 0; cpu < 8; ++cpu) {
    root.write(fmt::format("sys/devices/system/cpu/cpu{}/thermal_throttle/core_throttle_count", cpu), "0\n");
    root.write(fmt::format("sys/devices/system/cpu/cpu{}/thermal_throttle/package_throttle_count", cpu),
               "0\n");
    cpufreqPolicy(root, cpu, 4'700'000, 4'700'000);
  }
}

void makeThrottledThinkPad(FakeSystemRoot& root) {
  makeThinkPad(root);
  // This single nonzero counter on one CPU turns the expected risk from Medium to High.
  root.write("sys/devices/system/cpu/cpu3/thermal_throttle/core_throttle_count", "37\n");
}

// A rack server with two 32-core Xeons, 256 GiB and no thermal zones.
void makeXeonServer(FakeSystemRoot& root) {
  dmiMachine(root, "Dell Inc.", "PowerEdge R750", "PowerEdge", 23);
  // Two sockets of 32 cores with 2 threads each: 128 online CPUs and 2048 blocks of 128 MiB (256
  // GiB), with no MemTotal and no thermal zone.
  root.cpuinfo(x86Cpuinfo("GenuineIntel", "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", kAvx512Flags, 2, 32, 2))
      .onlineCpus("0-127")
      .memoryBlocks(kBlock128MiB, 2048);
}

// A server whose old brand string pads with spaces, with its frequency capped to a third.
void makeCappedOldXeon(FakeSystemRoot& root) {
  dmiMachine(root, "HP", "ProLiant DL360p Gen8", "ProLiant", 23);
  // The run of spaces inside the model name must come back collapsed to one in chipName; only the
  // base flags are listed, so there is no vector factor.
  root.cpuinfo(x86Cpuinfo("GenuineIntel", "Intel(R) Xeon(R) CPU           E5-2680 0 @ 2.70GHz", kBaseFlags, 1,
                          8, 2))
      .onlineCpus("0-15")
      .memTotalKiB(64ull << 20);
  // One policy capped at 1.2 GHz of a 3.5 GHz maximum.
  cpufreqPolicy(root, 0, 1'200'000, 3'500'000);
}

// A Raspberry Pi 4 with 4 GiB: no DMI, the board in the device tree.
void makeRaspberryPi(FakeSystemRoot& root) {
  // The s suffix builds a std::string that keeps the zero bytes separating the compatible entries;
  // a plain literal passed as text would end at the first one.
  root.deviceTreeModel("Raspberry Pi 4 Model B Rev 1.4")
      .write("proc/device-tree/compatible", "raspberrypi,4-model-b\0brcm,bcm2711\0"s)
      .cpuinfo(arm64Cpuinfo({{4, "0xd08"}}))
      .onlineCpus("0-3")
      .memTotalKiB(3'884'956);
  thermalZone(root, 0, "cpu-thermal", 48'686, "critical", 110'000);
}

// An RK3588S board with four small and four big cores and 16 GiB, running hot.
void makeRockchipBoard(FakeSystemRoot& root) {
  // Two clusters of four cores with different CPU parts; the zone reads 71 °C against a passive
  // trip at 85 °C.
  root.deviceTreeModel("Orange Pi 5")
      .write("proc/device-tree/compatible", "rockchip,rk3588s-orangepi-5\0rockchip,rk3588s\0"s)
      .cpuinfo(arm64Cpuinfo({{4, "0xd05"}, {4, "0xd0b"}}))
      .onlineCpus("0-7")
      .memTotalKiB(16'069'288);
  thermalZone(root, 0, "soc-thermal", 71'000, "passive", 85'000);
}

// A virtual machine with 8 AVX2 CPUs and 16 GiB: its chassis is "Other", and it lists no
// thermal zone, throttling counter or frequency policy.
void makeVirtualMachine(FakeSystemRoot& root) {
  // Chassis type 1, an empty family, one thread per core, and no thermal, throttle or cpufreq
  // files at all.
  dmiMachine(root, "QEMU", "Standard PC (Q35 + ICH9, 2009)", "", 1);
  root.cpuinfo(x86Cpuinfo("AuthenticAMD", "AMD EPYC 7763 64-Core Processor", kAvx2Flags, 1, 8, 1))
      .onlineCpus("0-7")
      .memTotalKiB(16ull << 20);
}

// Every machine here has an unmatched DeviceType, so each expects Unknown, no neural engine and no
// error line.
TEST(DeviceDetectorTest, JudgesPcsByWhatLinuxShowsOfThem) {
  struct Case {
    const char* name;
    void (*make)(FakeSystemRoot&);
    std::string_view chipName;
    ChipType chip;
    double speed;  // "Excellent" from 30, "Good" from 20, "Fair" from 10
    ThermalRisk risk;
    bool thermalReported = true;
  };
  // The speed comments count a full core as 1 and a second thread as a quarter, times the vector
  // factor: (8 + 8/4) × 2.5 = 25.
  const Case cases[] = {
      // (8 cores + 8 second threads / 4) × 2.5 for AVX2
      {"x86 desktop", makeRyzenDesktop, "AMD Ryzen 7 5800X 8-Core Processor", ChipType::Unknown, 25.0,
       ThermalRisk::Low},
      // (4 + 4 / 4) × 3 for AVX-512
      {"x86 laptop", makeThinkPad, "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz", ChipType::Intel, 15.0,
       ThermalRisk::Medium},
      {"x86 laptop that has throttled", makeThrottledThinkPad,
       "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz", ChipType::Intel, 15.0, ThermalRisk::High},
      // (64 + 64 / 4) × 3
      {"server", makeXeonServer, "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", ChipType::Intel, 240.0,
       ThermalRisk::Low},
      {"server with a frequency cap", makeCappedOldXeon, "Intel(R) Xeon(R) CPU E5-2680 0 @ 2.70GHz",
       ChipType::Intel, 10.0, ThermalRisk::Medium},
      // 4 cores, halved: only 2 GB usable
      {"ARM board", makeRaspberryPi, "BCM2711 (Cortex-A72)", ChipType::Unknown, 2.0, ThermalRisk::Medium},
      // 14 °C below a passive trip point
      {"hot ARM board", makeRockchipBoard, "RK3588S (Cortex-A55 + Cortex-A76)", ChipType::Unknown, 8.0,
       ThermalRisk::High},
      // Nothing to judge heat by: the risk of a machine without a chassis, marked as not reported.
      {"virtual machine", makeVirtualMachine, "AMD EPYC 7763 64-Core Processor", ChipType::Unknown, 20.0,
       ThermalRisk::Medium, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    c.make(root);
    LogCapture log;
    // detect returns the capability with the chip's display name and whether any heat source was
    // found.
    const auto detection = DeviceDetector::detect(root.path());
    EXPECT_EQ(detection.chipName, c.chipName);
    EXPECT_EQ(detection.capability.chipType, c.chip);
    EXPECT_EQ(detection.capability.deviceType, DeviceType::Unknown);
    EXPECT_DOUBLE_EQ(detection.capability.estimatedInferenceSpeed, c.speed);
    EXPECT_EQ(detection.capability.thermalThrottlingRisk, c.risk);
    EXPECT_EQ(detection.thermalReported, c.thermalReported);
    EXPECT_FALSE(detection.capability.hasNeuralEngine);
    // Nothing is wrong with a PC that is no Mac.
    EXPECT_THAT(log.messages(std::string(kLogger), spdlog::level::err), IsEmpty());
  }
}

TEST(DeviceDetectorTest, AMacOfAnUnknownKindIsStillAnError) {
  // Linux on an Intel Mac whose model code the rules do not know.
  FakeSystemRoot root;
  // Vendor "Apple Inc." with a model code the tables lack, chassis type 35 and an x86 processor
  // with base flags only.
  dmiMachine(root, "Apple Inc.", "Macmini6,2", "Mac", 35);
  root.cpuinfo(x86Cpuinfo("GenuineIntel", "Intel(R) Core(TM) i7-3720QM CPU @ 2.60GHz", kBaseFlags, 1, 4, 2))
      .onlineCpus("0-7")
      .memTotalKiB(16ull << 20);
  LogCapture log;
  const auto detection = DeviceDetector::detect(root.path());
  EXPECT_EQ(detection.capability.deviceType, DeviceType::Unknown);
  // A Mac the tables do not know, with no Apple chip, is judged like any PC: a mini PC's chassis.
  EXPECT_EQ(detection.capability.thermalThrottlingRisk, ThermalRisk::Medium);
  // An unmatched model from this vendor still logs the lowercased product in an error.
  EXPECT_THAT(log.messages(std::string(kLogger), spdlog::level::err),
              Contains("Unknown device type for model: Macmini6,2, product: mac"));
  // An Apple chip keeps the chip table's speed and its own name.
  FakeSystemRoot appleSilicon;
  makeAppleSiliconLaptop(appleSilicon);
  // The M1 Pro laptop's speed, 15.0, comes from the chip table rather than the core formula, and
  // its chipName is the chip, not the device-tree text.
  const auto apple = DeviceDetector::detect(appleSilicon.path());
  EXPECT_EQ(apple.chipName, "M1 Pro");
  EXPECT_EQ(apple.capability.estimatedInferenceSpeed, 15.0);
}

// ---- The published state

// Waits until the detection under way, or the one queued at construction, has ended.
void waitForDetection(DeviceDetector& detector, QSignalSpy& isDetectingChanged) {
  while (isDetectingChanged.empty() || detector.isDetecting()) ASSERT_TRUE(isDetectingChanged.wait(10'000));
}

TEST(DeviceDetectorTest, PublishesTheFirstDetectionByItself) {
  FakeSystemRoot root;
  makeIntelPc(root);
  LogCapture log;
  // Right after construction nothing runs and nothing is published; the spies made afterwards
  // still catch every signal because the queued detection has not started yet.
  DeviceDetector detector(root.path());
  EXPECT_FALSE(detector.isDetecting());
  EXPECT_FALSE(detector.currentCapability());
  QSignalSpy isDetectingChanged(&detector, &DeviceDetector::isDetectingChanged);
  QSignalSpy capabilityChanged(&detector, &DeviceDetector::currentCapabilityChanged);

  waitForDetection(detector, isDetectingChanged);
  EXPECT_EQ(isDetectingChanged.count(), 2);  // true, then false
  EXPECT_EQ(capabilityChanged.count(), 1);
  // The published capability equals a direct build on the same root.
  EXPECT_EQ(detector.currentCapability(), DeviceDetector::buildCapability(root.path()));
  EXPECT_FALSE(detector.detectionError());
  // The chip as the settings page names it.
  EXPECT_EQ(detector.chipName(), "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz");
  // The completion line shows device type, chip name and usable/total memory.
  EXPECT_THAT(
      log.messages(std::string(kLogger), spdlog::level::info),
      Contains("Device detection completed: Unknown with 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz "
               "(Memory: 12/16GB)"));
}

TEST(DeviceDetectorTest, FailedDetectionKeepsTheEarlierCapability) {
  FakeSystemRoot root;
  makeIntelPc(root);
  DeviceDetector detector(root.path());
  QSignalSpy isDetectingChanged(&detector, &DeviceDetector::isDetectingChanged);
  waitForDetection(detector, isDetectingChanged);
  const auto detected = detector.currentCapability();
  ASSERT_TRUE(detected);

  // With both memory sources gone, the next detection fails.
  root.remove("proc/meminfo").remove("sys/devices/system/memory");
  LogCapture log;
  isDetectingChanged.clear();
  // detectCapabilities marks the detector busy at once, before the work ends.
  detector.detectCapabilities();
  EXPECT_TRUE(detector.isDetecting());
  waitForDetection(detector, isDetectingChanged);
  EXPECT_EQ(detector.detectionError(),
            DeviceDetectionError(DeviceDetectionError::Kind::MemoryDetectionFailed));
  // A failure sets detectionError but keeps the last good capability published.
  EXPECT_EQ(detector.currentCapability(), detected);
  EXPECT_THAT(log.messages(std::string(kLogger), spdlog::level::err),
              Contains("Device detection failed: Unable to detect system memory information"));

  // The next detection clears the error as it starts and publishes what it finds.
  root.memTotalKiB(8ull << 20).remove("sys/devices/system/memory");
  // Memory blocks are removed again so that the 8 GiB of MemTotal is the only size to find.
  QSignalSpy errorChanged(&detector, &DeviceDetector::detectionErrorChanged);
  detector.detectCapabilities();
  // The old error is cleared inside detectCapabilities and signalled once, before the new
  // detection ends.
  EXPECT_FALSE(detector.detectionError());
  EXPECT_EQ(errorChanged.count(), 1);
  waitForDetection(detector, isDetectingChanged);
  EXPECT_FALSE(detector.detectionError());
  ASSERT_TRUE(detector.currentCapability());
  // 8 GiB of MemTotal floors to exactly 8.
  EXPECT_EQ(detector.currentCapability()->totalMemoryGB, 8);
}

TEST(DeviceDetectorTest, ThisMachine) {
  // Runs on the real machine with no root given.
  DeviceDetector detector;
  QSignalSpy isDetectingChanged(&detector, &DeviceDetector::isDetectingChanged);
  waitForDetection(detector, isDetectingChanged);
  ASSERT_FALSE(detector.detectionError()) << detector.detectionError()->what();
  ASSERT_TRUE(detector.currentCapability());
  const DeviceCapability& capability = *detector.currentCapability();
  // Physical pages times page size, shifted down to whole GiB; totalMemoryGB must reach at least
  // this floor.
  const auto physicalGB = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE) >> 30);
  EXPECT_GE(capability.totalMemoryGB, physicalGB);
  // The core count must match the online processors sysconf reports.
  EXPECT_EQ(capability.cpuCoreCount, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_FALSE(capability.metalSupported);
  EXPECT_EQ(capability.gpuCoreCount, 0);
  // The capability's JSON is recorded in the test report and printed for whoever reads the run.
  RecordProperty("capability", platform::Json(capability).dump());
  std::cout << "detected: " << platform::Json(capability).dump() << "\n";
}

}  // namespace
}  // namespace mindloom
