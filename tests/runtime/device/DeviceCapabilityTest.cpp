#include "runtime/device/DeviceCapability.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

namespace mindloom {
namespace {

using platform::Json;
using platform::JsonDecodingError;

constexpr ModelSize XS = ModelSize::ExtraSmall, S = ModelSize::Small, M = ModelSize::Medium,
                    L = ModelSize::Large, XL = ModelSize::ExtraLarge, XXL = ModelSize::Xxl;

template <typename E, std::size_t N>
void expectRawValuesRoundTrip(const std::array<E, N>& cases, std::initializer_list<std::string_view> texts) {
  ASSERT_EQ(cases.size(), texts.size());
  auto text = texts.begin();
  for (const E value : cases) {
    SCOPED_TRACE(*text);
    EXPECT_EQ(rawValue(value), *text);
    EXPECT_EQ(platform::enumFromRawValue<E>(*text), value);
    ++text;
  }
}

TEST(DeviceCapabilityTest, RawValuesAreTheDisplayTextsInDeclarationOrder) {
  expectRawValuesRoundTrip(kAllThermalRisks, {"Low", "Medium", "High"});
  expectRawValuesRoundTrip(kAllModelSizes, {"0.6B", "1B-3B", "7B", "13B", "30B", "70B"});
  expectRawValuesRoundTrip(kAllDeviceTypes, {"Mac Studio", "Mac Pro", "MacBook Pro", "MacBook Air", "iMac",
                                             "Mac mini", "Unknown"});
  expectRawValuesRoundTrip(kAllChipTypes,
                           {"M1", "M1 Pro", "M1 Max", "M1 Ultra", "M2", "M2 Pro", "M2 Max", "M2 Ultra", "M3",
                            "M3 Pro", "M3 Max", "M4", "M4 Pro", "M4 Max", "Intel", "Unknown"});
}

TEST(DeviceCapabilityTest, RawValuesMatchExactly) {
  EXPECT_EQ(platform::enumFromRawValue<DeviceType>("Mac mini"), DeviceType::MacMini);
  EXPECT_EQ(platform::enumFromRawValue<DeviceType>("Mac Mini"), std::nullopt);
  EXPECT_EQ(platform::enumFromRawValue<DeviceType>("imac"), std::nullopt);
  EXPECT_EQ(platform::enumFromRawValue<ChipType>("M3 Ultra"), std::nullopt);
  EXPECT_EQ(platform::enumFromRawValue<ModelSize>("7B "), std::nullopt);
  EXPECT_EQ(platform::enumFromRawValue<ThermalRisk>("low"), std::nullopt);
}

TEST(DeviceCapabilityTest, ChipTablesFollowTheTier) {
  struct Case {
    ChipType chip;
    std::vector<ModelSize> sizes;
    double factor;
  };
  const Case cases[] = {
      {ChipType::M1, {XS, S, M}, 10.0},
      {ChipType::M1Pro, {XS, S, M, L}, 15.0},
      {ChipType::M1Max, {XS, S, M, L, XL}, 25.0},
      {ChipType::M1Ultra, {XS, S, M, L, XL, XXL}, 45.0},
      {ChipType::M2, {XS, S, M}, 12.0},
      {ChipType::M2Pro, {XS, S, M, L}, 18.0},
      {ChipType::M2Max, {XS, S, M, L, XL}, 30.0},
      {ChipType::M2Ultra, {XS, S, M, L, XL, XXL}, 55.0},
      {ChipType::M3, {XS, S, M}, 15.0},
      {ChipType::M3Pro, {XS, S, M, L}, 22.0},
      {ChipType::M3Max, {XS, S, M, L, XL}, 35.0},
      {ChipType::M4, {XS, S, M}, 18.0},
      {ChipType::M4Pro, {XS, S, M, L}, 25.0},
      {ChipType::M4Max, {XS, S, M, L, XL}, 40.0},
      {ChipType::Intel, {XS, S}, 2.0},
      {ChipType::Unknown, {XS, S}, 5.0},
  };
  ASSERT_EQ(std::size(cases), kAllChipTypes.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.chip));
    const auto sizes = supportedSizes(c.chip);
    EXPECT_EQ(std::vector<ModelSize>(sizes.begin(), sizes.end()), c.sizes);
    EXPECT_EQ(speedFactor(c.chip), c.factor);
  }
  const std::int64_t minimums[] = {2, 4, 8, 16, 32, 64};
  for (std::size_t i = 0; i < kAllModelSizes.size(); ++i)
    EXPECT_EQ(minimumMemoryGB(kAllModelSizes[i]), minimums[i]);
}

TEST(DeviceCapabilityTest, FittingSizesKeepThoseWithinMemory) {
  struct Case {
    std::int64_t memoryGB;
    ChipType chip;
    std::vector<ModelSize> expected;
  };
  const Case cases[] = {
      {16, ChipType::M3Max, {XS, S, M, L}},  // "30B" needs 32
      {8, ChipType::M2, {XS, S, M}},         // the bound is inclusive
      {7, ChipType::M2, {XS, S}},           {2, ChipType::Intel, {XS}},
      {128, ChipType::Intel, {XS, S}},      {64, ChipType::M1Ultra, {XS, S, M, L, XL, XXL}},
      {1, ChipType::M1Ultra, {}},           {-8, ChipType::M4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.memoryGB << " GB, " << rawValue(c.chip));
    EXPECT_EQ(fittingModelSizes(c.memoryGB, c.chip), c.expected);
  }
}

TEST(DeviceCapabilityTest, RecommendsSevenBFromTwelveGigabytesAndSmallWhenNothingFits) {
  struct Case {
    std::int64_t memoryGB;
    ChipType chip;
    ModelSize expected;
  };
  const Case cases[] = {
      {64, ChipType::M2Ultra, M},  // "70B" fits but "7B" is preferred
      {12, ChipType::M1Max, M},   {11, ChipType::M4Max, M}, {10, ChipType::M1, M},
      {8, ChipType::M1Pro, M},    {7, ChipType::M3, S},     {6, ChipType::M3, S},
      {4, ChipType::M2, S},       {3, ChipType::M1, XS},    {2, ChipType::Unknown, XS},
      {1, ChipType::M1, S},       {1, ChipType::Intel, S},  {0, ChipType::M2Ultra, S},
      {-4, ChipType::M4, S},      {32, ChipType::Intel, S}, {12, ChipType::Unknown, S},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.memoryGB << " GB, " << rawValue(c.chip));
    EXPECT_EQ(recommendedModelSize(c.memoryGB, c.chip), c.expected);
  }
}

TEST(DeviceCapabilityTest, SpeedScalesWithGpuCoresAboveTen) {
  struct Case {
    std::int64_t gpuCores;
    ChipType chip;
    double expected;
  };
  const Case cases[] = {
      {8, ChipType::M1, 10.0},       {0, ChipType::Intel, 2.0},
      {16, ChipType::M1Pro, 24.0},   {40, ChipType::M4Max, 160.0},
      {5, ChipType::M2, 12.0},       {15, ChipType::M1, 15.0},  // no integer truncation
      {-10, ChipType::Unknown, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gpuCores << " cores, " << rawValue(c.chip));
    EXPECT_DOUBLE_EQ(estimatedSpeed(c.gpuCores, c.chip), c.expected);
  }
}

TEST(DeviceCapabilityTest, ThermalRiskIsDecidedByDeviceTypeThenChip) {
  using enum ThermalRisk;
  struct Case {
    DeviceType device;
    ChipType chip;
    ThermalRisk expected;
  };
  const Case cases[] = {
      {DeviceType::MacStudio, ChipType::Unknown, Low},   {DeviceType::MacPro, ChipType::Intel, Low},
      {DeviceType::IMac, ChipType::M4Max, Low},          {DeviceType::MacBookPro, ChipType::M3Pro, Low},
      {DeviceType::MacBookPro, ChipType::M3Max, Medium}, {DeviceType::MacBookPro, ChipType::M1Max, Medium},
      {DeviceType::MacBookPro, ChipType::M1Ultra, Low},  {DeviceType::MacBookPro, ChipType::Intel, Low},
      {DeviceType::MacBookAir, ChipType::Intel, Medium}, {DeviceType::MacBookAir, ChipType::M2, Medium},
      {DeviceType::MacMini, ChipType::Intel, High},      {DeviceType::MacMini, ChipType::Unknown, High},
      {DeviceType::MacMini, ChipType::M4, Medium},       {DeviceType::Unknown, ChipType::M2Ultra, Low},
      {DeviceType::Unknown, ChipType::M3Max, Low},       {DeviceType::Unknown, ChipType::M4Pro, Medium},
      {DeviceType::Unknown, ChipType::M1, Medium},       {DeviceType::Unknown, ChipType::Unknown, High},
      {DeviceType::Unknown, ChipType::Intel, High},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << rawValue(c.device) << ", " << rawValue(c.chip));
    EXPECT_EQ(thermalRisk(c.device, c.chip), c.expected);
  }
}

DeviceCapability sampleCapability() {
  return {.deviceType = DeviceType::MacBookPro,
          .chipType = ChipType::M2Pro,
          .totalMemoryGB = 16,
          .availableMemoryGB = 12,
          .gpuCoreCount = 19,
          .cpuCoreCount = 12,
          .hasNeuralEngine = true,
          .metalSupported = true,
          .recommendedModelSize = ModelSize::Medium,
          .supportedModelSizes = {XS, S, M},
          .estimatedInferenceSpeed = 34.2,
          .thermalThrottlingRisk = ThermalRisk::Low};
}

TEST(DeviceCapabilityTest, JsonUsesFieldNamesAndRawValuesAndReadsBack) {
  const DeviceCapability capability = sampleCapability();
  const Json json = capability;
  EXPECT_EQ(json, Json::parse(R"({"deviceType": "MacBook Pro", "chipType": "M2 Pro", "totalMemoryGB": 16,
      "availableMemoryGB": 12, "gpuCoreCount": 19, "cpuCoreCount": 12, "hasNeuralEngine": true,
      "metalSupported": true, "recommendedModelSize": "7B", "supportedModelSizes": ["0.6B", "1B-3B", "7B"],
      "estimatedInferenceSpeed": 34.2, "thermalThrottlingRisk": "Low"})"));
  EXPECT_EQ(Json::parse(json.dump()).get<DeviceCapability>(), capability);

  DeviceCapability empty = capability;
  empty.supportedModelSizes.clear();
  EXPECT_EQ(Json(empty).get<DeviceCapability>(), empty);
}

TEST(DeviceCapabilityTest, JsonDecodingRejectsMissingKeysWrongTypesAndUnknownTexts) {
  const Json good = sampleCapability();
  struct Case {
    const char* name;
    const char* key;
    Json value;  // null removes the key
  };
  const Case cases[] = {
      {"no thermal risk", "thermalThrottlingRisk", nullptr},
      {"no sizes", "supportedModelSizes", nullptr},
      {"chip of an M3 Ultra", "chipType", "M3 Ultra"},
      {"device in other case", "deviceType", "macbook pro"},
      {"size outside the list", "supportedModelSizes", Json::array({"7B", "8B"})},
      {"count as text", "totalMemoryGB", "16"},
      {"fractional count", "cpuCoreCount", 12.5},
      {"flag as number", "hasNeuralEngine", 1},
      {"speed as text", "estimatedInferenceSpeed", "fast"},
      {"sizes not an array", "supportedModelSizes", "7B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json bad = good;
    if (c.value.is_null())
      bad.erase(c.key);
    else
      bad[c.key] = c.value;
    EXPECT_THROW(bad.get<DeviceCapability>(), JsonDecodingError);
  }
}

TEST(DeviceCapabilityTest, EqualityComparesEveryFieldAndNaNSpeedNeverEqual) {
  const DeviceCapability capability = sampleCapability();
  EXPECT_EQ(capability, sampleCapability());
  DeviceCapability otherCores = capability;
  otherCores.cpuCoreCount = 8;
  EXPECT_NE(otherCores, capability);
  DeviceCapability notANumber = capability;
  notANumber.estimatedInferenceSpeed = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(notANumber, notANumber);
}

}  // namespace
}  // namespace mindloom
