#include "runtime/device/DeviceDetector.h"

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/MainThreadResult.h"
#include "platform/base/Logging.h"

namespace mindloom {
namespace {

const std::shared_ptr<spdlog::logger>& detectionLogger() {
  static const auto logger = platform::makeLogger("ziz.mindloom.devicedetector", "detection");
  return logger;
}

// The markers compared below are ASCII, so ASCII folding is all the rules need.
std::string lowercased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string withoutEvery(std::string text, std::string_view part) {
  for (auto found = text.find(part); found != std::string::npos; found = text.find(part, found))
    text.erase(found, part.size());
  return text;
}

bool isAppleChip(ChipType chip) { return chip != ChipType::Intel && chip != ChipType::Unknown; }

}  // namespace

// ---- Published state

DeviceDetector::DeviceDetector(std::filesystem::path systemRoot, QObject* parent)
    : QObject(parent), m_systemRoot(std::move(systemRoot)), m_logger(detectionLogger()) {
  platform::async::onMainThread(QPointer(this), [this] { detectCapabilities(); });
}

QFuture<void> DeviceDetector::detectCapabilities() {
  const quint64 generation = ++m_generation;
  setIsDetecting(true);
  setDetectionError(std::nullopt);
  // The outcome is published from the event loop, never inside this call, so that the caller
  // sees isDetecting rise before it falls even when the worker is quick.
  QFuture<void> published = platform::async::onMainThread(
      QtConcurrent::run([systemRoot = m_systemRoot] { return detect(systemRoot); }), this,
      [this, generation](const Detection& detection) {
        if (generation != m_generation) return;  // a newer detection superseded this one
        const DeviceCapability& capability = detection.capability;
        m_chipName = detection.chipName;
        m_thermalReported = detection.thermalReported;
        setCurrentCapability(capability);
        // The chip as the settings page names it, so that the log and the page agree.
        m_logger->info("Device detection completed: {} with {} (Memory: {}/{}GB)",
                       rawValue(capability.deviceType), m_chipName, capability.availableMemoryGB,
                       capability.totalMemoryGB);
        setIsDetecting(false);
      },
      [this, generation](const std::exception_ptr& failure) {
        if (generation != m_generation) return;
        try {
          std::rethrow_exception(failure);
        } catch (const DeviceDetectionError& error) {
          setDetectionError(error);
          m_logger->error("Device detection failed: {}", error.what());
        } catch (const std::exception& error) {
          // No designed kind to publish; the detection still ends, or start-up would wait on it.
          m_logger->error("Device detection failed: {}", error.what());
        }
        setIsDetecting(false);
      });
  return published;
}

void DeviceDetector::setCurrentCapability(std::optional<DeviceCapability> capability) {
  if (m_currentCapability == capability) return;
  m_currentCapability = std::move(capability);
  emit currentCapabilityChanged();
}

void DeviceDetector::setIsDetecting(bool isDetecting) {
  if (m_isDetecting == isDetecting) return;
  m_isDetecting = isDetecting;
  emit isDetectingChanged();
}

void DeviceDetector::setDetectionError(std::optional<DeviceDetectionError> error) {
  if (m_detectionError == error) return;
  m_detectionError = std::move(error);
  emit detectionErrorChanged();
}

// ---- Steps of a detection

DeviceCapability DeviceDetector::buildCapability(const std::filesystem::path& systemRoot) {
  return detect(systemRoot).capability;
}

DeviceDetector::Detection DeviceDetector::detect(const std::filesystem::path& systemRoot) {
  const SystemInfo info = readSystemInfo(systemRoot);
  const Memory memory = readMemory(systemRoot);
  // There is no Metal on Linux, and no other GPU probe is designed.
  const bool metalSupported = false;
  const std::int64_t gpuCoreCount = 0;
  const ChipType chip = detectChipType(info);
  const DeviceType deviceType = detectDeviceType(info);
  const bool appleChip = isAppleChip(chip);
  // The chip table rates every PC processor 2.0 or 5.0 and the device table every PC as
  // "High" risk; what Linux shows of the processor says more.
  const double speed =
      appleChip ? estimatedSpeed(gpuCoreCount, chip) : estimateCpuSpeed(info, memory.usableGB);
  const bool knownDevice = appleChip || deviceType != DeviceType::Unknown;
  const ThermalRisk risk = knownDevice ? thermalRisk(deviceType, chip) : assessThermalRisk(info);
  std::string chipName =
      appleChip || info.processorName.empty() ? std::string(rawValue(chip)) : info.processorName;
  const DeviceCapability capability{
      .deviceType = deviceType,
      .chipType = chip,
      .totalMemoryGB = memory.totalGB,
      .availableMemoryGB = memory.usableGB,
      .gpuCoreCount = gpuCoreCount,
      .cpuCoreCount = info.cpuCoreCount,
      .hasNeuralEngine = appleChip,
      .metalSupported = metalSupported,
      .recommendedModelSize = recommendedModelSize(memory.usableGB, chip),
      .supportedModelSizes = fittingModelSizes(memory.usableGB, chip),
      .estimatedInferenceSpeed = speed,
      .thermalThrottlingRisk = risk,
  };
  return {capability, std::move(chipName), knownDevice || reportsThermalState(info)};
}

double DeviceDetector::estimateCpuSpeed(const SystemInfo& info, std::int64_t usableMemoryGB) {
  const double logical = static_cast<double>(std::max<std::int64_t>(info.cpuCoreCount, 1));
  // Without core ids (ARM, some virtual machines) every logical CPU is a core of its own.
  const double physical =
      info.physicalCoreCount > 0 ? std::min(static_cast<double>(info.physicalCoreCount), logical) : logical;
  const double cores = physical + (logical - physical) / 4.0;
  double perCore = 1.0;
  switch (info.vectorExtension) {
    case VectorExtension::Baseline:
      perCore = 1.0;
      break;
    case VectorExtension::Avx2:
      perCore = 2.5;
      break;
    case VectorExtension::Avx512:
      perCore = 3.0;
      break;
  }
  const double memoryFactor = usableMemoryGB < 4 ? 0.5 : 1.0;
  return cores * perCore * memoryFactor;
}

ThermalRisk DeviceDetector::assessThermalRisk(const SystemInfo& info) {
  constexpr double kNearTripCelsius = 15.0;
  ThermalRisk risk = ThermalRisk::Medium;
  if (info.formFactor == FormFactor::Desktop || info.formFactor == FormFactor::Server)
    risk = ThermalRisk::Low;
  const bool nearTrip = info.thermalHeadroomCelsius && *info.thermalHeadroomCelsius < kNearTripCelsius;
  if (info.frequencyLimited || nearTrip)
    risk = risk == ThermalRisk::Low ? ThermalRisk::Medium : ThermalRisk::High;
  return risk;
}

bool DeviceDetector::reportsThermalState(const SystemInfo& info) {
  return info.formFactor != FormFactor::Unknown || info.thermalHeadroomCelsius.has_value() ||
         info.reportsThrottling;
}

DeviceDetector::Memory DeviceDetector::readMemory(const std::filesystem::path& systemRoot) {
  const auto bytes = readInstalledMemoryBytes(systemRoot);
  if (!bytes) throw DeviceDetectionError(DeviceDetectionError::Kind::MemoryDetectionFailed);
  const auto totalGB = static_cast<std::int64_t>(*bytes >> 30);
  // Never 0: a machine with less than 2 GB still reports 1 usable gigabyte.
  auto usableGB = static_cast<std::int64_t>(std::floor(static_cast<double>(totalGB) * 0.75));
  if (usableGB < 2) usableGB = 1;
  return {.totalGB = totalGB, .usableGB = usableGB};
}

ChipType DeviceDetector::detectChipType(const SystemInfo& info) {
  const std::string brand = lowercased(info.cpuBrandString);
  const std::string model = lowercased(info.modelIdentifier);
  // The model identifier only counts when the processor does not name itself: an Intel Mac's
  // identifier ("MacBookPro16,1") and a virtual machine's product name ("Virtual Machine")
  // both contain "mac" but run no Apple chip.
  const bool appleSilicon = contains(brand, "apple") || (brand.empty() && contains(model, "mac"));
  if (!appleSilicon) return contains(brand, "intel") ? ChipType::Intel : ChipType::Unknown;

  struct Variant {
    std::string_view word;
    ChipType chip;
  };
  struct Family {
    std::string_view marker;
    std::vector<Variant> variants;  // tested in order
    ChipType base;
  };
  // The M3 and M4 rows test no "ultra": those generations have no Ultra case.
  static const Family kFamilies[] = {
      {"m4", {{"max", ChipType::M4Max}, {"pro", ChipType::M4Pro}}, ChipType::M4},
      {"m3", {{"max", ChipType::M3Max}, {"pro", ChipType::M3Pro}}, ChipType::M3},
      {"m2",
       {{"ultra", ChipType::M2Ultra}, {"max", ChipType::M2Max}, {"pro", ChipType::M2Pro}},
       ChipType::M2},
      {"m1",
       {{"ultra", ChipType::M1Ultra}, {"max", ChipType::M1Max}, {"pro", ChipType::M1Pro}},
       ChipType::M1},
  };
  for (const Family& family : kFamilies) {
    if (!contains(brand, family.marker)) continue;
    for (const Variant& variant : family.variants)
      if (contains(brand, variant.word)) return variant.chip;
    return family.base;
  }
  return ChipType::M3;
}

DeviceType DeviceDetector::detectDeviceType(const SystemInfo& info) {
  const auto& logger = detectionLogger();
  logger->debug("Model identifier: {}", info.modelIdentifier);
  logger->debug("Product name: {}", info.productName);

  const std::string product = lowercased(info.productName);
  if (!product.empty()) {
    static constexpr std::pair<std::string_view, DeviceType> kProductWords[] = {
        {"mac studio", DeviceType::MacStudio},   {"macbook pro", DeviceType::MacBookPro},
        {"macbook air", DeviceType::MacBookAir}, {"mac pro", DeviceType::MacPro},
        {"mac mini", DeviceType::MacMini},       {"imac", DeviceType::IMac},
    };
    for (const auto& [words, type] : kProductWords)
      if (contains(product, words)) return type;
  }

  const DeviceType fromIdentifier = deviceTypeFromModelIdentifier(info.modelIdentifier);
  if (fromIdentifier != DeviceType::Unknown) {
    logger->info("Device type detected from model code: {}", rawValue(fromIdentifier));
    return fromIdentifier;
  }
  // A PC of any other maker is no Mac of an unknown kind, and nothing is wrong with it.
  const bool saysApple = contains(lowercased(info.vendor), "apple") ||
                         contains(lowercased(info.cpuBrandString), "apple") ||
                         info.modelIdentifier.starts_with("Mac") || info.modelIdentifier.starts_with("iMac");
  if (saysApple)
    logger->error("Unknown device type for model: {}, product: {}", info.modelIdentifier, product);
  else
    logger->debug("Not a Mac: model {}, product {}", info.modelIdentifier, product);
  return DeviceType::Unknown;
}

DeviceType DeviceDetector::deviceTypeFromModelIdentifier(std::string_view modelIdentifier) {
  if (!modelIdentifier.starts_with("Mac")) return DeviceType::Unknown;
  // Parts are cut at every comma, keeping empty ones: "Mac16," has an empty last part.
  const auto firstComma = modelIdentifier.find(',');
  const std::string_view firstPart = modelIdentifier.substr(0, firstComma);
  const std::string_view lastPart = modelIdentifier.substr(modelIdentifier.rfind(',') + 1);
  const auto major = decimalInteger(withoutEvery(std::string(firstPart), "Mac"));
  if (!major) return DeviceType::Unknown;
  // Without a comma the last part is the first one, which is never a plain integer.
  const auto minor = decimalInteger(lastPart);

  switch (*major) {
    case 13:
      return minor && *minor <= 2 ? DeviceType::MacStudio : DeviceType::Unknown;
    case 14:
      if (!minor) return DeviceType::Unknown;
      if (*minor == 2 || *minor == 15) return DeviceType::MacBookAir;
      if (*minor == 3 || *minor == 12) return DeviceType::MacMini;
      if (*minor >= 5 && *minor <= 11) return DeviceType::MacBookPro;
      if (*minor == 13 || *minor == 14) return DeviceType::MacStudio;
      return DeviceType::Unknown;
    case 15:
      if (!minor) return DeviceType::Unknown;
      return *minor < 7 ? DeviceType::MacBookAir : DeviceType::MacBookPro;
    case 16:
      return minor && *minor < 11 ? DeviceType::MacBookPro : DeviceType::MacMini;
    default:
      return DeviceType::Unknown;
  }
}

}  // namespace mindloom
