#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/inference/SafetensorsReader.h"
#include "platform/inference/ThreadPool.h"
#include "platform/inference/WeightMatrix.h"

namespace mindloom::platform::inference {

// How token states become one text embedding, as the model's sentence-transformers
// configuration (1_Pooling/config.json) says: the mean over the tokens, or the first ([CLS]) token's state.
enum class BertPooling { Mean, Cls };

// The fields of a BERT config.json the encoder needs
// (https://huggingface.co/docs/transformers/model_doc/bert).
struct BertConfig {
  int hiddenSize = 0;
  int layerCount = 0;
  int headCount = 0;
  int intermediateSize = 0;
  int vocabSize = 0;
  int maxPositions = 0;  // max_position_embeddings
  int typeVocabSize = 0;
  double layerNormEps = 1e-12;

  // Throws InferenceError for invalid JSON, a model_type other than bert, an activation other
  // than gelu, a position embedding other than absolute, or dimensions that do not fit.
  static BertConfig parse(std::string_view configJson);
};

// A BERT encoder (embeddings, post-LayerNorm encoder layers with GELU, pooling) for text
// embedding models, with F32, F16 or BF16 weights used in place from the mapped file.
// Thread-safe: encode() may be called from several threads; calls share the thread pool.
class BertModel {
 public:
  // Reads config.json, model.safetensors and, when present, 1_Pooling/config.json (mean pooling
  // without it). Throws InferenceError when a file is missing or malformed, or a tensor is
  // missing or disagrees with the config.
  static std::unique_ptr<BertModel> load(const std::filesystem::path& folder,
                                         int threadCount = defaultThreadCount());

  const BertConfig& config() const { return m_config; }
  BertPooling pooling() const { return m_pooling; }

  // The pooled embedding (hiddenSize floats) of one sequence of token ids, special tokens
  // included, all of token type 0. Throws InferenceError for an empty sequence, one longer
  // than maxPositions, or an id outside the vocabulary.
  std::vector<float> encode(std::span<const std::int32_t> tokens);

 private:
  struct Layer {
    WeightMatrix query, key, value, attentionOutput;                        // (hidden, hidden)
    std::vector<float> queryBias, keyBias, valueBias, attentionOutputBias;  // (hidden)
    std::vector<float> attentionNormWeight, attentionNormBias;              // (hidden)
    WeightMatrix intermediate;                                              // (intermediate, hidden)
    std::vector<float> intermediateBias;                                    // (intermediate)
    WeightMatrix output;                                                    // (hidden, intermediate)
    std::vector<float> outputBias;                                          // (hidden)
    std::vector<float> outputNormWeight, outputNormBias;                    // (hidden)
  };

  BertModel(BertConfig config, BertPooling pooling, SafetensorsReader file, int threadCount);

  const BertConfig m_config;
  const BertPooling m_pooling;
  SafetensorsReader m_file;                                       // owns the mapping the matrices point into
  WeightMatrix m_wordEmbeddings;                                  // (vocab, hidden)
  WeightMatrix m_positionEmbeddings;                              // (maxPositions, hidden)
  WeightMatrix m_typeEmbeddings;                                  // (typeVocab, hidden)
  std::vector<float> m_embeddingNormWeight, m_embeddingNormBias;  // (hidden)
  std::vector<Layer> m_layers;
  ThreadPool m_pool;
};

}  // namespace mindloom::platform::inference
