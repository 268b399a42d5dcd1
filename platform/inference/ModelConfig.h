#pragma once

// The configuration of a decoder language model as a hub repository states it: config.json
// (architecture, dimensions, RoPE, quantization) and generation_config.json (end ids).
//
// Field names follow the Hugging Face config.json of each architecture
// (https://huggingface.co/docs/transformers/model_doc/llama, …/qwen2, …/qwen3, …/mistral);
// MLX repositories add "quantization" ({"group_size", "bits"} plus per-module overrides).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mindloom::platform::inference {

enum class Architecture { Llama, Mistral, Qwen2, Qwen3 };

// Llama 3.1's stretching of the RoPE wavelengths (config.json "rope_scaling" with rope_type
// "llama3"): long wavelengths are divided by `factor`, short ones kept, those between blended.
struct Llama3RopeScaling {
  double factor = 8.0;
  double lowFreqFactor = 1.0;
  double highFreqFactor = 4.0;
  double originalMaxPositions = 8192.0;
};

// MLX affine quantization of one linear module: `bits` per weight, one scale and bias per
// `groupSize` weights along a row.
struct QuantizationSettings {
  int bits = 4;
  int groupSize = 64;
};

struct ModelConfig {
  Architecture architecture = Architecture::Llama;
  std::string modelType;  // as config.json spells it

  int hiddenSize = 0;        // dim of the residual stream
  int intermediateSize = 0;  // hidden dim of the MLP
  int layerCount = 0;
  int headCount = 0;    // query heads
  int kvHeadCount = 0;  // key/value heads; headCount is a multiple of it (grouped-query attention)
  int headDim = 0;      // hiddenSize / headCount unless config.json says otherwise (Qwen3 does)
  int vocabSize = 0;
  int maxPositions = 0;  // max_position_embeddings

  double rmsNormEps = 1e-6;
  double ropeTheta = 10000.0;
  std::optional<Llama3RopeScaling> ropeScaling;

  bool tieWordEmbeddings = false;  // lm_head shares embed_tokens
  bool qkvBias = false;            // q/k/v projections carry biases (Qwen2 always; others by attention_bias)
  bool outputBias = false;         // o_proj carries a bias (attention_bias outside Qwen2)
  bool qkNorm = false;             // per-head RMSNorm of q and k before RoPE (Qwen3)
  // Sliding-window attention (Mistral's "sliding_window"): a query at position p sees only the
  // keys at positions p - slidingWindow + 1 .. p, in every layer. Qwen2's "use_sliding_window":
  // false turns it off; its "max_window_layers" is not read, so a Qwen2 config that turns the
  // window on gets it in all layers.
  std::optional<int> slidingWindow;

  std::vector<std::int32_t> eosTokenIds;  // config.json and generation_config.json together

  std::optional<QuantizationSettings> quantization;  // the default for quantized modules
  std::map<std::string, QuantizationSettings>
      quantizationOverrides;  // by module path ("model.layers.0.mlp.down_proj")

  int queryDim() const { return headCount * headDim; }
  int kvDim() const { return kvHeadCount * headDim; }

  // The bits and group size of a module that has scales: its override, else the default.
  // Throws InferenceError when the config gives neither.
  QuantizationSettings quantizationFor(std::string_view modulePath) const;

  // Parses config.json text. Throws InferenceError for invalid JSON, an unknown model_type,
  // a missing or non-positive dimension, dimensions that do not fit together (heads that do
  // not divide, an odd head dimension), an unsupported rope_scaling or quantization, a
  // sliding_window that is not a positive integer.
  static ModelConfig parse(std::string_view configJson);

  // Reads config.json of a model folder and merges the end ids of generation_config.json when
  // the folder has one. Throws InferenceError as parse() does, or when a file cannot be read.
  static ModelConfig load(const std::filesystem::path& folder);
};

// Reads a small JSON file of a model folder, capped at `maxBytes` since the folder comes
// from the hub. Throws InferenceError when it is missing, not a regular file, or too large.
std::string readModelFile(const std::filesystem::path& file, std::uintmax_t maxBytes);

}  // namespace mindloom::platform::inference
