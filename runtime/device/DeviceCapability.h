#pragma once

// What the user's machine offers for running local models, and the fixed rules that turn the
// measured facts (chip, memory, GPU cores, device type) into model sizes, a speed estimate
// and a thermal risk. Device detection fills the record; the catalog uses the enumerations.
//
// Every enumeration here has a raw string that is at once its display text and its JSON form;
// fromRawValue matches exactly (case-sensitive) and yields none for any other text.
// Everything in this file is a pure value or function and may be used from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/JsonCoding.h"

namespace mindloom {

// Risk that sustained model inference makes the machine throttle.
enum class ThermalRisk { Low, Medium, High };

// A size class of language models by parameter count.
enum class ModelSize { ExtraSmall, Small, Medium, Large, ExtraLarge, Xxl };

// The kind of machine.
enum class DeviceType { MacStudio, MacPro, MacBookPro, MacBookAir, IMac, MacMini, Unknown };

// The processor. There is deliberately no Ultra case for the M3 and M4 generations.
// clang-format off
enum class ChipType {
  M1, M1Pro, M1Max, M1Ultra,
  M2, M2Pro, M2Max, M2Ultra,
  M3, M3Pro, M3Max,
  M4, M4Pro, M4Max,
  Intel, Unknown,
};
// clang-format on

// All cases in declaration order.
inline constexpr std::array kAllThermalRisks = {ThermalRisk::Low, ThermalRisk::Medium, ThermalRisk::High};
inline constexpr std::array kAllModelSizes = {ModelSize::ExtraSmall, ModelSize::Small,      ModelSize::Medium,
                                              ModelSize::Large,      ModelSize::ExtraLarge, ModelSize::Xxl};
inline constexpr std::array kAllDeviceTypes = {
    DeviceType::MacStudio, DeviceType::MacPro,  DeviceType::MacBookPro, DeviceType::MacBookAir,
    DeviceType::IMac,      DeviceType::MacMini, DeviceType::Unknown};
inline constexpr std::array kAllChipTypes = {
    ChipType::M1,    ChipType::M1Pro,   ChipType::M1Max, ChipType::M1Ultra, ChipType::M2,    ChipType::M2Pro,
    ChipType::M2Max, ChipType::M2Ultra, ChipType::M3,    ChipType::M3Pro,   ChipType::M3Max, ChipType::M4,
    ChipType::M4Pro, ChipType::M4Max,   ChipType::Intel, ChipType::Unknown};

// "Low", "Medium", "High".
std::string_view rawValue(ThermalRisk risk);
// "0.6B", "1B-3B", "7B", "13B", "30B", "70B".
std::string_view rawValue(ModelSize size);
// "Mac Studio", "Mac Pro", "MacBook Pro", "MacBook Air", "iMac", "Mac mini", "Unknown".
std::string_view rawValue(DeviceType type);
// "M1" … "M4 Max", "Intel", "Unknown".
std::string_view rawValue(ChipType chip);

std::optional<ThermalRisk> fromRawValue(std::string_view text, ThermalRisk* /*tag*/);
std::optional<ModelSize> fromRawValue(std::string_view text, ModelSize* /*tag*/);
std::optional<DeviceType> fromRawValue(std::string_view text, DeviceType* /*tag*/);
std::optional<ChipType> fromRawValue(std::string_view text, ChipType* /*tag*/);

// ---- Fixed tables

// Whole gigabytes a model of this size class needs: 2, 4, 8, 16, 32, 64.
std::int64_t minimumMemoryGB(ModelSize size);
// The size classes the chip can run, smallest first: a base chip runs up to "7B", a Pro adds
// "13B", a Max "30B", an Ultra "70B"; Intel and unknown chips only the two smallest.
std::span<const ModelSize> supportedSizes(ChipType chip);
// The chip's multiplier in the speed estimate.
double speedFactor(ChipType chip);

// ---- Rules (pure, accept any integer; a negative count behaves like a small one)

// The chip's supported sizes whose minimum memory is at most `memoryGB`, smallest first;
// empty below 2 GB.
std::vector<ModelSize> fittingModelSizes(std::int64_t memoryGB, ChipType chip);
// "7B" when it fits and the memory is 12 GB or more (larger classes are passed over), else the
// largest fitting size, else "1B-3B" when nothing fits.
ModelSize recommendedModelSize(std::int64_t memoryGB, ChipType chip);
// The chip's speed factor times max(gpuCores / 10, 1), in real division. A relative figure.
double estimatedSpeed(std::int64_t gpuCores, ChipType chip);
// Decided by the device type first, then by the chip.
ThermalRisk thermalRisk(DeviceType deviceType, ChipType chip);

// ---- The record

// One detection's view of the machine. A value: a new detection replaces it whole.
// Equality compares all twelve fields (a NaN speed never compares equal).
struct DeviceCapability {
  DeviceType deviceType = DeviceType::Unknown;
  ChipType chipType = ChipType::Unknown;
  std::int64_t totalMemoryGB = 0;
  std::int64_t availableMemoryGB = 0;  // what models may use; the memory input of the size rules
  std::int64_t gpuCoreCount = 0;
  std::int64_t cpuCoreCount = 0;  // logical cores
  bool hasNeuralEngine = false;
  bool metalSupported = false;
  ModelSize recommendedModelSize = ModelSize::Small;
  std::vector<ModelSize> supportedModelSizes;  // smallest first; may be empty
  double estimatedInferenceSpeed = 0.0;
  ThermalRisk thermalThrottlingRisk = ThermalRisk::High;

  friend bool operator==(const DeviceCapability&, const DeviceCapability&) = default;
};

// Whether the machine can run a local chat model: at least 4 GB usable and a size class that
// fits. The model runs on the processor here, so no chip or GPU is asked for. The start-up log,
// the settings page's rating and the download prompt all judge the machine by this one rule.
bool canRunLocalLLM(const DeviceCapability& capability);

// Enumerations as their raw strings. Decoding throws platform::JsonDecodingError for a
// non-string or a text that is no raw value.
void to_json(platform::Json& json, ThermalRisk risk);
void from_json(const platform::Json& json, ThermalRisk& risk);
void to_json(platform::Json& json, ModelSize size);
void from_json(const platform::Json& json, ModelSize& size);
void to_json(platform::Json& json, DeviceType type);
void from_json(const platform::Json& json, DeviceType& type);
void to_json(platform::Json& json, ChipType chip);
void from_json(const platform::Json& json, ChipType& chip);

// All twelve keys, named as the fields. Decoding requires every key and throws
// platform::JsonDecodingError for a missing key, a wrong JSON type or an unknown raw value.
void to_json(platform::Json& json, const DeviceCapability& capability);
void from_json(const platform::Json& json, DeviceCapability& capability);

}  // namespace mindloom
