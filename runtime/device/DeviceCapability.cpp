/*
 * Implements the raw strings, fixed tables, derivation rules and JSON coding declared for the
 * device record. Each enumeration keeps its strings in one switch. fromRawValue finds a case by
 * scanning the matching kAll array and comparing each case's string, so a new enumerator needs
 * both a switch arm and an array entry. fittingModelSizes filters the chip's tier from
 * supportedSizes by minimumMemoryGB, and recommendedModelSize picks from that list. Each function
 * depends only on its arguments and the constant tables.
 */
#include "runtime/device/DeviceCapability.h"

#include <algorithm>

#include "runtime/json/JsonFields.h"

namespace mindloom {

using platform::Json;

// ---- Raw values

std::string_view rawValue(ThermalRisk risk) {
  // The switch names every enumerator; the return after it is reached only for a value outside
  // them, such as one cast from an integer.
  switch (risk) {
    case ThermalRisk::Low:
      return "Low";
    case ThermalRisk::Medium:
      return "Medium";
    case ThermalRisk::High:
      return "High";
  }
  return {};
}

std::string_view rawValue(ModelSize size) {
  switch (size) {
    case ModelSize::ExtraSmall:
      return "0.6B";
    case ModelSize::Small:
      return "1B-3B";
    case ModelSize::Medium:
      return "7B";
    case ModelSize::Large:
      return "13B";
    case ModelSize::ExtraLarge:
      return "30B";
    case ModelSize::Xxl:
      return "70B";
  }
  return {};
}

std::string_view rawValue(DeviceType type) {
  switch (type) {
    case DeviceType::MacStudio:
      return "Mac Studio";
    case DeviceType::MacPro:
      return "Mac Pro";
    case DeviceType::MacBookPro:
      return "MacBook Pro";
    case DeviceType::MacBookAir:
      return "MacBook Air";
    case DeviceType::IMac:
      return "iMac";
    case DeviceType::MacMini:
      return "Mac mini";
    case DeviceType::Unknown:
      return "Unknown";
  }
  return {};
}

std::string_view rawValue(ChipType chip) {
  switch (chip) {
    case ChipType::M1:
      return "M1";
    case ChipType::M1Pro:
      return "M1 Pro";
    case ChipType::M1Max:
      return "M1 Max";
    case ChipType::M1Ultra:
      return "M1 Ultra";
    case ChipType::M2:
      return "M2";
    case ChipType::M2Pro:
      return "M2 Pro";
    case ChipType::M2Max:
      return "M2 Max";
    case ChipType::M2Ultra:
      return "M2 Ultra";
    case ChipType::M3:
      return "M3";
    case ChipType::M3Pro:
      return "M3 Pro";
    case ChipType::M3Max:
      return "M3 Max";
    case ChipType::M4:
      return "M4";
    case ChipType::M4Pro:
      return "M4 Pro";
    case ChipType::M4Max:
      return "M4 Max";
    case ChipType::Intel:
      return "Intel";
    case ChipType::Unknown:
      return "Unknown";
  }
  return {};
}

namespace {

// Scans in array order and returns the first case whose string equals the text exactly, so the
// strings within one enumeration must stay distinct. DeviceType and ChipType may both use
// "Unknown" because each is searched on its own.
template <typename E, std::size_t N>
std::optional<E> findRawValue(const std::array<E, N>& cases, std::string_view text) {
  for (const E value : cases)
    if (rawValue(value) == text) return value;
  return std::nullopt;
}

}  // namespace

// The pointer is never read; its type only selects the overload.
std::optional<ThermalRisk> fromRawValue(std::string_view text, ThermalRisk*) {
  return findRawValue(kAllThermalRisks, text);
}
std::optional<ModelSize> fromRawValue(std::string_view text, ModelSize*) {
  return findRawValue(kAllModelSizes, text);
}
std::optional<DeviceType> fromRawValue(std::string_view text, DeviceType*) {
  return findRawValue(kAllDeviceTypes, text);
}
std::optional<ChipType> fromRawValue(std::string_view text, ChipType*) {
  return findRawValue(kAllChipTypes, text);
}

// ---- Fixed tables

std::int64_t minimumMemoryGB(ModelSize size) {
  // Each step doubles the previous one, in the same order as kAllModelSizes, so memory needs rise
  // along every prefix of that list.
  switch (size) {
    case ModelSize::ExtraSmall:
      return 2;
    case ModelSize::Small:
      return 4;
    case ModelSize::Medium:
      return 8;
    case ModelSize::Large:
      return 16;
    case ModelSize::ExtraLarge:
      return 32;
    case ModelSize::Xxl:
      return 64;
  }
  return 0;
}

// The spans point into a static array and stay valid for the whole program. An enumerator outside
// the switch gets the same two sizes as Intel and Unknown.
std::span<const ModelSize> supportedSizes(ChipType chip) {
  // Each tier is a prefix of the full list, so the tiers are views of one array.
  static constexpr std::span<const ModelSize> all(kAllModelSizes);
  switch (chip) {
    case ChipType::M1:
    case ChipType::M2:
    case ChipType::M3:
    case ChipType::M4:
      return all.first(3);
    case ChipType::M1Pro:
    case ChipType::M2Pro:
    case ChipType::M3Pro:
    case ChipType::M4Pro:
      return all.first(4);
    case ChipType::M1Max:
    case ChipType::M2Max:
    case ChipType::M3Max:
    case ChipType::M4Max:
      return all.first(5);
    case ChipType::M1Ultra:
    case ChipType::M2Ultra:
      return all;
    case ChipType::Intel:
    case ChipType::Unknown:
      return all.first(2);
  }
  return all.first(2);
}

// A value outside the enumerators gets the same 5.0 as Unknown.
double speedFactor(ChipType chip) {
  switch (chip) {
    case ChipType::M1:
      return 10.0;
    case ChipType::M1Pro:
      return 15.0;
    case ChipType::M1Max:
      return 25.0;
    case ChipType::M1Ultra:
      return 45.0;
    case ChipType::M2:
      return 12.0;
    case ChipType::M2Pro:
      return 18.0;
    case ChipType::M2Max:
      return 30.0;
    case ChipType::M2Ultra:
      return 55.0;
    case ChipType::M3:
      return 15.0;
    case ChipType::M3Pro:
      return 22.0;
    case ChipType::M3Max:
      return 35.0;
    case ChipType::M4:
      return 18.0;
    case ChipType::M4Pro:
      return 25.0;
    case ChipType::M4Max:
      return 40.0;
    case ChipType::Intel:
      return 2.0;
    case ChipType::Unknown:
      return 5.0;
  }
  return 5.0;
}

// ---- Rules

std::vector<ModelSize> fittingModelSizes(std::int64_t memoryGB, ChipType chip) {
  // Tiers are smallest first and the memory needs rise, so the result is a prefix of the tier. For
  // example, 10 GB on an M1 Pro tests 2, 4, 8 and 16 and keeps the first three sizes.
  std::vector<ModelSize> fitting;
  for (const ModelSize size : supportedSizes(chip))
    if (minimumMemoryGB(size) <= memoryGB) fitting.push_back(size);
  return fitting;
}

// Some worked cases. 24 GB on an M2 Max fits up to "13B", and since 24 > 11 the result is "7B". 10
// GB on an M1 fits up to "7B" and gets it as the last fitting size. 6 GB on Intel gives "1B-3B". 1
// GB fits nothing and still gets "1B-3B".
ModelSize recommendedModelSize(std::int64_t memoryGB, ChipType chip) {
  const auto fitting = fittingModelSizes(memoryGB, chip);
  // The catalog's chat model is a "7B" model; from 12 GB on that class is recommended even
  // where larger ones fit.
  if (memoryGB > 11 && std::ranges::find(fitting, ModelSize::Medium) != fitting.end())
    return ModelSize::Medium;
  if (!fitting.empty()) return fitting.back();
  return ModelSize::Small;
}

// Integer cores are converted to double before dividing. For example, 16 cores on an M2 Pro give
// 1.6 × 18 = 28.8. Zero or negative cores are clamped to 1, giving the bare factor 18.
double estimatedSpeed(std::int64_t gpuCores, ChipType chip) {
  return std::max(static_cast<double>(gpuCores) / 10.0, 1.0) * speedFactor(chip);
}

// Reads only the stored fields and does not rerun the size rules. A record with 3 GB fails on
// memory even when its size list is filled.
bool canRunLocalLLM(const DeviceCapability& capability) {
  return capability.availableMemoryGB >= 4 && !capability.supportedModelSizes.empty();
}

// Ultra matters only for an unknown device type. For example, an unknown device with an M2 Ultra
// is Low, one with an M1 is Medium, and one with an Intel chip is High. A MacBook Pro is Medium
// only with a Max chip.
ThermalRisk thermalRisk(DeviceType deviceType, ChipType chip) {
  const bool isMax = chip == ChipType::M1Max || chip == ChipType::M2Max || chip == ChipType::M3Max ||
                     chip == ChipType::M4Max;
  const bool isUltra = chip == ChipType::M1Ultra || chip == ChipType::M2Ultra;
  const bool isAppleChip = chip != ChipType::Intel && chip != ChipType::Unknown;
  switch (deviceType) {
    case DeviceType::MacStudio:
    case DeviceType::MacPro:
    case DeviceType::IMac:
      return ThermalRisk::Low;
    case DeviceType::MacBookPro:
      return isMax ? ThermalRisk::Medium : ThermalRisk::Low;
    case DeviceType::MacBookAir:
      return ThermalRisk::Medium;
    case DeviceType::MacMini:
      return isAppleChip ? ThermalRisk::Medium : ThermalRisk::High;
    case DeviceType::Unknown:
      if (!isAppleChip) return ThermalRisk::High;
      return isMax || isUltra ? ThermalRisk::Low : ThermalRisk::Medium;
  }
  // A device type outside the enumerators is treated as the highest risk.
  return ThermalRisk::High;
}

// ---- JSON

void to_json(Json& json, ThermalRisk risk) { json = std::string(rawValue(risk)); }
// Every enumeration decodes through enumValue, so any case added to an enumeration must also be
// added to its kAll array, or its string will not decode.
void from_json(const Json& json, ThermalRisk& risk) { risk = runtime::detail::enumValue<ThermalRisk>(json); }
void to_json(Json& json, ModelSize size) { json = std::string(rawValue(size)); }
void from_json(const Json& json, ModelSize& size) { size = runtime::detail::enumValue<ModelSize>(json); }
void to_json(Json& json, DeviceType type) { json = std::string(rawValue(type)); }
void from_json(const Json& json, DeviceType& type) { type = runtime::detail::enumValue<DeviceType>(json); }
void to_json(Json& json, ChipType chip) { json = std::string(rawValue(chip)); }
void from_json(const Json& json, ChipType& chip) { chip = runtime::detail::enumValue<ChipType>(json); }

// The enumeration fields are converted by the to_json overloads above, so the object holds raw
// strings. The size list is written through enumArray.
void to_json(Json& json, const DeviceCapability& capability) {
  json = Json{
      {"deviceType", capability.deviceType},
      {"chipType", capability.chipType},
      {"totalMemoryGB", capability.totalMemoryGB},
      {"availableMemoryGB", capability.availableMemoryGB},
      {"gpuCoreCount", capability.gpuCoreCount},
      {"cpuCoreCount", capability.cpuCoreCount},
      {"hasNeuralEngine", capability.hasNeuralEngine},
      {"metalSupported", capability.metalSupported},
      {"recommendedModelSize", capability.recommendedModelSize},
      {"supportedModelSizes", runtime::detail::enumArray(capability.supportedModelSizes)},
      {"estimatedInferenceSpeed", capability.estimatedInferenceSpeed},
      {"thermalThrottlingRisk", capability.thermalThrottlingRisk},
  };
}

// The right-hand side is built completely before the assignment. If any required field throws, the
// assignment never runs and the target keeps its old value. Nothing checks that the fields agree
// with one another, for example that the recommended size is one of the supported sizes.
void from_json(const Json& json, DeviceCapability& capability) {
  capability = DeviceCapability{
      .deviceType = platform::requiredEnum<DeviceType>(json, "deviceType"),
      .chipType = platform::requiredEnum<ChipType>(json, "chipType"),
      .totalMemoryGB = platform::requiredInteger(json, "totalMemoryGB"),
      .availableMemoryGB = platform::requiredInteger(json, "availableMemoryGB"),
      .gpuCoreCount = platform::requiredInteger(json, "gpuCoreCount"),
      .cpuCoreCount = platform::requiredInteger(json, "cpuCoreCount"),
      .hasNeuralEngine = runtime::detail::requiredBool(json, "hasNeuralEngine"),
      .metalSupported = runtime::detail::requiredBool(json, "metalSupported"),
      .recommendedModelSize = platform::requiredEnum<ModelSize>(json, "recommendedModelSize"),
      .supportedModelSizes = runtime::detail::requiredEnumArray<ModelSize>(json, "supportedModelSizes"),
      .estimatedInferenceSpeed = platform::requiredNumber(json, "estimatedInferenceSpeed"),
      .thermalThrottlingRisk = platform::requiredEnum<ThermalRisk>(json, "thermalThrottlingRisk"),
  };
}

}  // namespace mindloom
