/*
 * Maps the quantization and status enumerations to raw strings and back, holds the one-entry
 * catalogs of embedding, chat and OCR models, and codes every model kind to and from JSON. The
 * fields a kind shares with DownloadableModel are written and read by a pair of helpers. Each kind
 * lists its own fields once, as a tuple of key and member-pointer pairs. That one list drives both
 * writing and reading through std::apply, so the two directions cannot drift apart.
 */
#include "runtime/models/ModelCatalog.h"

#include <tuple>

#include "runtime/json/JsonFields.h"

namespace mindloom {

using platform::Json;

// ---- Enumerations

std::string_view rawValue(QuantizationType quantization) {
  // The switch names every enumerator; the closing return only serves a value outside them, such
  // as one cast from an integer.
  switch (quantization) {
    case QuantizationType::Fp16:
      return "fp16";
    case QuantizationType::Q8_0:
      return "q8_0";
    case QuantizationType::Q4_0:
      return "q4_0";
    case QuantizationType::Q4_1:
      return "q4_1";
    case QuantizationType::Q2_K:
      return "q2_k";
  }
  return {};
}

std::string_view rawValue(ModelStatus status) {
  switch (status) {
    case ModelStatus::NotDownloaded:
      // These raw values carry spaces and capitals, and fromRawValue needs an exact match: "Not
      // Downloaded" parses, "not_downloaded" does not.
      return "Not Downloaded";
    case ModelStatus::Downloading:
      return "Downloading";
    case ModelStatus::Downloaded:
      return "Downloaded";
    case ModelStatus::Loading:
      return "Loading";
    case ModelStatus::Loaded:
      return "Loaded";
    case ModelStatus::Error:
      return "Error";
  }
  return {};
}

// The pointer argument only picks the overload by type. The search is linear and case-sensitive:
// "q4_0" gives Q4_0, while "Q4_0" gives none.
std::optional<QuantizationType> fromRawValue(std::string_view text, QuantizationType*) {
  for (const auto quantization : kAllQuantizationTypes)
    if (rawValue(quantization) == text) return quantization;
  return std::nullopt;
}

std::optional<ModelStatus> fromRawValue(std::string_view text, ModelStatus*) {
  for (const auto status : kAllModelStatuses)
    if (rawValue(status) == text) return status;
  return std::nullopt;
}

// Written as its raw string; reading goes through enumValue, which takes the same strings.
void to_json(Json& json, QuantizationType quantization) { json = std::string(rawValue(quantization)); }
void from_json(const Json& json, QuantizationType& quantization) {
  quantization = runtime::detail::enumValue<QuantizationType>(json);
}

// ---- Catalogs

namespace {

// Every known kind of machine, in catalog order ("Unknown" is never listed).
constexpr std::array kAllKnownDevices = {DeviceType::MacBookAir, DeviceType::MacBookPro, DeviceType::IMac,
                                         DeviceType::MacMini,    DeviceType::MacStudio,  DeviceType::MacPro};

}  // namespace

// Built once on first call as a function-local static, so its initialization is thread-safe and
// the returned reference lives for the whole program.
const std::vector<EmbeddingModel>& EmbeddingModel::catalog() {
  // The names speak of an 8B model while the repository is the 0.6B one; look-ups use the id.
  static const std::vector<EmbeddingModel> catalog = {{
      {.id = std::string(kQwen3EmbeddingModelId),
       .name = "qwen3-embedding-8b",
       .displayName = "Qwen3 Embedding 8B (Professional/Enterprise)",
       .description =
           "Qwen3 high-performance embedding model, recommended for Scheme B/C, suitable for 32GB+ memory "
           "devices",
       .size = ModelSize::Large,
       .version = "3.0",
       .requiredMemoryGB = 8,
       .supportedDevices = {DeviceType::MacBookPro, DeviceType::IMac, DeviceType::MacMini,
                            DeviceType::MacStudio, DeviceType::MacPro}},
      /*embeddingDimension=*/2048,
      /*estimatedDocsPerSecond=*/15.0,
  }};
  return catalog;
}

// The inner braces initialize the DownloadableModel base with designators; the values after them
// fill the kind's own members by position, so their order must follow the declaration order.
const std::vector<LLMModel>& LLMModel::catalog() {
  static const std::vector<LLMModel> catalog = {{
      {.id = "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit",
       .name = "llama31-8b",
       .displayName = "Meta Llama 3 8B",
       .description =
           "Meta Llama 3 series 8B model, recommended for Scheme A, suitable for 8-16GB memory devices",
       .size = ModelSize::Medium,
       .version = "3.0",
       .requiredMemoryGB = 5,
       .supportedDevices = {kAllKnownDevices.begin(), kAllKnownDevices.end()}},
      /*quantization=*/QuantizationType::Q4_0,
      /*fileSizeBytes=*/5'500'000'000,
      /*estimatedTokensPerSecond=*/20.0,
      /*contextLength=*/32768,
  }};
  return catalog;
}

const std::vector<OCRModel>& OCRModel::catalog() {
  static const std::vector<OCRModel> catalog = {{
      {.id = "mlx-community/Llama-3.2-11B-Vision-Instruct-8bit",
       .name = "Llama-3.2-11B-Vision",
       .displayName = "Llama-3.2-11B-Vision",
       .description = "Lightweight vision-language model, suitable for daily notes and simple document OCR",
       .size = ModelSize::Small,
       .version = "3.2",
       .requiredMemoryGB = 6,
       .supportedDevices = {kAllKnownDevices.begin(), kAllKnownDevices.end()}},
      /*estimatedImagesPerSecond=*/2.0,
  }};
  return catalog;
}

// ---- JSON
// The shared fields are coded once; each kind adds its own, listed once for both directions.

namespace {

// localPath and lastUpdated are left out when absent rather than written as null, and
// readSharedFields accepts both forms.
void putSharedFields(Json& json, const DownloadableModel& model) {
  json["id"] = model.id;
  json["name"] = model.name;
  json["displayName"] = model.displayName;
  json["description"] = model.description;
  json["size"] = model.size;
  json["version"] = model.version;
  json["requiredMemoryGB"] = model.requiredMemoryGB;
  json["supportedDevices"] = runtime::detail::enumArray(model.supportedDevices);
  json["isDownloaded"] = model.isDownloaded;
  if (model.localPath) json["localPath"] = model.localPath->string();
  json["downloadProgress"] = model.downloadProgress;
  if (model.lastUpdated) json["lastUpdated"] = platform::dateValue(*model.lastUpdated);
}

void readSharedFields(const Json& json, DownloadableModel& model) {
  model.id = platform::requiredString(json, "id");
  model.name = platform::requiredString(json, "name");
  model.displayName = platform::requiredString(json, "displayName");
  model.description = platform::requiredString(json, "description");
  model.size = platform::requiredEnum<ModelSize>(json, "size");
  model.version = platform::requiredString(json, "version");
  model.requiredMemoryGB = platform::requiredInteger(json, "requiredMemoryGB");
  model.supportedDevices = runtime::detail::requiredEnumArray<DeviceType>(json, "supportedDevices");
  model.isDownloaded = runtime::detail::requiredBool(json, "isDownloaded");
  // Reset first, so that a model read over an old value does not keep a path the JSON lacks.
  model.localPath.reset();
  if (auto path = platform::optionalString(json, "localPath")) model.localPath = std::filesystem::path(*path);
  model.downloadProgress = platform::requiredNumber(json, "downloadProgress");
  model.lastUpdated.reset();
  if (const auto found = json.find("lastUpdated"); found != json.end() && !found->is_null())
    model.lastUpdated = platform::requiredDate(json, "lastUpdated");
}

// One field of a kind's own: its key and its member.
template <typename Model, typename Value>
struct OwnField {
  const char* key;
  // A member pointer lets one entry name the field for writing (model.*member) and for reading
  // (decoded.*member) alike.
  Value Model::*member;
};
template <typename Model, typename Value>
constexpr OwnField<Model, Value> ownField(const char* key, Value Model::*member) {
  return {key, member};
}

// The pointer argument is never read; its static type selects which kind's field list is returned.
constexpr auto ownFields(const EmbeddingModel*) {
  return std::tuple{ownField("embeddingDimension", &EmbeddingModel::embeddingDimension),
                    ownField("estimatedDocsPerSecond", &EmbeddingModel::estimatedDocsPerSecond)};
}
constexpr auto ownFields(const LLMModel*) {
  return std::tuple{ownField("quantization", &LLMModel::quantization),
                    ownField("fileSizeBytes", &LLMModel::fileSizeBytes),
                    ownField("estimatedTokensPerSecond", &LLMModel::estimatedTokensPerSecond),
                    ownField("contextLength", &LLMModel::contextLength)};
}
constexpr auto ownFields(const OCRModel*) {
  return std::tuple{ownField("estimatedImagesPerSecond", &OCRModel::estimatedImagesPerSecond)};
}

// Picked by the member's type; an own field of any other type needs its own overload here, or
// readModel does not compile.
void readOwnField(const Json& json, const char* key, std::int64_t& value) {
  value = platform::requiredInteger(json, key);
}
void readOwnField(const Json& json, const char* key, double& value) {
  value = platform::requiredNumber(json, key);
}
void readOwnField(const Json& json, const char* key, QuantizationType& value) {
  value = platform::requiredEnum<QuantizationType>(json, key);
}

template <typename Model>
void putModel(Json& json, const Model& model) {
  // Replaced with an empty object, so keys left in json by earlier content do not survive.
  json = Json::object();
  putSharedFields(json, model);
  // The fold writes each own field in list order; quantization goes through the to_json above.
  std::apply([&](const auto&... field) { ((json[field.key] = model.*field.member), ...); },
             ownFields(&model));
}

template <typename Model>
void readModel(const Json& json, Model& model) {
  // Decoded into a fresh object and moved in only at the end, so the target model is left as it
  // was if any read throws part-way.
  Model decoded;
  readSharedFields(json, decoded);
  std::apply([&](const auto&... field) { (readOwnField(json, field.key, decoded.*field.member), ...); },
             ownFields(&decoded));
  model = std::move(decoded);
}

}  // namespace

// These overloads sit in the types' namespace, where nlohmann's argument-dependent lookup finds
// them for Json conversions of each model kind.
void to_json(Json& json, const EmbeddingModel& model) { putModel(json, model); }
void from_json(const Json& json, EmbeddingModel& model) { readModel(json, model); }
void to_json(Json& json, const LLMModel& model) { putModel(json, model); }
void from_json(const Json& json, LLMModel& model) { readModel(json, model); }
void to_json(Json& json, const OCRModel& model) { putModel(json, model); }
void from_json(const Json& json, OCRModel& model) { readModel(json, model); }

}  // namespace mindloom
