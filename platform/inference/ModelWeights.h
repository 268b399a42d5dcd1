#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/inference/ModelConfig.h"
#include "platform/inference/SafetensorsReader.h"
#include "platform/inference/WeightMatrix.h"

namespace mindloom::platform::inference {

// One decoder layer's weights. Matrices point into the mapped files; norms and biases are
// small and kept as floats. Shapes are (rows = outputs, cols = inputs).
struct DecoderLayerWeights {
  std::vector<float> attentionNorm;  // (hidden) input_layernorm
  WeightMatrix query;                // (heads * headDim, hidden)
  WeightMatrix key;                  // (kvHeads * headDim, hidden)
  WeightMatrix value;                // (kvHeads * headDim, hidden)
  WeightMatrix output;               // (hidden, heads * headDim)
  std::vector<float> queryBias;      // (heads * headDim) or empty
  std::vector<float> keyBias;        // (kvHeads * headDim) or empty
  std::vector<float> valueBias;      // (kvHeads * headDim) or empty
  std::vector<float> outputBias;     // (hidden) or empty
  std::vector<float> queryNorm;      // (headDim) Qwen3 only, else empty
  std::vector<float> keyNorm;        // (headDim) Qwen3 only, else empty
  std::vector<float> mlpNorm;        // (hidden) post_attention_layernorm
  WeightMatrix gate;                 // (intermediate, hidden)
  WeightMatrix up;                   // (intermediate, hidden)
  WeightMatrix down;                 // (hidden, intermediate)
};

// The weights of a decoder model folder, mapped from its safetensors files and used as stored
// (quantized weights stay quantized; nothing is repacked), each checked against the config.
// Immutable once loaded: any number of threads may read it. Matrices stay valid while the
// ModelWeights (or one it was moved into) exists.
class ModelWeights {
 public:
  // Opens model.safetensors.index.json and the shards it names, or else every *.safetensors
  // file of the folder. Throws InferenceError when a file is missing or malformed, a shard name
  // would leave the folder, a tensor is missing or listed twice, or a tensor's dtype or shape
  // disagrees with `config`.
  static ModelWeights load(const std::filesystem::path& folder, const ModelConfig& config);
  // The same from files already opened (benchmarks build models in memory).
  static ModelWeights fromFiles(std::vector<SafetensorsReader> files, const ModelConfig& config);

  ModelWeights(ModelWeights&&) noexcept = default;
  ModelWeights& operator=(ModelWeights&&) noexcept = default;

  WeightMatrix embedding;  // (vocab, hidden) embed_tokens
  std::vector<DecoderLayerWeights> layers;
  std::vector<float> finalNorm;  // (hidden)
  WeightMatrix outputHead;       // (vocab, hidden) lm_head, or embed_tokens when tied

  // Bytes of weights one decoded token reads: every layer matrix and the output head.
  std::int64_t bytesReadPerToken() const;

 private:
  ModelWeights() = default;
  std::vector<SafetensorsReader> m_files;  // own the mappings the matrices point into
};

}  // namespace mindloom::platform::inference
