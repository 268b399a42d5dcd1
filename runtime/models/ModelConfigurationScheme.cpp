/*
 * Gives each tier its raw text, title and subtitle, builds the one built-in preset, resolves a
 * scheme's three identifiers against the catalogs of the model kinds, and converts a scheme to and
 * from a JSON object. The raw texts written by rawValue are the ones that fromRawValue and the
 * JSON coders match against. Each look-up searches its catalog linearly on every call and hands
 * back a copy.
 */
#include "runtime/models/ModelConfigurationScheme.h"

#include <vector>

#include "runtime/json/JsonFields.h"

namespace mindloom {

using platform::Json;

std::string_view rawValue(ModelScheme scheme) {
  switch (scheme) {
    case ModelScheme::Efficient:
      return "efficient";
    case ModelScheme::Professional:
      return "professional";
    case ModelScheme::Enterprise:
      return "enterprise";
  }
  // Reached only for a value outside the three enumerators, such as a cast integer; listing every
  // enumerator lets compilers warn when one is added.
  return {};
}

std::optional<ModelScheme> fromRawValue(std::string_view text, ModelScheme*) {
  // The comparison is exact: "professional" matches the second tier, while "Professional" or "
  // professional" match none and give std::nullopt.
  for (const auto scheme : kAllModelSchemes)
    if (rawValue(scheme) == text) return scheme;
  return std::nullopt;
}

std::string_view displayName(ModelScheme scheme) {
  switch (scheme) {
    case ModelScheme::Efficient:
      return "Maximum Efficiency";
    case ModelScheme::Professional:
      return "Professional Research";
    case ModelScheme::Enterprise:
      return "Enterprise";
  }
  return {};
}

std::string_view subtitle(ModelScheme scheme) {
  switch (scheme) {
    case ModelScheme::Efficient:
      return "8GB-16GB Memory • Suitable for Thin and Light Laptops";
    case ModelScheme::Professional:
      return "32GB-64GB Memory • Best Recommended";
    case ModelScheme::Enterprise:
      return "96GB+ Memory • Top Performance";
  }
  return {};
}

// A tier is encoded as a bare JSON string holding its raw text, for example Enterprise as
// "enterprise".
void to_json(Json& json, ModelScheme scheme) { json = std::string(rawValue(scheme)); }
void from_json(const Json& json, ModelScheme& scheme) {
  scheme = runtime::detail::enumValue<ModelScheme>(json);
}

// ---- The preset and look-ups

const ModelConfigurationScheme& ModelConfigurationScheme::defaultScheme() {
  // A function-local static is initialised once, even when first called from several threads at
  // the same time. The embedding identifier comes from the shared constant, so it names the
  // embedding catalog's entry.
  static const ModelConfigurationScheme preset{
      .scheme = ModelScheme::Efficient,
      .llmModelId = "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit",
      .embeddingModelId = std::string(kQwen3EmbeddingModelId),
      .ocrModelId = "mlx-community/Llama-3.2-11B-Vision-Instruct-8bit",
      .enableThinkingMode = false,
      .isLLMDownloaded = false,
  };
  return preset;
}

namespace {

template <typename Model>
std::optional<Model> findById(const std::vector<Model>& catalog, const std::string& id) {
  // Returns a copy of the first entry whose id matches, so a caller that changes download fields
  // on the result leaves the catalog untouched.
  for (const Model& model : catalog)
    if (model.id == id) return model;
  return std::nullopt;
}

}  // namespace

std::optional<LLMModel> ModelConfigurationScheme::llmModel() const {
  return findById(LLMModel::catalog(), llmModelId);
}

std::optional<EmbeddingModel> ModelConfigurationScheme::embeddingModel() const {
  return findById(EmbeddingModel::catalog(), embeddingModelId);
}

std::optional<OCRModel> ModelConfigurationScheme::ocrModel() const {
  return findById(OCRModel::catalog(), ocrModelId);
}

// ---- JSON

void to_json(Json& json, const ModelConfigurationScheme& scheme) {
  // The tier goes through to_json(ModelScheme) above, so it is stored as its raw text rather than
  // a number.
  json = Json{
      {"scheme", scheme.scheme},
      {"llmModelId", scheme.llmModelId},
      {"embeddingModelId", scheme.embeddingModelId},
      {"ocrModelId", scheme.ocrModelId},
      {"enableThinkingMode", scheme.enableThinkingMode},
      {"isLLMDownloaded", scheme.isLLMDownloaded},
  };
}

void from_json(const Json& json, ModelConfigurationScheme& scheme) {
  // Every field is read into a temporary before the single assignment, so when any required key
  // throws, `scheme` keeps its previous value.
  scheme = ModelConfigurationScheme{
      .scheme = platform::requiredEnum<ModelScheme>(json, "scheme"),
      .llmModelId = platform::requiredString(json, "llmModelId"),
      .embeddingModelId = platform::requiredString(json, "embeddingModelId"),
      .ocrModelId = platform::requiredString(json, "ocrModelId"),
      .enableThinkingMode = runtime::detail::requiredBool(json, "enableThinkingMode"),
      .isLLMDownloaded = runtime::detail::requiredBool(json, "isLLMDownloaded"),
  };
}

}  // namespace mindloom
