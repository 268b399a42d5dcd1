#pragma once

#include <QFuture>
#include <QObject>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/device/DeviceCapability.h"
#include "runtime/device/DeviceDetectionError.h"
#include "runtime/device/SystemInfo.h"

namespace spdlog {
class logger;
}

namespace mindloom {

// Finds out what the machine offers for running local models and publishes it as one
// DeviceCapability: device type, chip, total and usable memory, core counts, GPU support, and
// the sizes, speed and thermal risk that the capability rules derive from them. The facts come
// from the files Linux publishes under a system root (see SystemInfo.h); there is no Metal, so
// GPU support is always false with 0 GPU cores.
//
// The chip table and the device-type rules only know Macs. A PC without an Apple chip is
// judged by what Linux shows of its processor instead: its speed estimate comes from its cores
// and vector kernels (estimateCpuSpeed) and, unless it is a Mac, its thermal risk from its
// chassis, its thermal zones and its frequency limits (assessThermalRisk); the chip shown to
// the user is the processor's own name.
//
// Main thread only: the properties change there and nowhere else. The file reads of a
// detection run on the worker pool and the result comes back to the main thread. The static
// steps below are blocking, keep no state and may be called from any thread.
class DeviceDetector : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isDetecting READ isDetecting NOTIFY isDetectingChanged)

 public:
  // A capability and the name of the chip for people: the chip's raw value for an Apple chip,
  // else the processor's own name ("AMD Ryzen 7 5800X 8-Core Processor"), else the raw value.
  // The capability always holds a thermal risk; thermalReported says whether the machine told
  // anything to judge it by (a Mac's model, a chassis, a thermal zone, throttling counters or
  // frequency limits), which many virtual machines do not.
  struct Detection {
    DeviceCapability capability;
    std::string chipName;
    bool thermalReported = true;
  };

  // Whole gigabytes of installed memory, and of memory that models may use.
  struct Memory {
    std::int64_t totalGB = 0;
    std::int64_t usableGB = 0;
    friend bool operator==(const Memory&, const Memory&) = default;
  };

  // Reads the machine under `systemRoot` ("/" for this one). Queues one detection on the
  // event loop, so the first result arrives without anyone asking.
  explicit DeviceDetector(std::filesystem::path systemRoot = "/", QObject* parent = nullptr);
  DeviceDetector(const DeviceDetector&) = delete;
  DeviceDetector& operator=(const DeviceDetector&) = delete;

  // The last successful detection; none until the first one succeeds, and kept by a failure.
  // Announced by currentCapabilityChanged.
  const std::optional<DeviceCapability>& currentCapability() const { return m_currentCapability; }
  // The chip's name for people, of the same detection as currentCapability; empty before the
  // first one. Changes only together with currentCapability, before its signal.
  const std::string& chipName() const { return m_chipName; }
  // Whether the thermal risk of currentCapability rests on anything the machine reported; false
  // before the first detection. Changes only together with currentCapability, before its signal.
  bool thermalReported() const { return m_thermalReported; }
  bool isDetecting() const { return m_isDetecting; }
  // The error of the last detection; cleared when a detection starts. Announced by
  // detectionErrorChanged.
  const std::optional<DeviceDetectionError>& detectionError() const { return m_detectionError; }

  // Starts a detection: isDetecting becomes true and detectionError empty at once. On success
  // the new capability is published; on failure the error is, and the capability stays; either
  // way isDetecting then becomes false and the outcome is logged. Never fails outward. A
  // detection started while another runs supersedes it, whose result is dropped. The future
  // finishes once the outcome is published (it needs the event loop to get there).
  QFuture<void> detectCapabilities();

  // ---- The steps of a detection

  // Measures the machine and applies the capability rules. Throws DeviceDetectionError
  // (MemoryDetectionFailed) when the memory size cannot be read.
  static Detection detect(const std::filesystem::path& systemRoot);
  static DeviceCapability buildCapability(const std::filesystem::path& systemRoot);
  // Total = installed bytes in whole GiB, rounded down; usable = three quarters of that,
  // rounded down, but 1 when that is below 2. Throws DeviceDetectionError
  // (MemoryDetectionFailed) when the size cannot be read.
  static Memory readMemory(const std::filesystem::path& systemRoot);
  // An M-series chip when the brand names Apple, or when the brand is empty and the model
  // identifier contains "mac"; else Intel when the brand says so; else unknown. The brand's
  // markers pick the M-series family and variant; with none, M3.
  static ChipType detectChipType(const SystemInfo& info);
  // The product name's words first ("mac studio", "macbook pro", …), then the model
  // identifier; logs the unknown case at error level when the machine says it is Apple's, and
  // at debug level for any other PC.
  static DeviceType detectDeviceType(const SystemInfo& info);
  // The speed estimate of a processor without an Apple chip, on the scale of the chip table,
  // where an M1 (10) rates "Fair" and an M1 Pro with 16 GPU cores (24) "Good": a physical
  // core counts 1 with the baseline kernels, 2.5 with AVX2 and 3 with AVX-512, a second
  // hardware thread of a core a quarter of that; with less than 4 GB usable only the smallest
  // model fits beside everything else, and the estimate is halved. An 8-core AVX2 desktop
  // rates "Good", a 4-core laptop "Fair", a Raspberry Pi "Poor", a server "Excellent".
  static double estimateCpuSpeed(const SystemInfo& info, std::int64_t usableMemoryGB);
  // The thermal risk of a PC that is not a Mac: "Low" for a desktop or server chassis,
  // "Medium" for a laptop, a mini PC or a machine that names no chassis (boards, virtual
  // machines); one step higher when the processor has throttled since boot, a frequency cap
  // is set, or a thermal zone is within 15 °C of a passive, hot or critical trip point.
  static ThermalRisk assessThermalRisk(const SystemInfo& info);
  // Whether a PC that is not a Mac reports anything assessThermalRisk judges by: a chassis, a
  // thermal zone with a trip point, or throttling counters and frequency limits.
  static bool reportsThermalState(const SystemInfo& info);
  // Reads Apple model codes such as "Mac14,2"; unknown for anything else.
  static DeviceType deviceTypeFromModelIdentifier(std::string_view modelIdentifier);

 signals:
  void currentCapabilityChanged();
  void isDetectingChanged();
  void detectionErrorChanged();

 private:
  void setCurrentCapability(std::optional<DeviceCapability> capability);
  void setIsDetecting(bool isDetecting);
  void setDetectionError(std::optional<DeviceDetectionError> error);

  const std::filesystem::path m_systemRoot;
  const std::shared_ptr<spdlog::logger> m_logger;
  std::optional<DeviceCapability> m_currentCapability;
  std::string m_chipName;
  bool m_thermalReported = false;
  bool m_isDetecting = false;
  std::optional<DeviceDetectionError> m_detectionError;
  quint64 m_generation = 0;  // of the latest detection; older results are dropped
};

}  // namespace mindloom
