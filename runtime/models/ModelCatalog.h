#pragma once

// The downloadable models the application knows, one record type per kind (chat language
// model, text embedding, vision-language text recognition) over the fields they share, each
// with a built-in catalog of one entry. A model is addressed by its model-hub repository
// identifier, `id`; the rest is descriptive data for the screens plus four mutable download
// fields that the model manager changes on its own copies. Records are values and may be
// copied between threads; the catalogs are built once, on first use from any thread, and never
// change.
//
// JSON: keys are the field names; `localPath` (a path text) and `lastUpdated` (seconds since
// 2001-01-01) are written only when present and may be missing on reading; every other key is
// required. Decoding throws platform::JsonDecodingError for a missing key, a wrong JSON type
// or a text that is no raw value of its enumeration.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/JsonCoding.h"
#include "runtime/device/DeviceCapability.h"

namespace mindloom {

// The repository of the Qwen3 text-embedding model that the embedding catalog entry and the
// preset scheme both name, so the two always agree.
inline constexpr std::string_view kQwen3EmbeddingModelId = "mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ";

// The number format of a model's weights; raw values "fp16", "q8_0", "q4_0", "q4_1", "q2_k".
enum class QuantizationType { Fp16, Q8_0, Q4_0, Q4_1, Q2_K };

// The state of one model in the model manager's download status map. Its raw values are
// status texts ("Not Downloaded", "Downloading", "Downloaded", "Loading", "Loaded", "Error");
// it has no JSON form.
enum class ModelStatus { NotDownloaded, Downloading, Downloaded, Loading, Loaded, Error };

inline constexpr std::array kAllQuantizationTypes = {QuantizationType::Fp16, QuantizationType::Q8_0,
                                                     QuantizationType::Q4_0, QuantizationType::Q4_1,
                                                     QuantizationType::Q2_K};
inline constexpr std::array kAllModelStatuses = {ModelStatus::NotDownloaded, ModelStatus::Downloading,
                                                 ModelStatus::Downloaded,    ModelStatus::Loading,
                                                 ModelStatus::Loaded,        ModelStatus::Error};

std::string_view rawValue(QuantizationType quantization);
std::string_view rawValue(ModelStatus status);
std::optional<QuantizationType> fromRawValue(std::string_view text, QuantizationType* /*tag*/);
std::optional<ModelStatus> fromRawValue(std::string_view text, ModelStatus* /*tag*/);

void to_json(platform::Json& json, QuantizationType quantization);
void from_json(const platform::Json& json, QuantizationType& quantization);

// What every downloadable model has: its identity, the descriptive data of the screens and the
// download state. Equality of two records of one kind compares every field, these first (a NaN
// never compares equal); hashing uses `id` alone, so copies that differ
// only in download state hash alike.
struct DownloadableModel {
  std::string id;  // model-hub repository; the record's identity
  std::string name;
  std::string displayName;
  std::string description;
  ModelSize size = ModelSize::Small;
  std::string version;
  std::int64_t requiredMemoryGB = 0;
  std::vector<DeviceType> supportedDevices;
  // Download state, mutable on the model manager's copies:
  bool isDownloaded = false;
  std::optional<std::filesystem::path> localPath{};
  double downloadProgress = 0.0;  // 0.0 to 1.0
  std::optional<platform::Timestamp> lastUpdated{};

 private:
  // Only the kinds compare these fields, so that records of two kinds never compare equal.
  friend struct EmbeddingModel;
  friend struct LLMModel;
  friend struct OCRModel;
  bool operator==(const DownloadableModel&) const = default;
};

// Each kind's catalog holds exactly one entry, with its download fields in their initial state.

struct EmbeddingModel : DownloadableModel {
  std::int64_t embeddingDimension = 0;
  double estimatedDocsPerSecond = 0.0;

  static const std::vector<EmbeddingModel>& catalog();

  bool operator==(const EmbeddingModel&) const = default;
};

struct LLMModel : DownloadableModel {
  QuantizationType quantization = QuantizationType::Q4_0;
  std::int64_t fileSizeBytes = 0;  // download size in bytes
  double estimatedTokensPerSecond = 0.0;
  std::int64_t contextLength = 0;  // tokens

  static const std::vector<LLMModel>& catalog();

  bool operator==(const LLMModel&) const = default;
};

struct OCRModel : DownloadableModel {
  double estimatedImagesPerSecond = 0.0;

  static const std::vector<OCRModel>& catalog();

  bool operator==(const OCRModel&) const = default;
};

void to_json(platform::Json& json, const EmbeddingModel& model);
void from_json(const platform::Json& json, EmbeddingModel& model);
void to_json(platform::Json& json, const LLMModel& model);
void from_json(const platform::Json& json, LLMModel& model);
void to_json(platform::Json& json, const OCRModel& model);
void from_json(const platform::Json& json, OCRModel& model);

}  // namespace mindloom

template <std::derived_from<mindloom::DownloadableModel> Model>
struct std::hash<Model> {
  std::size_t operator()(const Model& model) const noexcept { return std::hash<std::string>{}(model.id); }
};
