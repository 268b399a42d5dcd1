#include "platform/inference/DecoderModel.h"

#include <fmt/format.h>

#include <cassert>
#include <cmath>
#include <iterator>
#include <memory>
#include <numbers>

#include "platform/base/LargeAllocation.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/Kernels.h"

namespace mindloom::platform::inference {

namespace {

// theta^(-2i / headDim) for each rotated pair i, with Llama 3.1's stretching of the long
// wavelengths (https://huggingface.co/docs/transformers/main/en/internal/rope_utils).
std::vector<double> ropeInverseFrequencies(const ModelConfig& config) {
  const int half = config.headDim / 2;
  std::vector<double> frequencies(static_cast<std::size_t>(half));
  for (int i = 0; i < half; ++i) {
    double frequency = std::pow(config.ropeTheta, -2.0 * i / config.headDim);
    if (const auto& scaling = config.ropeScaling) {
      const double wavelength = 2.0 * std::numbers::pi / frequency;
      const double lowFrequencyWavelength = scaling->originalMaxPositions / scaling->lowFreqFactor;
      const double highFrequencyWavelength = scaling->originalMaxPositions / scaling->highFreqFactor;
      if (wavelength > lowFrequencyWavelength) {
        frequency /= scaling->factor;
      } else if (wavelength >= highFrequencyWavelength) {
        const double smooth = (scaling->originalMaxPositions / wavelength - scaling->lowFreqFactor) /
                              (scaling->highFreqFactor - scaling->lowFreqFactor);
        frequency = (1.0 - smooth) * frequency / scaling->factor + smooth * frequency;
      }
    }
    frequencies[static_cast<std::size_t>(i)] = frequency;
  }
  return frequencies;
}

void addBias(std::span<float> rows, std::span<const float> bias) {
  if (bias.empty()) return;
  for (std::size_t offset = 0; offset < rows.size(); offset += bias.size())
    axpy(1.0f, bias, rows.subspan(offset, bias.size()));
}

ThreadPool::PrefetchPlan planFor(std::initializer_list<const WeightMatrix*> next, RowOrder order,
                                 int threads) {
  return prefetchPlanFor(std::span(next.begin(), next.size()), order, threads);
}

// A single token's query, key and value rows are dealt out a key/value head at a time: the
// rows of its query heads, its key and its value together, so that one thread mostly computes
// all that the head's attention needs.
RowOrder queryKeyValueOrder(const ModelConfig& config) {
  return {RowOrder::Kind::Interleaved, config.kvHeadCount};
}

ThreadPool::PrefetchPlan queryKeyValuePlan(const ModelConfig& config, const DecoderLayerWeights& w,
                                           int threads) {
  return planFor({&w.query, &w.key, &w.value}, queryKeyValueOrder(config), threads);
}

// Rows of the gate and up projections that one thread combines by SwiGLU once both are computed.
constexpr std::int64_t kSwigluRows = 64;

// From this many tokens on, a pass embeds them and takes their rotations on the pool's threads.
constexpr std::int64_t kParallelRows = 16;

}  // namespace

// ---- Activations of one chunk of tokens

// Buffers for up to `capacity` tokens going through the model together, in one allocation
// that is not zeroed: every buffer is written before it is read. use(n) points the views at
// the first n rows; row t belongs to token t.
struct DecoderModel::Activations {
  Activations(const ModelConfig& config, std::int64_t capacity)
      : capacity(capacity),
        widths{config.hiddenSize,       config.hiddenSize, config.hiddenSize, config.queryDim(),
               config.kvDim(),          config.kvDim(),    config.queryDim(), config.intermediateSize,
               config.intermediateSize, config.headDim},
        storage(static_cast<std::size_t>(capacity * rowFloats()) * sizeof(float)) {}

  void use(std::int64_t n) {
    assert(n <= capacity);
    tokenCount = n;
    auto* at = static_cast<float*>(storage.data());
    std::span<float>* views[] = {&residual, &normed,    &projected, &query, &key,
                                 &value,    &attention, &gate,      &up,    &rotation};
    for (std::size_t i = 0; i < std::size(views); ++i) {
      *views[i] = std::span(at, static_cast<std::size_t>(n * widths[i]));
      at += capacity * widths[i];
    }
  }

  std::int64_t rowFloats() const {
    std::int64_t sum = 0;
    for (const std::int64_t width : widths) sum += width;
    return sum;
  }

  const std::int64_t capacity;
  const std::int64_t widths[10];  // of each view's rows, in the order use() lays them out
  LargeAllocation storage;
  std::int64_t tokenCount = 0;
  std::span<float> residual;   // (n, hidden) the stream each block adds to
  std::span<float> normed;     // (n, hidden) input of a block after its RMSNorm
  std::span<float> projected;  // (n, hidden) output of o_proj or down_proj
  std::span<float> query;      // (n, heads * headDim)
  std::span<float> key;        // (n, kvHeads * headDim)
  std::span<float> value;      // (n, kvHeads * headDim)
  std::span<float> attention;  // (n, heads * headDim) attention output before o_proj
  std::span<float> gate;       // (n, intermediate)
  std::span<float> up;         // (n, intermediate)
  // (n, headDim) per token, the cosine of each rotated pair's angle then its sine: the same
  // for every layer, so their cos and sin are taken once per chunk rather than per layer.
  std::span<float> rotation;
};

std::unique_ptr<DecoderModel::Activations> DecoderModel::takeActivations(std::int64_t n) {
  std::unique_ptr<Activations> activations;
  {
    const std::lock_guard lock(m_spareMutex);
    activations = std::move(m_spareActivations);
  }
  if (!activations || activations->capacity < n) {
    activations.reset();  // before the new one, so that the two are not held at once
    activations = std::make_unique<Activations>(m_config, n);
  }
  activations->use(n);
  return activations;
}

void DecoderModel::giveBack(std::unique_ptr<Activations> activations) {
  const std::lock_guard lock(m_spareMutex);
  if (!m_spareActivations || m_spareActivations->capacity < activations->capacity)
    m_spareActivations = std::move(activations);
}

// ---- Model

std::unique_ptr<DecoderModel> DecoderModel::load(const std::filesystem::path& folder, int threadCount,
                                                 AttentionTiling tiling) {
  ModelConfig config = ModelConfig::load(folder);
  ModelWeights weights = ModelWeights::load(folder, config);
  return std::make_unique<DecoderModel>(std::move(config), std::move(weights), threadCount, tiling);
}

DecoderModel::DecoderModel(ModelConfig config, ModelWeights weights, int threadCount, AttentionTiling tiling)
    : m_config(std::move(config)),
      m_weights(std::move(weights)),
      m_inverseFrequencies(ropeInverseFrequencies(m_config)),
      m_tiling(tiling),
      m_prefetch(prefetchPlans(std::max(1, threadCount))),
      m_firstLayerPrefetch(queryKeyValuePlan(m_config, m_weights.layers.front(), std::max(1, threadCount))),
      m_pool(threadCount) {}

DecoderModel::~DecoderModel() = default;

bool DecoderModel::forward(std::span<const std::int32_t> tokens, KVCache& cache, std::span<float> logits,
                           std::stop_token stop) {
  assert(logits.size() == static_cast<std::size_t>(m_config.vocabSize) && "one logit per vocabulary entry");
  if (tokens.empty()) throw InferenceError("a forward pass needs at least one token");
  for (const std::int32_t token : tokens)
    if (token < 0 || token >= m_config.vocabSize)
      throw InferenceError(
          fmt::format("token id {} is outside the vocabulary of {}", token, m_config.vocabSize));
  const int firstPosition = cache.length();
  if (static_cast<std::int64_t>(tokens.size()) > cache.capacity() - firstPosition)
    throw InferenceError(fmt::format("{} more tokens do not fit the context of {} after {} positions",
                                     tokens.size(), cache.capacity(), firstPosition));

  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  const std::size_t hidden = static_cast<std::size_t>(m_config.hiddenSize);
  struct Lent {  // the buffers go back to the model however the pass ends
    DecoderModel& model;
    std::unique_ptr<Activations> activations;
    ~Lent() { model.giveBack(std::move(activations)); }
  } lent{*this, takeActivations(n)};
  Activations& a = *lent.activations;
  const std::size_t half = static_cast<std::size_t>(m_config.headDim / 2);
  const auto embedAndRotate = [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      dequantizeRow(m_weights.embedding, tokens[t], std::span(a.residual).subspan(t * hidden, hidden));
      float* rotation = a.rotation.data() + t * m_config.headDim;
      for (std::size_t i = 0; i < half; ++i) {
        const double angle = (firstPosition + t) * m_inverseFrequencies[i];
        rotation[i] = static_cast<float>(std::cos(angle));
        rotation[half + i] = static_cast<float>(std::sin(angle));
      }
    }
  };
  // A prompt's tokens in parallel: a chunk's cosines and sines in double took milliseconds on
  // the calling thread alone; a few tokens are quicker than waking the pool.
  if (n >= kParallelRows)
    m_pool.parallelFor(n, embedAndRotate);
  else
    embedAndRotate(0, n);

  for (int layer = 0; layer < m_config.layerCount; ++layer) {
    // A chunk of a long prompt takes seconds on a large model; a stop waits one layer at most.
    if (stop.stop_requested()) return false;
    attentionBlock(layer, a, cache, firstPosition);
    mlpBlock(layer, a);
  }
  cache.setLength(firstPosition + static_cast<int>(n));

  // Only the last token's next-token distribution is wanted.
  const auto last = std::span(a.residual).subspan((n - 1) * hidden, hidden);
  const auto normed = std::span(a.normed).first(hidden);
  rmsNorm(last, m_weights.finalNorm, static_cast<float>(m_config.rmsNormEps), normed);
  if (n == 1) m_pool.setPrefetch(&m_firstLayerPrefetch);  // the next token starts with the first layer
  matvec(m_weights.outputHead, normed, logits, m_pool);
  return true;
}

void DecoderModel::attentionBlock(int layer, Activations& a, KVCache& cache, int firstPosition) {
  const DecoderLayerWeights& w = m_weights.layers[static_cast<std::size_t>(layer)];
  const std::int64_t n = a.tokenCount;

  normRows(w.attentionNorm, a);
  const Product queryKeyValue[] = {
      {w.query, a.query},  // (n, hidden) -> (n, heads * headDim)
      {w.key, a.key},      // (n, hidden) -> (n, kvHeads * headDim)
      {w.value, a.value},  // (n, hidden) -> (n, kvHeads * headDim)
  };
  bool attended = false;
  if (n == 1) {
    // Each key/value head is finished by the thread that computed the last of its rows, while
    // others still run: its query heads, key and value, and over a short context its attention
    // too, so that the threads do not all meet between the products and the attention.
    const int visible = std::min(firstPosition + 1, m_config.slidingWindow.value_or(firstPosition + 1));
    // With fewer key/value heads than threads, the threads without a head wait for those with
    // one, so the context that goes whole is shorter.
    const int threadsPerKvHead = (m_pool.threadCount() + m_config.kvHeadCount - 1) / m_config.kvHeadCount;
    attended = m_tiling.groupedDecode && visible * threadsPerKvHead <= m_tiling.fusedDecodePositions;
    const int group = m_config.headCount / m_config.kvHeadCount;
    const RowSegments kvHeads{.order = queryKeyValueOrder(m_config),
                              .done = [&](std::size_t, std::int64_t kvHead) {
                                const int head = static_cast<int>(kvHead);
                                for (int query = head * group; query < (head + 1) * group; ++query)
                                  finishHead(w, Projection::Query, query, a, 0, cache, layer, firstPosition);
                                finishHead(w, Projection::Key, head, a, 0, cache, layer, firstPosition);
                                finishHead(w, Projection::Value, head, a, 0, cache, layer, firstPosition);
                                if (attended)
                                  attendGroup(m_config, cache, layer, a.query, firstPosition,
                                              m_config.slidingWindow, head, a.attention);
                              }};
    m_pool.setPrefetch(&m_prefetch[static_cast<std::size_t>(layer)].output);
    matvecSameInput(queryKeyValue, a.normed, kvHeads, m_pool);
  } else {
    matmulSameInput(queryKeyValue, a.normed, n, m_pool);
    // Each token's heads on one thread; a prompt's tokens in parallel, as a single thread spent
    // a tenth of a small model's prompt fill here.
    m_pool.parallelFor(n, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t t = begin; t < end; ++t) {
        const int position = firstPosition + static_cast<int>(t);
        for (int head = 0; head < m_config.headCount; ++head)
          finishHead(w, Projection::Query, head, a, t, cache, layer, position);
        for (int head = 0; head < m_config.kvHeadCount; ++head) {
          finishHead(w, Projection::Key, head, a, t, cache, layer, position);
          finishHead(w, Projection::Value, head, a, t, cache, layer, position);
        }
      }
    });
  }
  // Grouped-query attention: each query head reads the key/value head of its group, over the
  // positions up to its own (causal) and within the sliding window if the model has one.
  if (!attended)
    attend(m_config, cache, layer, a.query, n, firstPosition, m_config.slidingWindow, a.attention, m_pool,
           m_tiling);

  if (n == 1) m_pool.setPrefetch(&m_prefetch[static_cast<std::size_t>(layer)].gateUp);
  matmul(w.output, a.attention, n, a.projected, m_pool);  // (n, heads * headDim) -> (n, hidden)
  addBias(a.projected, w.outputBias);
  addProjected(a);
}

void DecoderModel::mlpBlock(int layer, Activations& a) {
  const DecoderLayerWeights& w = m_weights.layers[static_cast<std::size_t>(layer)];
  const std::int64_t n = a.tokenCount;
  normRows(w.mlpNorm, a);
  const Product gateUp[] = {{w.gate, a.gate}, {w.up, a.up}};  // (n, hidden) -> (n, intermediate) each
  if (n == 1) {
    // SwiGLU on each stretch of rows as soon as both its gate and up rows are computed.
    const RowSegments stretches{
        .order = {RowOrder::Kind::Paired},
        .rows = kSwigluRows,
        .done = [&](std::size_t, std::int64_t stretch) {
          const std::size_t begin = static_cast<std::size_t>(stretch * kSwigluRows);
          const std::size_t rows = std::min<std::size_t>(kSwigluRows, a.gate.size() - begin);
          siluMul(std::span(a.gate).subspan(begin, rows), std::span(a.up).subspan(begin, rows),
                  std::span(a.gate).subspan(begin, rows));
        }};
    m_pool.setPrefetch(&m_prefetch[static_cast<std::size_t>(layer)].down);
    matvecSameInput(gateUp, a.normed, stretches, m_pool);
  } else {
    matmulSameInput(gateUp, a.normed, n, m_pool);
    // SwiGLU on the pool, each token's row just before the down projection rounds it.
    swigluMatmul(w.down, a.gate, a.up, n, a.projected, m_pool);  // (n, intermediate) -> (n, hidden)
    addProjected(a);
    return;
  }
  if (n == 1) m_pool.setPrefetch(&m_prefetch[static_cast<std::size_t>(layer)].next);
  matmul(w.down, a.gate, n, a.projected, m_pool);  // (n, intermediate) -> (n, hidden)
  addProjected(a);
}

// a.residual += a.projected: for a prompt, its tokens in parallel; a single token's few
// thousand floats on the calling thread, which is quicker than waking the pool for them.
void DecoderModel::addProjected(Activations& a) {
  if (a.tokenCount == 1) {
    axpy(1.0f, a.projected, a.residual);
    return;
  }
  const std::size_t hidden = static_cast<std::size_t>(m_config.hiddenSize);
  m_pool.parallelFor(a.tokenCount, [&](std::int64_t begin, std::int64_t end) {
    const std::size_t offset = static_cast<std::size_t>(begin) * hidden;
    const std::size_t size = static_cast<std::size_t>(end - begin) * hidden;
    axpy(1.0f, std::span<const float>(a.projected).subspan(offset, size),
         std::span(a.residual).subspan(offset, size));
  });
}

// a.normed = RMSNorm of each token's row of a.residual, the tokens of a prompt in parallel.
void DecoderModel::normRows(std::span<const float> weight, Activations& a) {
  const std::size_t hidden = static_cast<std::size_t>(m_config.hiddenSize);
  const float epsilon = static_cast<float>(m_config.rmsNormEps);
  m_pool.parallelFor(a.tokenCount, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t)
      rmsNorm(std::span(a.residual).subspan(t * hidden, hidden), weight, epsilon,
              std::span(a.normed).subspan(t * hidden, hidden));
  });
}

// While a single token goes through the layers, the threads fetch the weights of the next
// products while the caller does the work between two products alone (norms, attention's
// set-up), so that each product starts from the cache.
std::vector<DecoderModel::LayerPrefetch> DecoderModel::prefetchPlans(int threads) const {
  std::vector<LayerPrefetch> plans;
  plans.reserve(m_weights.layers.size());
  for (std::size_t layer = 0; layer < m_weights.layers.size(); ++layer) {
    const DecoderLayerWeights& w = m_weights.layers[layer];
    const bool last = layer + 1 == m_weights.layers.size();
    plans.push_back({.output = planFor({&w.output}, {}, threads),
                     .gateUp = planFor({&w.gate, &w.up}, {RowOrder::Kind::Paired}, threads),
                     .down = planFor({&w.down}, {}, threads),
                     .next = last ? planFor({&m_weights.outputHead}, {}, threads)
                                  : queryKeyValuePlan(m_config, m_weights.layers[layer + 1], threads)});
  }
  return plans;
}

// The bias, per-head norm (Qwen3) and rotation of head `head` of token t's query, key or value,
// in place; a key or value is then stored in the cache at `position`.
void DecoderModel::finishHead(const DecoderLayerWeights& w, Projection projection, int head, Activations& a,
                              std::int64_t t, KVCache& cache, int layer, int position) const {
  const std::size_t headDim = static_cast<std::size_t>(m_config.headDim);
  const std::size_t at = static_cast<std::size_t>(head) * headDim;
  const auto rows = [&](std::span<float> matrix, std::span<const float> bias) {
    const std::size_t width = matrix.size() / static_cast<std::size_t>(a.tokenCount);
    const auto vector = std::span(matrix).subspan(static_cast<std::size_t>(t) * width + at, headDim);
    if (!bias.empty()) axpy(1.0f, bias.subspan(at, headDim), vector);
    return vector;
  };
  const float epsilon = static_cast<float>(m_config.rmsNormEps);
  const auto rotation =
      std::span<const float>(a.rotation).subspan(static_cast<std::size_t>(t) * headDim, headDim);
  switch (projection) {
    case Projection::Query: {
      const auto query = rows(a.query, w.queryBias);
      if (m_config.qkNorm) rmsNorm(query, w.queryNorm, epsilon, query);  // Qwen3 normalises each head first
      applyRope(query, rotation);
      break;
    }
    case Projection::Key: {
      const auto key = rows(a.key, w.keyBias);
      if (m_config.qkNorm) rmsNorm(key, w.keyNorm, epsilon, key);
      applyRope(key, rotation);
      cache.storeKey(layer, head, position, key);
      break;
    }
    case Projection::Value:
      cache.storeValue(layer, head, position, rows(a.value, w.valueBias));
      break;
  }
}

// Rotates one head's vector by its position, in the "rotate half" layout of the Hugging Face
// weights: element i pairs with element i + headDim / 2, not with its neighbour. `rotation`
// is the position's row of Activations::rotation.
void DecoderModel::applyRope(std::span<float> head, std::span<const float> rotation) const {
  const std::size_t half = head.size() / 2;
  float* low = head.data();
  float* high = head.data() + half;
  for (std::size_t i = 0; i < half; ++i) {
    const float cosine = rotation[i];
    const float sine = rotation[half + i];
    const float first = low[i];
    const float second = high[i];
    low[i] = first * cosine - second * sine;
    high[i] = second * cosine + first * sine;
  }
}

}  // namespace mindloom::platform::inference
