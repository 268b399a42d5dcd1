/*
 * Checks the model scheme types. Each of the three tiers must map to its raw value, title and
 * subtitle. The default scheme must take the first entry of each model catalog, lookups by id must
 * be exact, and the stored JSON form must round-trip and reject malformed input. Each test starts
 * from defaultScheme() and changes one field at a time, so a failure points at that field.
 */
#include "runtime/models/ModelConfigurationScheme.h"

#include <gmock/gmock.h>

namespace mindloom {
namespace {

using platform::Json;
using platform::JsonDecodingError;

TEST(ModelConfigurationSchemeTest, TiersHaveTheirTexts) {
  // One row per tier: raw is the stored text and must parse back to the tier, while title and
  // subtitle are the texts shown for it.
  struct Case {
    ModelScheme scheme;
    std::string_view raw, title, subtitle;
  };
  const Case cases[] = {
      {ModelScheme::Efficient, "efficient", "Maximum Efficiency",
       "8GB-16GB Memory • Suitable for Thin and Light Laptops"},
      {ModelScheme::Professional, "professional", "Professional Research",
       "32GB-64GB Memory • Best Recommended"},
      {ModelScheme::Enterprise, "enterprise", "Enterprise", "96GB+ Memory • Top Performance"},
  };
  // The table must cover every tier, and row i is compared with kAllModelSchemes[i], so the test
  // also fixes that list's order as Efficient, Professional, Enterprise.
  ASSERT_EQ(std::size(cases), kAllModelSchemes.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(kAllModelSchemes[i], c.scheme);
    EXPECT_EQ(rawValue(c.scheme), c.raw);
    EXPECT_EQ(platform::enumFromRawValue<ModelScheme>(c.raw), c.scheme);
    EXPECT_EQ(displayName(c.scheme), c.title);
    EXPECT_EQ(subtitle(c.scheme), c.subtitle);
  }
  // Parsing is case-sensitive: the display text "Enterprise" is not the raw value "enterprise", so
  // it yields no tier.
  EXPECT_EQ(platform::enumFromRawValue<ModelScheme>("Enterprise"), std::nullopt);
}

TEST(ModelConfigurationSchemeTest, PresetNamesTheOneEntryOfEachCatalog) {
  const ModelConfigurationScheme& preset = ModelConfigurationScheme::defaultScheme();
  EXPECT_EQ(preset.scheme, ModelScheme::Efficient);
  EXPECT_FALSE(preset.enableThinkingMode);
  EXPECT_FALSE(preset.isLLMDownloaded);
  // The preset holds ids, not models; each accessor looks its id up in its own catalog and here
  // must find that catalog's first entry.
  EXPECT_EQ(preset.llmModel(), LLMModel::catalog().front());
  EXPECT_EQ(preset.embeddingModel(), EmbeddingModel::catalog().front());
  EXPECT_EQ(preset.ocrModel(), OCRModel::catalog().front());
}

TEST(ModelConfigurationSchemeTest, LookUpsMatchIdentifiersExactly) {
  const ModelConfigurationScheme preset = ModelConfigurationScheme::defaultScheme();
  const std::string llmId = preset.llmModelId;
  // Each id is empty, absent from the catalog, or differs from a catalog id only by letter case or
  // a leading or trailing space, and none may match.
  for (const std::string& id :
       {std::string("MLX-community/Meta-Llama-3.1-8B-Instruct-4bit"), llmId + " ", " " + llmId,
        std::string("mlx-community/Meta-Llama-3.1-70B-Instruct-4bit"), std::string()}) {
    SCOPED_TRACE(id);
    ModelConfigurationScheme scheme = preset;
    scheme.llmModelId = id;
    EXPECT_EQ(scheme.llmModel(), std::nullopt);
  }
  ModelConfigurationScheme swapped = preset;
  swapped.embeddingModelId = preset.ocrModelId;  // an id of another kind's catalog
  swapped.ocrModelId = preset.embeddingModelId;
  EXPECT_EQ(swapped.embeddingModel(), std::nullopt);
  EXPECT_EQ(swapped.ocrModel(), std::nullopt);
}

TEST(ModelConfigurationSchemeTest, StoredJsonHoldsTheSixKeysAndReadsBack) {
  const ModelConfigurationScheme& preset = ModelConfigurationScheme::defaultScheme();
  // The scheme converts to Json implicitly; the expected object has exactly six keys, with the
  // tier stored as its lowercase raw value.
  const Json json = preset;
  EXPECT_EQ(json, Json::parse(R"({"scheme": "efficient",
      "llmModelId": "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit",
      "embeddingModelId": "mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ",
      "ocrModelId": "mlx-community/Llama-3.2-11B-Vision-Instruct-8bit",
      "enableThinkingMode": false, "isLLMDownloaded": false})"));
  // The round trip goes through text, not just the Json value, so both dump and parse are covered.
  EXPECT_EQ(Json::parse(json.dump()).get<ModelConfigurationScheme>(), preset);

  // Ids outside every catalog still survive the round trip: storage keeps the text, and only the
  // catalog lookup fails.
  const ModelConfigurationScheme custom{.scheme = ModelScheme::Enterprise,
                                        .llmModelId = "someone/chat",
                                        .embeddingModelId = "someone/embed",
                                        .ocrModelId = "someone/vision",
                                        .enableThinkingMode = true,
                                        .isLLMDownloaded = true};
  EXPECT_EQ(Json::parse(Json(custom).dump()).get<ModelConfigurationScheme>(), custom);
  EXPECT_EQ(custom.llmModel(), std::nullopt);
}

TEST(ModelConfigurationSchemeTest, DecodingRejectsIncompleteOrMistypedSchemes) {
  // good is the preset's valid JSON; each row breaks one key of a copy of it.
  const Json good = ModelConfigurationScheme::defaultScheme();
  struct Case {
    const char* name;
    const char* key;
    Json value;  // null removes the key
  };
  const Case cases[] = {
      {"no download flag", "isLLMDownloaded", nullptr},
      {"no OCR model", "ocrModelId", nullptr},
      {"tier with a capital", "scheme", "Efficient"},
      {"tier by display name", "scheme", "Maximum Efficiency"},
      {"flag as text", "enableThinkingMode", "false"},
      {"flag as number", "isLLMDownloaded", 0},
      {"identifier as number", "llmModelId", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json bad = good;
    if (c.value.is_null())
      bad.erase(c.key);
    else
      bad[c.key] = c.value;
    // Every broken copy must throw JsonDecodingError rather than decode to some scheme.
    EXPECT_THROW(bad.get<ModelConfigurationScheme>(), JsonDecodingError);
  }
  // A JSON array is not an object at all, so decoding it fails as well.
  EXPECT_THROW(Json::array().get<ModelConfigurationScheme>(), JsonDecodingError);
}

TEST(ModelConfigurationSchemeTest, SchemesDifferingOnlyInDownloadFlagAreUnequal) {
  // Equality compares every field, so changing only the download flag makes the scheme differ from
  // the preset.
  ModelConfigurationScheme downloaded = ModelConfigurationScheme::defaultScheme();
  downloaded.isLLMDownloaded = true;
  EXPECT_NE(downloaded, ModelConfigurationScheme::defaultScheme());
}

}  // namespace
}  // namespace mindloom
