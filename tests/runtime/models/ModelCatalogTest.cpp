/*
 * Pins the model catalog's observable contract: the string forms of QuantizationType and
 * ModelStatus, the single built-in entry of each model kind and its not-downloaded state, and the
 * JSON round trip of these records. Decoding is checked to be strict: it rejects wrong types,
 * unknown enum strings and missing required keys, while reading absent or null optional fields as
 * empty. The last test fixes that hashing ignores download state while equality does not, and that
 * device order counts for equality.
 */
#include "runtime/models/ModelCatalog.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <unordered_set>

namespace mindloom {
namespace {

using platform::Json;
using platform::JsonDecodingError;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Short names for the device types, so that the expected device lists fit on one line.
constexpr auto Air = DeviceType::MacBookAir, Pro = DeviceType::MacBookPro, IMac = DeviceType::IMac,
               Mini = DeviceType::MacMini, Studio = DeviceType::MacStudio, MacPro = DeviceType::MacPro;

TEST(ModelCatalogTest, EnumerationRawValues) {
  // Expected strings in the order of kAllQuantizationTypes; the loop pairs them by index, so
  // reordering either side breaks the test.
  const std::string_view quantizations[] = {"fp16", "q8_0", "q4_0", "q4_1", "q2_k"};
  for (std::size_t i = 0; i < kAllQuantizationTypes.size(); ++i) {
    EXPECT_EQ(rawValue(kAllQuantizationTypes[i]), quantizations[i]);
    EXPECT_EQ(platform::enumFromRawValue<QuantizationType>(quantizations[i]), kAllQuantizationTypes[i]);
  }
  const std::string_view statuses[] = {"Not Downloaded", "Downloading", "Downloaded",
                                       "Loading",        "Loaded",      "Error"};
  for (std::size_t i = 0; i < kAllModelStatuses.size(); ++i) {
    EXPECT_EQ(rawValue(kAllModelStatuses[i]), statuses[i]);
    EXPECT_EQ(platform::enumFromRawValue<ModelStatus>(statuses[i]), kAllModelStatuses[i]);
  }
  // Parsing is case sensitive: a raw value in another case finds no match.
  EXPECT_EQ(platform::enumFromRawValue<QuantizationType>("Q4_0"), std::nullopt);
  EXPECT_EQ(platform::enumFromRawValue<ModelStatus>("not downloaded"), std::nullopt);
}

TEST(ModelCatalogTest, EachCatalogHoldsOneModelNotYetDownloaded) {
  ASSERT_EQ(LLMModel::catalog().size(), 1u);
  const LLMModel& llm = LLMModel::catalog().front();
  EXPECT_EQ(llm.id, "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit");
  EXPECT_EQ(llm.displayName, "Meta Llama 3 8B");
  EXPECT_EQ(llm.size, ModelSize::Medium);
  EXPECT_EQ(llm.quantization, QuantizationType::Q4_0);
  EXPECT_EQ(llm.fileSizeBytes, 5'500'000'000);
  EXPECT_EQ(llm.contextLength, 32768);
  EXPECT_THAT(llm.supportedDevices, ElementsAre(Air, Pro, IMac, Mini, Studio, MacPro));

  ASSERT_EQ(EmbeddingModel::catalog().size(), 1u);
  const EmbeddingModel& embedding = EmbeddingModel::catalog().front();
  // The names speak of an 8B model; the repository is the 0.6B one.
  EXPECT_EQ(embedding.id, "mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ");
  EXPECT_EQ(embedding.id, kQwen3EmbeddingModelId);
  EXPECT_EQ(embedding.name, "qwen3-embedding-8b");
  EXPECT_EQ(embedding.embeddingDimension, 2048);
  EXPECT_EQ(embedding.size, ModelSize::Large);
  EXPECT_THAT(embedding.supportedDevices, ElementsAre(Pro, IMac, Mini, Studio, MacPro));

  ASSERT_EQ(OCRModel::catalog().size(), 1u);
  const OCRModel& ocr = OCRModel::catalog().front();
  EXPECT_EQ(ocr.id, "mlx-community/Llama-3.2-11B-Vision-Instruct-8bit");
  EXPECT_EQ(ocr.size, ModelSize::Small);
  EXPECT_EQ(ocr.estimatedImagesPerSecond, 2.0);
  EXPECT_THAT(ocr.supportedDevices, ElementsAre(Air, Pro, IMac, Mini, Studio, MacPro));

  // Structured bindings over a list of tuples apply the same default download-state checks to all
  // three kinds.
  for (const auto& [isDownloaded, hasPath, progress, hasDate] :
       {std::tuple(llm.isDownloaded, llm.localPath.has_value(), llm.downloadProgress,
                   llm.lastUpdated.has_value()),
        std::tuple(embedding.isDownloaded, embedding.localPath.has_value(), embedding.downloadProgress,
                   embedding.lastUpdated.has_value()),
        std::tuple(ocr.isDownloaded, ocr.localPath.has_value(), ocr.downloadProgress,
                   ocr.lastUpdated.has_value())}) {
    EXPECT_FALSE(isDownloaded);
    EXPECT_FALSE(hasPath);
    EXPECT_EQ(progress, 0.0);
    EXPECT_FALSE(hasDate);
  }
}

TEST(ModelCatalogTest, AbsentPathAndDateAreLeftOutAndReadBackEmpty) {
  const LLMModel& model = LLMModel::catalog().front();
  // Converting to Json writes each enum field as its raw string and leaves unset optionals out.
  const Json json = model;
  EXPECT_FALSE(json.contains("localPath"));
  EXPECT_FALSE(json.contains("lastUpdated"));
  EXPECT_EQ(json.at("quantization"), "q4_0");
  // The size is written as this table string, not as the enumerator's name.
  EXPECT_EQ(json.at("size"), "7B");
  EXPECT_EQ(json.at("supportedDevices"),
            Json::parse(R"(["MacBook Air", "MacBook Pro", "iMac", "Mac mini", "Mac Studio", "Mac Pro"])"));
  EXPECT_EQ(json.at("fileSizeBytes"), 5'500'000'000);
  EXPECT_EQ(Json::parse(json.dump()).get<LLMModel>(), model);

  Json withNulls = json;
  // Explicit nulls decode the same as absent keys.
  withNulls["localPath"] = nullptr;
  withNulls["lastUpdated"] = nullptr;
  EXPECT_EQ(withNulls.get<LLMModel>(), model);
}

TEST(ModelCatalogTest, DownloadedCopiesRoundTripForEveryKind) {
  // A timestamp built from seconds since the platform's reference point; the lastUpdated check
  // below shows JSON storing those same seconds, fraction included.
  const platform::Timestamp updated = platform::timestampFromReferenceSeconds(788918400.5);
  LLMModel llm = LLMModel::catalog().front();
  llm.isDownloaded = true;
  llm.localPath = "/home/user/.cache/Mindloom/models/llama";
  llm.downloadProgress = 1.0;
  llm.lastUpdated = updated;
  const Json llmJson = llm;
  EXPECT_EQ(llmJson.at("localPath"), "/home/user/.cache/Mindloom/models/llama");
  EXPECT_EQ(llmJson.at("lastUpdated"), 788918400.5);
  EXPECT_EQ(Json::parse(llmJson.dump()).get<LLMModel>(), llm);

  EmbeddingModel embedding = EmbeddingModel::catalog().front();
  // Partial progress and a date without a path still round-trip.
  embedding.downloadProgress = 0.25;
  embedding.lastUpdated = updated;
  EXPECT_EQ(Json::parse(Json(embedding).dump()).get<EmbeddingModel>(), embedding);

  OCRModel ocr = OCRModel::catalog().front();
  // A path without the downloaded flag still round-trips, because decoding does not tie the two
  // fields together.
  ocr.localPath = "/tmp/ocr";
  EXPECT_EQ(Json::parse(Json(ocr).dump()).get<OCRModel>(), ocr);
}

TEST(ModelCatalogTest, DecodingRejectsWhatIsNotTheRecord) {
  const Json good = LLMModel::catalog().front();
  // Each case breaks a good record in a single key, so any throw can only come from that key.
  struct Case {
    const char* name;
    const char* key;
    Json value;  // null removes the key
  };
  const Case cases[] = {
      {"quantization in upper case", "quantization", "Q4_0"},
      {"size outside the table", "size", "8B"},
      {"unknown device", "supportedDevices", Json::array({"MacBook Pro", "Mac Mini"})},
      {"missing id", "id", nullptr},
      {"missing context length", "contextLength", nullptr},
      {"missing download flag", "isDownloaded", nullptr},
      {"size in bytes as text", "fileSizeBytes", "5500000000"},
      {"flag as text", "isDownloaded", "false"},
      {"path as number", "localPath", 3},
      {"date as text", "lastUpdated", "2026-01-01"},
      {"date after 2262", "lastUpdated", 77000000456},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json bad = good;
    if (c.value.is_null())
      bad.erase(c.key);
    else
      bad[c.key] = c.value;
    // Each malformed case must throw JsonDecodingError specifically, not some other exception
    // type.
    EXPECT_THROW(bad.get<LLMModel>(), JsonDecodingError);
  }
  // Fields required only by one kind are checked the same way, by erasing them.
  Json noDimension = EmbeddingModel::catalog().front();
  noDimension.erase("embeddingDimension");
  EXPECT_THROW(noDimension.get<EmbeddingModel>(), JsonDecodingError);
  Json noRate = OCRModel::catalog().front();
  noRate.erase("estimatedImagesPerSecond");
  EXPECT_THROW(noRate.get<OCRModel>(), JsonDecodingError);
}

TEST(ModelCatalogTest, CopiesInOtherDownloadStatesHashAlikeButDiffer) {
  const LLMModel catalogEntry = LLMModel::catalog().front();
  LLMModel downloading = catalogEntry;
  downloading.downloadProgress = 0.5;
  EXPECT_NE(downloading, catalogEntry);
  // The hash leaves out download state, while equality compares it.
  EXPECT_EQ(std::hash<LLMModel>{}(downloading), std::hash<LLMModel>{}(catalogEntry));
  const std::unordered_set<LLMModel> set = {catalogEntry, downloading};
  // The hashes are equal but the values are not, so the set keeps both entries.
  EXPECT_EQ(set.size(), 2u);

  OCRModel ocr = OCRModel::catalog().front();
  std::ranges::reverse(ocr.supportedDevices);  // the same devices in another order
  // Equality compares supportedDevices in order, so a reordered list differs.
  EXPECT_NE(ocr, OCRModel::catalog().front());
  // Unknown is a DeviceType that the LLM catalog entry does not list as supported.
  EXPECT_THAT(LLMModel::catalog().front().supportedDevices, Not(Contains(DeviceType::Unknown)));
}

}  // namespace
}  // namespace mindloom
