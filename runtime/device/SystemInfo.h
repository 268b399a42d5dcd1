#pragma once

// The facts about the machine that device detection starts from, read from the files Linux
// publishes under a system root: "/" for this machine, a folder built by a test otherwise.
// Nothing here starts a child process; only regular files are read, and any of them may be
// missing. The functions keep no state and may be called from any thread.
//
//   modelIdentifier  /sys/class/dmi/id/product_name (PCs, Intel Macs: "MacBookPro16,1"),
//                    else /proc/device-tree/model (ARM boards)
//   cpuBrandString   the first "model name" of /proc/cpuinfo, else the device tree's model:
//                    arm64 kernels name no processor, and the board's model names its chip
//                    ("Apple MacBook Air (M2, 2022)")
//   cpuCoreCount     the CPUs listed in /sys/devices/system/cpu/online ("0-3,6")
//   productName      /sys/class/dmi/id/product_family ("MacBook Pro"), else the device tree's model
//   memory           the online blocks of /sys/devices/system/memory times block_size_bytes,
//                    else MemTotal of /proc/meminfo
//
// Beside these, what a PC without an Apple chip is judged by (see DeviceDetector.h):
//   vendor           /sys/class/dmi/id/sys_vendor ("Apple Inc." on an Intel Mac)
//   processorName    x86: the first "model name", runs of spaces collapsed; ARM: the SoC ("Hardware"
//                    of /proc/cpuinfo, else the last entry of /proc/device-tree/compatible, upper-cased
//                    after its vendor prefix) with the cores' names from "CPU implementer" and
//                    "CPU part" ("BCM2711 (Cortex-A72)"); an arm64 kernel writes no model name
//   physicalCoreCount  distinct "physical id"/"core id" pairs of /proc/cpuinfo; 0 when it lists none
//   vectorExtension  the kernels the model runtime can use, from the first "flags" line
//   formFactor       /sys/class/dmi/id/chassis_type (SMBIOS chassis codes)
//   thermalHeadroomCelsius  over /sys/class/thermal/thermal_zone*, the least distance between a
//                    zone's temperature and its lowest passive, hot or critical trip point
//   frequencyLimited a thermal_throttle count above 0 under /sys/devices/system/cpu/cpu*, or a
//                    cpufreq policy whose scaling_max_freq is below 90 % of cpuinfo_max_freq
//   reportsThrottling  whether the kernel lists thermal_throttle counters or a cpufreq policy
//                    with both frequencies at all (many virtual machines list neither)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mindloom {

// The widest vector kernels of the model runtime that the processor can run.
enum class VectorExtension {
  Baseline,  // SSE2 on x86, NEON on arm64: what the compiler vectorises for by default
  Avx2,      // AVX2 with FMA and F16C
  Avx512,    // AVX-512 F, BW, VL and VNNI, besides the AVX2 set
};

// How the machine is built, as far as cooling goes.
enum class FormFactor {
  Unknown,   // no chassis code (ARM boards, many virtual machines) or "Other"/"Unknown"
  Desktop,   // desktops, towers, all-in-ones
  Server,    // server chassis, rack mounts, blades
  Portable,  // laptops, notebooks, convertibles, tablets
  Compact,   // mini PCs, stick PCs: desktop parts with a laptop's cooling
};

struct SystemInfo {
  std::string modelIdentifier{};
  std::string cpuBrandString{};
  std::int64_t cpuCoreCount = 0;  // logical CPUs online
  std::string productName{};      // empty when there is none

  std::string vendor{};
  std::string processorName{};
  std::int64_t physicalCoreCount = 0;
  VectorExtension vectorExtension = VectorExtension::Baseline;
  FormFactor formFactor = FormFactor::Unknown;
  std::optional<double> thermalHeadroomCelsius{};  // none without a zone that has a trip point
  bool frequencyLimited = false;
  bool reportsThrottling = false;

  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// The four facts. Texts are decoded as UTF-8 up to the first zero byte (invalid bytes
// replaced) and trimmed; a text that cannot be read is empty and a core count that cannot be
// read is 0.
SystemInfo readSystemInfo(const std::filesystem::path& systemRoot);

// The installed RAM in bytes; none when neither source can be read. MemTotal alone leaves out
// what the firmware and the kernel reserve at boot, so it reads a 16 GiB machine as 15 GiB,
// which would put it a size class lower; the memory blocks count the installed RAM. When both
// are readable the larger wins, in case the blocks list only part of the memory.
std::optional<std::uint64_t> readInstalledMemoryBytes(const std::filesystem::path& systemRoot);

}  // namespace mindloom
