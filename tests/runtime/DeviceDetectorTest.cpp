/*
 * Tests DeviceDetector at three levels: its static rules for device type, chip and memory;
 * buildCapability run against fake /proc and /sys trees written by FakeSystemRoot; and the Qt
 * object that runs detection in the background. The rule tests feed SystemInfo values or fake
 * roots straight to static functions. The object tests watch isDetectingChanged,
 * currentCapabilityChanged and detectionErrorChanged through QSignalSpy and check what the
 * detector publishes and logs, with LogCapture filtering messages by the logger name below. One
 * last test runs detection on the real host and checks only bounds that sysconf can confirm.
 */
#include "runtime/DeviceDetector.h"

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

// Logger under which the detector writes its detection messages; LogCapture filters on this exact
// name.
constexpr std::string_view kLogger = "ziz.mindloom.devicedetector/detection";
// 128 MiB per memory block: 128 blocks make 16 GiB and 256 blocks make 32 GiB in the fakes below.
constexpr std::uint64_t kBlock128MiB = 0x8000000;
constexpr auto XS = ModelSize::ExtraSmall, S = ModelSize::Small, M = ModelSize::Medium, L = ModelSize::Large;

// ---- Fake machines

// A Linux laptop with an Intel processor and 16 GiB installed (15.3 GiB in MemTotal).
void makeIntelPc(FakeSystemRoot& root) {
  // The blocks give 16 GiB installed, while MemTotal is about 15.3 GiB; the expected capability is
  // 16, so the block count takes precedence when both exist.
  root.dmi("20XW004MGE", "ThinkPad X1 Carbon Gen 9")
      .cpuinfo("processor\t: 0\nmodel name\t: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\n")
      .onlineCpus("0-7")
      .memoryBlocks(kBlock128MiB, 128)
      .memTotalKiB(16'012'345);
}

// A Raspberry Pi 4 with 4 GiB, known only through its device tree and MemTotal.
void makeArmBoard(FakeSystemRoot& root) {
  // With no memory blocks, MemTotal is used: 3,884,956 KiB is about 3.7 GiB, which truncates to 3,
  // and 3 × 3/4 gives 2 usable.
  root.deviceTreeModel("Raspberry Pi 4 Model B Rev 1.4")
      .cpuinfo("processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\n")
      .onlineCpus("0-3")
      .memTotalKiB(3'884'956);
}

// Linux on an Apple M1 Pro laptop, whose device tree names the machine and its chip.
void makeAppleSiliconLaptop(FakeSystemRoot& root) {
  // No MemTotal is written, so the 32 GiB total comes from 256 blocks of 128 MiB alone.
  root.deviceTreeModel("Apple MacBook Pro (14-inch, M1 Pro, 2021)")
      .cpuinfo("processor\t: 0\nCPU implementer\t: 0x61\n")
      .onlineCpus("0-9")
      .memoryBlocks(kBlock128MiB, 256);
}

// ---- Rules

TEST(DeviceDetectorTest, DeviceTypeFromModelIdentifier) {
  // Matching is case-sensitive and anchored at the start ("mac14,2" and "iMac21,1" are Unknown).
  // For Mac16, any minor not listed, and even a missing one, falls to MacMini, while Mac13 and
  // Mac15 need a known minor.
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
    SCOPED_TRACE(identifier);
    EXPECT_EQ(DeviceDetector::deviceTypeFromModelIdentifier(identifier), expected);
  }
}

// A recognised product name decides, and the identifier is used only when the name means nothing,
// as "Mac15,7" with a foreign name shows; the name may be embedded in longer text.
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

// Only a decision from the identifier logs at info, and an undecided type logs at error with the
// product name lower-cased.
TEST(DeviceDetectorTest, DeviceTypeLogsHowItDecided) {
  LogCapture log;
  DeviceDetector::detectDeviceType({.modelIdentifier = "Mac14,3"});
  DeviceDetector::detectDeviceType({.modelIdentifier = "20XW004MGE", .productName = "ThinkPad X1"});
  EXPECT_THAT(log.messages(std::string(kLogger), spdlog::level::info),
              ElementsAre("Device type detected from model code: Mac mini"));
  EXPECT_THAT(log.messages(std::string(kLogger), spdlog::level::err),
              ElementsAre("Unknown device type for model: 20XW004MGE, product: thinkpad x1"));
}

// Max and Pro markers are read from the brand, an Apple brand without a known marker falls to M3,
// and an empty brand with a "Mac" identifier also gives M3.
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

// The brand string is checked before the identifier, so a foreign processor brand wins even when
// the identifier contains "Mac".
TEST(DeviceDetectorTest, IntelOrAmdMachineWithMacInItsModelNameIsNoAppleChip) {
  // Read literally, "the identifier contains mac" makes every Intel Mac, and every virtual
  // machine whose product name is "Virtual Machine", an M3 with a neural engine.
  const SystemInfo intelMac{.modelIdentifier = "MacBookPro16,1",
                            .cpuBrandString = "Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz"};
  EXPECT_EQ(DeviceDetector::detectChipType(intelMac), ChipType::Intel);
  const SystemInfo virtualMachine{.modelIdentifier = "Virtual Machine",
                                  .cpuBrandString = "AMD EPYC 7763 64-Core"};
  EXPECT_EQ(DeviceDetector::detectChipType(virtualMachine), ChipType::Unknown);
}

// Total is KiB >> 20, truncated, and usable is total × 3/4, truncated, but never below 1. For
// example, 15 gives 11, 2 gives 1, and 512 MiB gives {0, 1}.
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
    root.memTotalKiB(c.kibibytes);
    EXPECT_EQ(DeviceDetector::readMemory(root.path()), c.expected);
  }
}

TEST(DeviceDetectorTest, UnreadableMemoryFailsTheBuild) {
  FakeSystemRoot root;
  makeIntelPc(root);
  // Removing both memory sources leaves nothing to size memory from.
  root.remove("proc/meminfo").remove("sys/devices/system/memory");
  try {
    DeviceDetector::buildCapability(root.path());
    // FAIL returns from the test without throwing, so it is reached only when no exception was
    // thrown and is not caught below.
    FAIL() << "built a capability without a memory size";
  } catch (const DeviceDetectionError& error) {
    EXPECT_EQ(error, DeviceDetectionError(DeviceDetectionError::Kind::MemoryDetectionFailed));
    EXPECT_STREQ(error.what(), "Unable to detect system memory information");
  }
}

// Every fake expects no GPU cores and no Metal support, which holds for anything detected from
// these files.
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
        .estimatedInferenceSpeed = 2.0,
        .thermalThrottlingRisk = ThermalRisk::High}},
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
        .estimatedInferenceSpeed = 5.0,
        .thermalThrottlingRisk = ThermalRisk::High}},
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
    c.make(root);
    EXPECT_EQ(DeviceDetector::buildCapability(root.path()), c.expected);
  }
}

// ---- The published state

// Waits until the detection under way, or the one queued at construction, has ended.
void waitForDetection(DeviceDetector& detector, QSignalSpy& isDetectingChanged) {
  while (isDetectingChanged.empty() || detector.isDetecting()) ASSERT_TRUE(isDetectingChanged.wait(10'000));
}

// Right after construction the detector is not yet detecting and has nothing published, so spies
// attached now still see the true-then-false pair once waitForDetection runs the event loop.
TEST(DeviceDetectorTest, PublishesTheFirstDetectionByItself) {
  FakeSystemRoot root;
  makeIntelPc(root);
  LogCapture log;
  DeviceDetector detector(root.path());
  EXPECT_FALSE(detector.isDetecting());
  EXPECT_FALSE(detector.currentCapability());
  QSignalSpy isDetectingChanged(&detector, &DeviceDetector::isDetectingChanged);
  QSignalSpy capabilityChanged(&detector, &DeviceDetector::currentCapabilityChanged);

  waitForDetection(detector, isDetectingChanged);
  EXPECT_EQ(isDetectingChanged.count(), 2);  // true, then false
  EXPECT_EQ(capabilityChanged.count(), 1);
  // The published value must equal a direct build from the same root, so the background path adds
  // nothing of its own.
  EXPECT_EQ(detector.currentCapability(), DeviceDetector::buildCapability(root.path()));
  EXPECT_FALSE(detector.detectionError());
  EXPECT_THAT(log.messages(std::string(kLogger), spdlog::level::info),
              Contains("Device detection completed: Unknown with Intel (Memory: 12/16GB)"));
}

TEST(DeviceDetectorTest, FailedDetectionKeepsTheEarlierCapability) {
  FakeSystemRoot root;
  makeIntelPc(root);
  DeviceDetector detector(root.path());
  QSignalSpy isDetectingChanged(&detector, &DeviceDetector::isDetectingChanged);
  waitForDetection(detector, isDetectingChanged);
  const auto detected = detector.currentCapability();
  ASSERT_TRUE(detected);

  // The failure is set up after the first success, to check that the earlier capability survives
  // the failure.
  root.remove("proc/meminfo").remove("sys/devices/system/memory");
  LogCapture log;
  // Old signals are cleared so that waitForDetection waits for this run rather than returning on
  // the first run's signals.
  isDetectingChanged.clear();
  detector.detectCapabilities();
  // detectCapabilities sets isDetecting before it returns, not later from the event loop.
  EXPECT_TRUE(detector.isDetecting());
  waitForDetection(detector, isDetectingChanged);
  EXPECT_EQ(detector.detectionError(),
            DeviceDetectionError(DeviceDetectionError::Kind::MemoryDetectionFailed));
  EXPECT_EQ(detector.currentCapability(), detected);
  EXPECT_THAT(log.messages(std::string(kLogger), spdlog::level::err),
              Contains("Device detection failed: Unable to detect system memory information"));

  // The next detection clears the error as it starts and publishes what it finds.
  root.memTotalKiB(8ull << 20).remove("sys/devices/system/memory");
  // Attached after the failed run, so it counts only the clearing done at the start of the next
  // run.
  QSignalSpy errorChanged(&detector, &DeviceDetector::detectionErrorChanged);
  detector.detectCapabilities();
  EXPECT_FALSE(detector.detectionError());
  EXPECT_EQ(errorChanged.count(), 1);
  waitForDetection(detector, isDetectingChanged);
  EXPECT_FALSE(detector.detectionError());
  ASSERT_TRUE(detector.currentCapability());
  EXPECT_EQ(detector.currentCapability()->totalMemoryGB, 8);
}

// Runs on the host machine, so only loose bounds are checked. Installed RAM can exceed what the
// page count reports, hence the use of EXPECT_GE.
TEST(DeviceDetectorTest, ThisMachine) {
  DeviceDetector detector;
  QSignalSpy isDetectingChanged(&detector, &DeviceDetector::isDetectingChanged);
  waitForDetection(detector, isDetectingChanged);
  ASSERT_FALSE(detector.detectionError()) << detector.detectionError()->what();
  ASSERT_TRUE(detector.currentCapability());
  const DeviceCapability& capability = *detector.currentCapability();
  // Page count times page size, shifted right by 30, gives whole GiB rounded down, the same
  // truncation readMemory uses.
  const auto physicalGB = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE) >> 30);
  EXPECT_GE(capability.totalMemoryGB, physicalGB);
  EXPECT_EQ(capability.cpuCoreCount, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_FALSE(capability.metalSupported);
  EXPECT_EQ(capability.gpuCoreCount, 0);
  // Attaches the detected capability as JSON to the test report, and also prints it so it appears
  // in plain test output.
  RecordProperty("capability", platform::Json(capability).dump());
  std::cout << "detected: " << platform::Json(capability).dump() << "\n";
}

}  // namespace
}  // namespace mindloom
