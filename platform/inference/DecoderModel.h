#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/inference/Attention.h"
#include "platform/inference/KVCache.h"
#include "platform/inference/ModelConfig.h"
#include "platform/inference/ModelWeights.h"
#include "platform/inference/ThreadPool.h"

namespace mindloom::platform::inference {

// A decoder-only transformer of the Llama family (llama, mistral, qwen2, qwen3): embedding,
// layers of RMSNorm -> grouped-query attention with RoPE -> RMSNorm -> SwiGLU MLP, a final
// norm and the output head.
// Thread-safe: forward() may be called from several threads with different caches; the calls
// share the model's thread pool and so run one after another.
class DecoderModel {
 public:
  // Loads config.json, generation_config.json and the weights of a model folder.
  // `threadCount` threads (the caller's included) run the kernels.
  // Throws InferenceError as ModelConfig::load and ModelWeights::load do.
  static std::unique_ptr<DecoderModel> load(const std::filesystem::path& folder,
                                            int threadCount = defaultThreadCount(),
                                            AttentionTiling tiling = {});

  DecoderModel(ModelConfig config, ModelWeights weights, int threadCount = defaultThreadCount(),
               AttentionTiling tiling = {});
  DecoderModel(const DecoderModel&) = delete;
  DecoderModel& operator=(const DecoderModel&) = delete;
  ~DecoderModel();

  const ModelConfig& config() const { return m_config; }
  const ModelWeights& weights() const { return m_weights; }
  int threadCount() const { return m_pool.threadCount(); }

  // Runs `tokens` at the positions after those in `cache`, appends their keys and values to
  // it, and writes the last token's logits (vocabSize floats) to `logits`. All tokens go
  // through each weight matrix together, so a chunk reads the weights once.
  // Throws InferenceError for a token id outside the vocabulary or when the cache has no room
  // for the tokens; the cache is then unchanged.
  // A stop request is seen before each layer: the pass then ends there and returns false,
  // leaving the cache's length and `logits` as they were (the layers already run may have
  // written keys and values past the length, which the next pass overwrites). True otherwise.
  bool forward(std::span<const std::int32_t> tokens, KVCache& cache, std::span<float> logits,
               std::stop_token stop = {});

  // Held by a generation for its whole run, so that a model serves one generation at a time.
  std::unique_lock<std::mutex> lockForGeneration() { return std::unique_lock(m_generationMutex); }

 private:
  struct Activations;
  // The buffers of a pass over n tokens: the ones the last pass left if they are large enough,
  // else new ones; giveBack keeps them for the next pass (a prompt's chunks, then its tokens).
  std::unique_ptr<Activations> takeActivations(std::int64_t n);
  void giveBack(std::unique_ptr<Activations> activations);
  enum class Projection { Query, Key, Value };  // in the order of the layer's products
  void attentionBlock(int layer, Activations& a, KVCache& cache, int firstPosition);
  void mlpBlock(int layer, Activations& a);
  void normRows(std::span<const float> weight, Activations& a);
  void addProjected(Activations& a);
  void finishHead(const DecoderLayerWeights& w, Projection projection, int head, Activations& a,
                  std::int64_t t, KVCache& cache, int layer, int position) const;
  void applyRope(std::span<float> head, std::span<const float> rotation) const;

  // What the pool's workers fetch while they wait during a single token's pass: each plan is set
  // before a product and names the weights of the product after it.
  struct LayerPrefetch {
    ThreadPool::PrefetchPlan output;  // set before the q/k/v product
    ThreadPool::PrefetchPlan gateUp;  // before o_proj
    ThreadPool::PrefetchPlan down;    // before gate/up
    ThreadPool::PrefetchPlan next;    // before down_proj: the next layer's q/k/v, or the output head
  };
  std::vector<LayerPrefetch> prefetchPlans(int threads) const;

  const ModelConfig m_config;
  const ModelWeights m_weights;
  std::vector<double> m_inverseFrequencies;  // (headDim / 2) RoPE angle per position, scaled for llama3
  const AttentionTiling m_tiling;
  // Declared before the pool, whose workers read them until it is destroyed.
  const std::vector<LayerPrefetch> m_prefetch;
  const ThreadPool::PrefetchPlan m_firstLayerPrefetch;  // set before the output head
  ThreadPool m_pool;
  std::mutex m_generationMutex;
  // Filling a prompt of an 8B model in chunks of 512 tokens takes about 100 MB of activations
  // per chunk; allocated afresh, their pages were zeroed and faulted in by the calling thread
  // alone while the pool waited. Kept between passes instead; a pass that finds them taken by
  // another makes its own.
  std::mutex m_spareMutex;
  std::unique_ptr<Activations> m_spareActivations;
};

}  // namespace mindloom::platform::inference
