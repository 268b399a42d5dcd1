/*
 * Turns a model folder's config.json, plus an optional generation_config.json, into a ModelConfig
 * and rejects anything the runtime cannot run. parse reads the JSON once and maps model_type to an
 * Architecture. It reads each dimension through field helpers that throw InferenceError on a
 * missing, mistyped or out-of-range value, then derives head sizes, bias and norm flags, RoPE
 * scaling, the sliding window, end ids and quantization settings. load wraps parse with
 * size-capped file reads and merges the end ids of the second file.
 */
#include "platform/inference/ModelConfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/inference/InferenceError.h"
#include "platform/inference/ModelFolder.h"

namespace mindloom::platform::inference {

namespace {

using Json = nlohmann::json;

// config.json files are a few kilobytes; a larger one is not a config.
constexpr std::uintmax_t kMaxConfigBytes = 4 << 20;
// No real model comes near these; they keep every product of dimensions far from overflow
// before the tensor shapes are checked.
constexpr std::int64_t kMaxDimension = 1 << 24;
constexpr std::int64_t kMaxLayers = 4096;

struct ArchitectureName {
  std::string_view modelType;
  Architecture architecture;
};
constexpr ArchitectureName kArchitectures[] = {
    {"llama", Architecture::Llama},
    {"mistral", Architecture::Mistral},
    {"qwen2", Architecture::Qwen2},
    {"qwen3", Architecture::Qwen3},
};

// Reads a required integer in [1, limit]. Absent and null both count as missing. A JSON float such
// as 4096.0 is rejected even though it is whole. Because 0 and negatives throw, later code may
// divide by any field read here.
std::int64_t integerField(const Json& object, const char* key, std::int64_t limit) {
  const auto field = object.find(key);
  if (field == object.end() || field->is_null())
    throw InferenceError(fmt::format("config.json has no {}", key));
  if (!field->is_number_integer()) throw InferenceError(fmt::format("config.json {} is not an integer", key));
  const std::int64_t value = field->get<std::int64_t>();
  if (value <= 0 || value > limit)
    throw InferenceError(fmt::format("config.json {} is {}, not between 1 and {}", key, value, limit));
  return value;
}

// Absent or null gives nullopt for the caller to default; a present value goes through
// integerField, so a bad one throws rather than falling back.
std::optional<std::int64_t> optionalIntegerField(const Json& object, const char* key, std::int64_t limit) {
  const auto field = object.find(key);
  if (field == object.end() || field->is_null()) return std::nullopt;
  return integerField(object, key, limit);
}

// Absent or null returns fallback; otherwise the value must be finite and positive. NaN fails
// value > 0.0 and +infinity is tested separately. Integers such as 10000 are accepted as double.
double numberField(const Json& object, const char* key, double fallback) {
  const auto field = object.find(key);
  if (field == object.end() || field->is_null()) return fallback;
  if (!field->is_number()) throw InferenceError(fmt::format("config.json {} is not a number", key));
  const double value = field->get<double>();
  if (!(value > 0.0) || value == std::numeric_limits<double>::infinity())
    throw InferenceError(fmt::format("config.json {} is {}, not a positive number", key, value));
  return value;
}

// Only JSON true and false are accepted; 0 or "false" throw instead of being read as a boolean.
bool boolField(const Json& object, const char* key, bool fallback) {
  const auto field = object.find(key);
  if (field == object.end() || field->is_null()) return fallback;
  if (!field->is_boolean()) throw InferenceError(fmt::format("config.json {} is not true or false", key));
  return field->get<bool>();
}

// eos_token_id is an integer in some repositories and a list in others (Llama 3.1 lists the
// end-of-turn and end-of-text ids).
void appendEndIds(const Json& object, const char* file, std::vector<std::int32_t>& ids) {
  const auto field = object.find("eos_token_id");
  if (field == object.end() || field->is_null()) return;
  // Each id must be an integer in [0, INT32_MAX]. Duplicates are skipped, so ids keep first-seen
  // order: config.json [2, 7] followed by generation_config.json 7 leaves [2, 7].
  const auto append = [&](const Json& value) {
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        value.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
      throw InferenceError(fmt::format("{} eos_token_id holds something other than a token id", file));
    const auto id = static_cast<std::int32_t>(value.get<std::int64_t>());
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (field->is_array()) {
    for (const Json& value : *field) append(value);
  } else {
    append(*field);
  }
}

// The contains checks run before the const subscripts, which expect the key to be present. Bits
// must be 4 or 8 and groups 32, 64 or 128; `where` names the default or the module in the message.
QuantizationSettings parseQuantizationSettings(const Json& object, const std::string& where) {
  if (!object.contains("bits") || !object["bits"].is_number_integer() || !object.contains("group_size") ||
      !object["group_size"].is_number_integer())
    throw InferenceError(fmt::format("config.json quantization {} needs integer bits and group_size", where));
  const std::int64_t bits = object["bits"].get<std::int64_t>();
  const std::int64_t groupSize = object["group_size"].get<std::int64_t>();
  if (bits != 4 && bits != 8)
    throw InferenceError(
        fmt::format("config.json quantization {} has {} bits; only 4 and 8 are supported", where, bits));
  if (groupSize != 32 && groupSize != 64 && groupSize != 128)
    throw InferenceError(
        fmt::format("config.json quantization {} has group size {}; only 32, 64 and 128 are supported", where,
                    groupSize));
  return QuantizationSettings{static_cast<int>(bits), static_cast<int>(groupSize)};
}

void parseQuantization(const Json& root, ModelConfig& config) {
  // MLX writes both keys with the same content; "quantization" is the one its loaders read.
  const Json* section = nullptr;
  // The first key that is present and not null wins, so "quantization" takes precedence; with
  // neither, the model is read as unquantized and quantization stays empty.
  for (const char* key : {"quantization", "quantization_config"}) {
    const auto field = root.find(key);
    if (field != root.end() && !field->is_null()) {
      section = &*field;
      break;
    }
  }
  if (!section) return;
  if (!section->is_object()) throw InferenceError("config.json quantization is not an object");
  // Any quant_method, whatever its value, is refused.
  if (section->contains("quant_method"))
    throw InferenceError(
        fmt::format("config.json quantization method '{}' is not supported; only MLX affine is",
                    (*section)["quant_method"].dump()));
  if (const auto mode = section->find("mode"); mode != section->end() && *mode != "affine")
    throw InferenceError(
        fmt::format("config.json quantization mode {} is not supported; only affine is", mode->dump()));
  config.quantization = parseQuantizationSettings(*section, "default");
  // Every other object-valued key is a module path with its own settings; `false` marks a
  // module kept in floating point, which its missing scales already say.
  for (const auto& [key, value] : section->items()) {
    if (value.is_object())
      config.quantizationOverrides.emplace(key, parseQuantizationSettings(value, "of " + key));
  }
}

// Absent or null rope_scaling leaves ropeScaling empty. The type comes from rope_type, else type,
// and only string values count; with neither, the type stays empty and is rejected.
void parseRopeScaling(const Json& root, ModelConfig& config) {
  const auto field = root.find("rope_scaling");
  if (field == root.end() || field->is_null()) return;
  if (!field->is_object()) throw InferenceError("config.json rope_scaling is not an object");
  std::string type;
  for (const char* key : {"rope_type", "type"}) {
    if (const auto value = field->find(key); value != field->end() && value->is_string()) {
      type = value->get<std::string>();
      break;
    }
  }
  if (type == "default") return;
  if (type != "llama3")
    throw InferenceError(
        fmt::format("config.json rope_scaling type '{}' is not supported; only llama3 is", type));
  // Fields missing from the section keep the Llama3RopeScaling defaults; present ones must be
  // finite positive numbers.
  Llama3RopeScaling scaling;
  scaling.factor = numberField(*field, "factor", scaling.factor);
  scaling.lowFreqFactor = numberField(*field, "low_freq_factor", scaling.lowFreqFactor);
  scaling.highFreqFactor = numberField(*field, "high_freq_factor", scaling.highFreqFactor);
  scaling.originalMaxPositions =
      numberField(*field, "original_max_position_embeddings", scaling.originalMaxPositions);
  if (scaling.highFreqFactor <= scaling.lowFreqFactor)
    throw InferenceError("config.json rope_scaling high_freq_factor must exceed low_freq_factor");
  config.ropeScaling = scaling;
}

// "sliding_window" is null or absent in configs without one (Llama, Mistral from v0.2 on).
// Qwen2 and Qwen3 configs carry a window of the whole context beside "use_sliding_window":
// false, which is what decides. A window of 0 or below has no meaning and is rejected rather
// than read as none, since a config that sets one is wrong about something.
void parseSlidingWindow(const Json& root, ModelConfig& config) {
  // use_sliding_window defaults to true, so a config without the flag is governed by
  // sliding_window alone; only an explicit false skips it.
  if (!boolField(root, "use_sliding_window", true)) return;
  // The int32 limit keeps the cast to int lossless. Absent or null leaves slidingWindow empty, and
  // 0 or a negative value throws in integerField.
  if (const auto window =
          optionalIntegerField(root, "sliding_window", std::numeric_limits<std::int32_t>::max()))
    config.slidingWindow = static_cast<int>(*window);
}

}  // namespace

// An exact module-path match wins over the default. The std::string is built because the override
// map's comparator takes only std::string keys.
QuantizationSettings ModelConfig::quantizationFor(std::string_view modulePath) const {
  if (const auto found = quantizationOverrides.find(std::string(modulePath));
      found != quantizationOverrides.end())
    return found->second;
  // A module with no override and no default throws rather than guessing bits.
  if (!quantization)
    throw InferenceError(fmt::format(
        "module '{}' has quantization scales but config.json has no quantization settings", modulePath));
  return *quantization;
}

ModelConfig ModelConfig::parse(std::string_view configJson) {
  // With allow_exceptions false, malformed text comes back as a discarded value, so every parse
  // failure surfaces as InferenceError.
  const Json root = Json::parse(configJson, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) throw InferenceError("config.json is not valid JSON");
  if (!root.is_object()) throw InferenceError("config.json is not a JSON object");

  ModelConfig config;
  const auto modelType = root.find("model_type");
  if (modelType == root.end() || !modelType->is_string())
    throw InferenceError("config.json has no model_type");
  config.modelType = modelType->get<std::string>();
  // model_type must match an entry of kArchitectures exactly; "Llama" with a capital is rejected.
  const auto known =
      std::find_if(std::begin(kArchitectures), std::end(kArchitectures),
                   [&](const ArchitectureName& entry) { return entry.modelType == config.modelType; });
  if (known == std::end(kArchitectures))
    throw InferenceError(
        fmt::format("model_type '{}' is not supported (llama, mistral, qwen2, qwen3 are)", config.modelType));
  config.architecture = known->architecture;

  config.hiddenSize = static_cast<int>(integerField(root, "hidden_size", kMaxDimension));
  config.intermediateSize = static_cast<int>(integerField(root, "intermediate_size", kMaxDimension));
  config.layerCount = static_cast<int>(integerField(root, "num_hidden_layers", kMaxLayers));
  config.headCount = static_cast<int>(integerField(root, "num_attention_heads", kMaxDimension));
  config.kvHeadCount = static_cast<int>(
      optionalIntegerField(root, "num_key_value_heads", kMaxDimension).value_or(config.headCount));
  config.vocabSize = static_cast<int>(integerField(root, "vocab_size", kMaxDimension));
  config.maxPositions = static_cast<int>(integerField(root, "max_position_embeddings", kMaxDimension));
  // The divisibility check only applies when headDim is derived; an explicit head_dim lets
  // hidden_size be any size. For example, 4096 and 32 give headDim 128.
  if (config.hiddenSize % config.headCount != 0 && !root.contains("head_dim"))
    throw InferenceError(fmt::format("config.json hidden_size {} is not a multiple of num_attention_heads {}",
                                     config.hiddenSize, config.headCount));
  config.headDim = static_cast<int>(
      optionalIntegerField(root, "head_dim", kMaxDimension).value_or(config.hiddenSize / config.headCount));
  // kvHeadCount is positive from integerField or the headCount default, so the modulo is defined.
  // 32 heads over 8 key/value heads pass; 32 over 6 throw.
  if (config.headCount % config.kvHeadCount != 0)
    throw InferenceError(
        fmt::format("config.json num_attention_heads {} is not a multiple of num_key_value_heads {}",
                    config.headCount, config.kvHeadCount));
  if (config.headDim % 2 != 0)
    throw InferenceError(
        fmt::format("config.json head dimension {} is odd; RoPE rotates pairs", config.headDim));
  // The product is widened to int64 before multiplying: each factor may be up to 2^24, so the
  // product could reach 2^48 and overflow int.
  if (static_cast<std::int64_t>(config.headCount) * config.headDim > kMaxDimension)
    throw InferenceError("config.json attention width is too large");

  config.rmsNormEps = numberField(root, "rms_norm_eps", config.rmsNormEps);
  config.ropeTheta = numberField(root, "rope_theta", config.ropeTheta);
  parseRopeScaling(root, config);

  config.tieWordEmbeddings = boolField(root, "tie_word_embeddings", false);
  const bool attentionBias = boolField(root, "attention_bias", false);
  // Qwen2 always has q/k/v biases and never an o_proj bias; elsewhere attention_bias sets both. So
  // Qwen2 with attention_bias true gives qkvBias true and outputBias false.
  config.qkvBias = config.architecture == Architecture::Qwen2 || attentionBias;
  config.outputBias = config.architecture != Architecture::Qwen2 && attentionBias;
  config.qkNorm = config.architecture == Architecture::Qwen3;
  parseSlidingWindow(root, config);

  appendEndIds(root, "config.json", config.eosTokenIds);
  parseQuantization(root, config);
  return config;
}

// config.json is required. generation_config.json is optional, and an error while checking for it
// counts as its absence.
ModelConfig ModelConfig::load(const std::filesystem::path& folder) {
  ModelConfig config = parse(readModelFile(findModelFile(folder, "config.json"), kMaxConfigBytes));
  const std::filesystem::path generationFile = findModelFile(folder, "generation_config.json");
  std::error_code error;
  if (std::filesystem::exists(generationFile, error)) {
    const Json generation = Json::parse(readModelFile(generationFile, kMaxConfigBytes), nullptr, false);
    if (generation.is_discarded() || !generation.is_object())
      throw InferenceError("generation_config.json is not a JSON object");
    appendEndIds(generation, "generation_config.json", config.eosTokenIds);
  }
  // The check runs after the merge so that ids from both files are covered. appendEndIds already
  // rejected negative ids, so only the upper bound is tested.
  for (const std::int32_t id : config.eosTokenIds)
    if (id >= config.vocabSize)
      throw InferenceError(
          fmt::format("end token id {} is outside the vocabulary of {}", id, config.vocabSize));
  return config;
}

// Existence, file type and size are all checked before anything is read, so an oversized file is
// refused without loading it.
std::string readModelFile(const std::filesystem::path& file, std::uintmax_t maxBytes) {
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (error || !std::filesystem::exists(status))
    throw InferenceError(fmt::format("model file {} is missing", file.string()));
  if (!std::filesystem::is_regular_file(status))
    throw InferenceError(fmt::format("model file {} is not a regular file", file.string()));
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) throw InferenceError(fmt::format("cannot read {}: {}", file.string(), error.message()));
  if (size > maxBytes)
    throw InferenceError(
        fmt::format("model file {} has {} bytes, more than the limit of {}", file.string(), size, maxBytes));
  // The whole file goes through rdbuf into a string. A stream that could not open keeps its
  // failbit, which the check after the copy reports.
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  if (!stream) throw InferenceError(fmt::format("cannot read {}", file.string()));
  return text.str();
}

}  // namespace mindloom::platform::inference
