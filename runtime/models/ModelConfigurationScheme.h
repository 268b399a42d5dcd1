#pragma once

// The user's chosen set of local models: one chat model, one text-embedding model and one
// vision-language model, each named by its model-hub repository identifier, with a tier, a
// thinking-mode switch and whether the chat model is on disk. The model manager stores it as
// JSON under the user-defaults key "CurrentModelScheme". A value: may be copied between threads.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/JsonCoding.h"
#include "runtime/models/ModelCatalog.h"

namespace mindloom {

// The tier of a scheme; raw values "efficient", "professional", "enterprise".
enum class ModelScheme { Efficient, Professional, Enterprise };

inline constexpr std::array kAllModelSchemes = {ModelScheme::Efficient, ModelScheme::Professional,
                                                ModelScheme::Enterprise};

std::string_view rawValue(ModelScheme scheme);
std::optional<ModelScheme> fromRawValue(std::string_view text, ModelScheme* /*tag*/);
// The tier's title in the settings page and the model manager's log lines ("Maximum Efficiency").
std::string_view displayName(ModelScheme scheme);
// The line under the title in the settings page ("8GB-16GB Memory • Suitable for Thin and Light Laptops").
std::string_view subtitle(ModelScheme scheme);

void to_json(platform::Json& json, ModelScheme scheme);
void from_json(const platform::Json& json, ModelScheme& scheme);

struct ModelConfigurationScheme {
  ModelScheme scheme = ModelScheme::Efficient;
  std::string llmModelId;        // an LLMModel id
  std::string embeddingModelId;  // an EmbeddingModel id
  std::string ocrModelId;        // an OCRModel id
  bool enableThinkingMode = false;
  bool isLLMDownloaded = false;  // kept up to date by the model manager on its stored copy

  // The one built-in preset, applied unchanged on first launch whatever the device: the
  // "efficient" tier naming the single entry of each catalog, both flags false.
  static const ModelConfigurationScheme& defaultScheme();

  // A copy of the catalog entry whose id equals the scheme's identifier exactly (letter case
  // and blanks count); none when the catalog has no such entry, as after a catalog change.
  std::optional<LLMModel> llmModel() const;
  std::optional<EmbeddingModel> embeddingModel() const;
  std::optional<OCRModel> ocrModel() const;

  friend bool operator==(const ModelConfigurationScheme&, const ModelConfigurationScheme&) = default;
};

// The six keys named as the fields, all written and all required on reading. Decoding throws
// platform::JsonDecodingError for a missing key, a wrong JSON type or an unknown tier text.
void to_json(platform::Json& json, const ModelConfigurationScheme& scheme);
void from_json(const platform::Json& json, ModelConfigurationScheme& scheme);

}  // namespace mindloom
