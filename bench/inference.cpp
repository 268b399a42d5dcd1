// Model benchmark: whole decoder models of real shapes with random 4-bit weights, and the small
// one with 8-bit and BF16 weights too (MLX layout, group 64, BF16 scales), built in memory. It checks the
// model first (finite logits; a chunked prompt fill agrees with token-by-token decoding), then prints,
// each against a baseline measured in the same run:
//   - decode tokens/s and (tokens/s x weight bytes read per token) / memory read bandwidth, the
//     bandwidth measured again just before each round of decoding,
//   - prompt fill of 512 and 1,500 tokens as tokens/s, and its ratio to oneDNN's int8 and bf16 matmul
//     on the same matrices (Debian's libdnnl); the 512 tokens also as GFLOP/s against OpenBLAS sgemm;
//     and our matmul alone on those matrices next to oneDNN's, the kernels' ratio apart from
//     attention and the rest of a layer, both also as a share of the processor's int8
//     dot-product peak, measured at the start on as many threads,
//   - time to first token for a 1,500-token prompt on the Llama 3.1 8B shape,
//   - the attention of such a prompt alone (one layer, times the layer count), blocked against
//     row by row (dot products per query head and position), and against the same blocks
//     through OpenBLAS sgemm where the kernels have block products of their own,
//   - one decoding step's attention at several context lengths, grouped per key/value head
//     against row by row,
//   - against llama.cpp (node-llama-cpp, which scripts/setup installs) on the same weights
//     written as GGUF and as many threads: prompt fill of 512 and 1,500 tokens, decode of 128
//     tokens at depth 0 and 2,048, the first token after 1,500 tokens, with the load average
//     beside them; left out, saying why, when Node.js or the package is missing.
// Usage: bench_inference [threads] [--small-only | --large-only] [--decode-only] [--matmul-only]
//        [--first-token-only] [--peer-only] [--fill-widths-only] [--busy N]
// (threads default: cores - 1). --small-only leaves out the Qwen3 4B and Llama 8B shapes,
// --large-only the Qwen3 0.6B ones;
// --decode-only skips all but the decode figure, for profiling it; --matmul-only all but the
// matmul-alone figures, for timing the fill kernels; --first-token-only all but the Llama 8B
// shape's time to first token, taken three times, for profiling the prompt fill; --peer-only all
// but the figures against llama.cpp; --fill-widths-only all but prompt fill with 8-bit weights
// against 4-bit ones on each shape; --busy N all but decode and fill, each quiet and beside N
// threads that spin as other programs would, in alternating rounds. oneDNN's OpenMP threads wait
// passively unless OMP_WAIT_POLICY says otherwise (see main). The BF16 weights come on the small shape alone:
// 16 GB for the 8B one would not fit beside the others on the machines this runs on.

#include <cblas.h>
#include <fmt/format.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bench/common/RandomBytes.h"
#include "bench/inference/BusyLoops.h"
#include "bench/inference/DotProductPeak.h"
#include "bench/inference/LlamaCppPeer.h"
#include "platform/inference/Attention.h"
#include "platform/inference/DecoderModel.h"
#include "platform/inference/Generator.h"
#include "platform/inference/Kernels.h"
#include "platform/inference/SafetensorsWriter.h"
#include "platform/inference/Sampler.h"
#include "platform/inference/kernels/KernelTable.h"

using namespace mindloom::platform::inference;
using mindloom::bench::BusyLoops;
using mindloom::bench::DotProductPeak;
using mindloom::bench::LlamaCppPeer;
using mindloom::bench::PeerFigures;
using mindloom::bench::RandomBytes;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Shape {
  const char* name;
  const char* configJson;
};

// The dimensions of Qwen/Qwen3-0.6B and meta-llama/Llama-3.1-8B-Instruct, as their config.json state them.
const Shape kQwen3 = {"Qwen3-0.6B", R"({
  "model_type": "qwen3", "hidden_size": 1024, "intermediate_size": 3072, "num_hidden_layers": 28,
  "num_attention_heads": 16, "num_key_value_heads": 8, "head_dim": 128, "vocab_size": 151936,
  "max_position_embeddings": 40960, "rms_norm_eps": 1e-06, "rope_theta": 1000000,
  "tie_word_embeddings": true, "quantization": {"group_size": 64, "bits": 4}})"};
const Shape kQwen3EightBit = {"Qwen3-0.6B", R"({
  "model_type": "qwen3", "hidden_size": 1024, "intermediate_size": 3072, "num_hidden_layers": 28,
  "num_attention_heads": 16, "num_key_value_heads": 8, "head_dim": 128, "vocab_size": 151936,
  "max_position_embeddings": 40960, "rms_norm_eps": 1e-06, "rope_theta": 1000000,
  "tie_word_embeddings": true, "quantization": {"group_size": 64, "bits": 8}})"};
const Shape kQwen3Bf16 = {"Qwen3-0.6B", R"({
  "model_type": "qwen3", "hidden_size": 1024, "intermediate_size": 3072, "num_hidden_layers": 28,
  "num_attention_heads": 16, "num_key_value_heads": 8, "head_dim": 128, "vocab_size": 151936,
  "max_position_embeddings": 40960, "rms_norm_eps": 1e-06, "rope_theta": 1000000,
  "tie_word_embeddings": true})"};
// Qwen/Qwen3-4B.
const Shape kQwen3FourB = {"Qwen3-4B", R"({
  "model_type": "qwen3", "hidden_size": 2560, "intermediate_size": 9728, "num_hidden_layers": 36,
  "num_attention_heads": 32, "num_key_value_heads": 8, "head_dim": 128, "vocab_size": 151936,
  "max_position_embeddings": 40960, "rms_norm_eps": 1e-06, "rope_theta": 1000000,
  "tie_word_embeddings": true, "quantization": {"group_size": 64, "bits": 4}})"};
const Shape kLlama8B = {"Llama-3.1-8B", R"({
  "model_type": "llama", "hidden_size": 4096, "intermediate_size": 14336, "num_hidden_layers": 32,
  "num_attention_heads": 32, "num_key_value_heads": 8, "vocab_size": 128256,
  "max_position_embeddings": 131072, "rms_norm_eps": 1e-05, "rope_theta": 500000.0,
  "rope_scaling": {"factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
                   "original_max_position_embeddings": 8192, "rope_type": "llama3"},
  "tie_word_embeddings": false, "quantization": {"group_size": 64, "bits": 4}})"};

// ---- Random models in memory

// A 4- or 8-bit module: values q in [0, 2^bits - 1] mean scale * q + bias, so weights lie in
// about [-7.5 s, 7.5 s] with s = 0.5 / sqrt(cols), the spread of a trained layer of that width.
void addQuantized(SafetensorsWriter& file, const std::string& module, std::int64_t rows, std::int64_t cols,
                  int bits, RandomBytes& random) {
  std::vector<std::uint64_t> words(static_cast<std::size_t>(rows * cols * bits / 64));
  for (std::uint64_t& word : words) word = random.next();
  file.add(module + ".weight", Dtype::U32, {rows, cols * bits / 32}, std::as_bytes(std::span(words)));
  const float middle = static_cast<float>((1 << bits) - 1) / 2.0f;
  const float scale = 0.5f / std::sqrt(static_cast<float>(cols)) * 7.5f / middle;
  std::vector<float> scales(static_cast<std::size_t>(rows * cols / 64));
  std::vector<float> biases(scales.size());
  for (std::size_t i = 0; i < scales.size(); ++i) {
    scales[i] = scale * (0.75f + 0.5f * static_cast<float>(random.next() >> 40) * 0x1.0p-24f);
    biases[i] = -middle * scales[i];
  }
  file.addFloats(module + ".scales", Dtype::BF16, {rows, cols / 64}, scales);
  file.addFloats(module + ".biases", Dtype::BF16, {rows, cols / 64}, biases);
}

// A BF16 matrix of the same spread as addQuantized's.
void addBfloat(SafetensorsWriter& file, const std::string& name, std::int64_t rows, std::int64_t cols,
               RandomBytes& random) {
  std::vector<float> values(static_cast<std::size_t>(rows * cols));
  const float spread = 2.0f * 0.5f / std::sqrt(static_cast<float>(cols));
  for (float& value : values) value = spread * (static_cast<float>(random.next() >> 40) * 0x1.0p-24f - 0.5f);
  file.addFloats(name, Dtype::BF16, {rows, cols}, values);
}

// A module of the model's format: quantized as its config says, or BF16.
void addMatrix(SafetensorsWriter& file, const ModelConfig& config, const std::string& module,
               std::int64_t rows, std::int64_t cols, RandomBytes& random) {
  if (config.quantization)
    addQuantized(file, module, rows, cols, config.quantization->bits, random);
  else
    addBfloat(file, module + ".weight", rows, cols, random);
}

void addOnes(SafetensorsWriter& file, const std::string& name, std::int64_t size) {
  file.addFloats(name, Dtype::BF16, {size}, std::vector<float>(static_cast<std::size_t>(size), 1.0f));
}

// One in-memory file per layer, so that building never holds a second copy of the model.
std::unique_ptr<DecoderModel> buildModel(const Shape& shape, int threads) {
  ModelConfig config = ModelConfig::parse(shape.configJson);
  RandomBytes random;
  std::vector<SafetensorsReader> files;
  {
    SafetensorsWriter file;
    addMatrix(file, config, "model.embed_tokens", config.vocabSize, config.hiddenSize, random);
    addOnes(file, "model.norm.weight", config.hiddenSize);
    if (!config.tieWordEmbeddings)
      addMatrix(file, config, "lm_head", config.vocabSize, config.hiddenSize, random);
    files.push_back(SafetensorsReader::parse(file.bytes()));
  }
  for (int layer = 0; layer < config.layerCount; ++layer) {
    SafetensorsWriter file;
    const std::string prefix = fmt::format("model.layers.{}.", layer);
    addOnes(file, prefix + "input_layernorm.weight", config.hiddenSize);
    addOnes(file, prefix + "post_attention_layernorm.weight", config.hiddenSize);
    addMatrix(file, config, prefix + "self_attn.q_proj", config.queryDim(), config.hiddenSize, random);
    addMatrix(file, config, prefix + "self_attn.k_proj", config.kvDim(), config.hiddenSize, random);
    addMatrix(file, config, prefix + "self_attn.v_proj", config.kvDim(), config.hiddenSize, random);
    addMatrix(file, config, prefix + "self_attn.o_proj", config.hiddenSize, config.queryDim(), random);
    if (config.qkNorm) {
      addOnes(file, prefix + "self_attn.q_norm.weight", config.headDim);
      addOnes(file, prefix + "self_attn.k_norm.weight", config.headDim);
    }
    addMatrix(file, config, prefix + "mlp.gate_proj", config.intermediateSize, config.hiddenSize, random);
    addMatrix(file, config, prefix + "mlp.up_proj", config.intermediateSize, config.hiddenSize, random);
    addMatrix(file, config, prefix + "mlp.down_proj", config.hiddenSize, config.intermediateSize, random);
    files.push_back(SafetensorsReader::parse(file.bytes()));
  }
  ModelWeights weights = ModelWeights::fromFiles(std::move(files), config);
  return std::make_unique<DecoderModel>(std::move(config), std::move(weights), threads);
}

std::vector<std::int32_t> promptOf(int length, int vocabSize) {
  std::vector<std::int32_t> prompt(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) prompt[static_cast<std::size_t>(i)] = (i * 7919 + 13) % vocabSize;
  return prompt;
}

// ---- Baselines

// Read bandwidth in GB/s: the pool's threads sum a buffer far larger than the caches. The
// machine may be shared, and what other tenants take of the memory system changes from second
// to second, so the decode benchmark measures it again beside each of its rounds.
class ReadBandwidth {
 public:
  explicit ReadBandwidth(int threads)
      : m_pool(threads), m_buffer((std::size_t{1} << 30) / sizeof(std::uint64_t)) {
    m_pool.parallelFor(static_cast<std::int64_t>(m_buffer.size()), [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i)
        m_buffer[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i);
    });
  }

  // The best of `repeats` passes over the buffer.
  double measure(int repeats) {
    const std::int64_t blocks = m_pool.threadCount() * 16;
    const std::int64_t perBlock = static_cast<std::int64_t>(m_buffer.size()) / blocks;
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(blocks));
    double best = 1e30;
    for (int repeat = 0; repeat < repeats; ++repeat) {
      const auto start = Clock::now();
      m_pool.parallelFor(blocks, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t block = begin; block < end; ++block) {
          const std::uint64_t* p = m_buffer.data() + block * perBlock;
          std::uint64_t a = 0, b = 0, c = 0, d = 0;
          for (std::int64_t i = 0; i < perBlock; i += 4) {
            a += p[i];
            b += p[i + 1];
            c += p[i + 2];
            d += p[i + 3];
          }
          sums[static_cast<std::size_t>(block)] = a + b + c + d;
        }
      });
      best = std::min(best, secondsSince(start));
    }
    std::uint64_t total = 0;
    for (const std::uint64_t sum : sums) total += sum;
    if (total == 42) std::puts("");  // keeps the sums alive
    return static_cast<double>(perBlock * blocks * sizeof(std::uint64_t)) / best / 1e9;
  }

 private:
  ThreadPool m_pool;
  std::vector<std::uint64_t> m_buffer;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Calls step(begin, n) for each step of Generator::kPromptFillStep tokens (the last one shorter)
// in which a generation fills a prompt of `length` tokens, and returns the sum of what they return.
template <typename Step>
double overFillSteps(std::int64_t length, const Step& step) {
  double sum = 0.0;
  for (std::int64_t begin = 0; begin < length; begin += Generator::kPromptFillStep)
    sum += step(begin, std::min<std::int64_t>(Generator::kPromptFillStep, length - begin));
  return sum;
}

// The seven matrices of one layer, (output features, input features).
std::vector<std::array<std::int64_t, 2>> layerShapes(const ModelConfig& config) {
  return {
      {config.queryDim(), config.hiddenSize},       {config.kvDim(), config.hiddenSize},
      {config.kvDim(), config.hiddenSize},          {config.hiddenSize, config.queryDim()},
      {config.intermediateSize, config.hiddenSize}, {config.intermediateSize, config.hiddenSize},
      {config.hiddenSize, config.intermediateSize},
  };
}

// OpenBLAS sgemm GFLOP/s for Y = X W^T over one layer's seven matrix shapes with n tokens.
double sgemmGflops(const ModelConfig& config, int n, int threads) {
  openblas_set_num_threads(threads);
  double flops = 0.0, seconds = 0.0;
  for (const auto& [rows, cols] : layerShapes(config)) {
    std::vector<float> w(static_cast<std::size_t>(rows * cols), 0.01f);
    std::vector<float> x(static_cast<std::size_t>(n * cols), 0.5f);
    std::vector<float> y(static_cast<std::size_t>(n * rows));
    double best = 1e30;
    for (int repeat = 0; repeat < 3; ++repeat) {
      const auto start = Clock::now();
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, static_cast<int>(rows), static_cast<int>(cols),
                  1.0f, x.data(), static_cast<int>(cols), w.data(), static_cast<int>(cols), 0.0f, y.data(),
                  static_cast<int>(rows));
      best = std::min(best, secondsSince(start));
    }
    flops += 2.0 * n * static_cast<double>(rows) * static_cast<double>(cols);
    seconds += best;
  }
  return flops / seconds / 1e9;
}

// oneDNN's matmul Y = X W on every layer's seven matrices with n rows of X: the seconds of all
// of them, each matrix's time the median of three runs after one to warm up, on as many OpenMP
// threads as the pool has. int8 multiplies u8 X with s8 W, bf16 both in bf16, to f32 Y. W is
// in the layout oneDNN picks for itself, laid out before timing, as a runtime that stored its
// weights for oneDNN would hold them. The output head, one row of X, is left out.
class OneDnnMatmul {
 public:
  explicit OneDnnMatmul(int threads) : m_threads(threads) {}

  double seconds(const ModelConfig& config, std::int64_t n, bool int8) {
    const auto key =
        std::tuple(config.hiddenSize, config.intermediateSize, config.queryDim(), config.kvDim(), n, int8);
    if (const auto known = m_seconds.find(key); known != m_seconds.end())
      return known->second * config.layerCount;
    omp_set_num_threads(m_threads);
    using Type = dnnl::memory::data_type;
    using Tag = dnnl::memory::format_tag;
    double layer = 0.0;
    for (const auto& [rows, cols] : layerShapes(config)) {
      const dnnl::memory::desc source({n, cols}, int8 ? Type::u8 : Type::bf16, Tag::ab);
      const dnnl::memory::desc weights({cols, rows}, int8 ? Type::s8 : Type::bf16, Tag::any);
      const dnnl::memory::desc target({n, rows}, Type::f32, Tag::ab);
      const dnnl::matmul::primitive_desc described(dnnl::matmul::desc(source, weights, target), m_engine);
      dnnl::memory sourceMemory(source, m_engine), weightMemory(described.weights_desc(), m_engine),
          targetMemory(target, m_engine);
      fill(sourceMemory, int8);
      fill(weightMemory, int8);
      const dnnl::matmul matmul(described);
      std::vector<double> times;
      for (int repeat = 0; repeat < 4; ++repeat) {
        const auto start = Clock::now();
        matmul.execute(
            m_stream,
            {{DNNL_ARG_SRC, sourceMemory}, {DNNL_ARG_WEIGHTS, weightMemory}, {DNNL_ARG_DST, targetMemory}});
        m_stream.wait();
        if (repeat > 0) times.push_back(secondsSince(start));
      }
      layer += median(times);
    }
    m_seconds[key] = layer;
    return layer * config.layerCount;
  }

  // The seconds of the products of a whole fill of `length` tokens, in the steps a generation takes.
  double fillSeconds(const ModelConfig& config, std::int64_t length, bool int8) {
    return overFillSteps(length, [&](std::int64_t, std::int64_t n) { return seconds(config, n, int8); });
  }

 private:
  // Random bytes for int8; for bf16, values in [-1, 1), so that no lane meets a NaN or a subnormal.
  void fill(dnnl::memory& memory, bool int8) {
    const std::size_t bytes = memory.get_desc().get_size();
    auto* data = static_cast<std::uint8_t*>(memory.get_data_handle());
    if (int8) {
      for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(m_random.next() >> 56);
      return;
    }
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
      const std::uint16_t value =
          floatToBfloat16(static_cast<float>(m_random.next() >> 40) * 0x1.0p-23f - 1.0f);
      std::memcpy(data + i, &value, 2);
    }
  }

  int m_threads;
  dnnl::engine m_engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream m_stream{m_engine};
  RandomBytes m_random;
  std::map<std::tuple<int, int, int, int, std::int64_t, bool>, double> m_seconds;  // of one layer
};

// Our matmul alone on one layer's matrices of `model`, in the groups a layer multiplies them
// (query, key and value on one input; output; gate and up on one input; down), with n rows of
// random X: the seconds of all layers, each group's time the median of three runs after one to
// warm up. The counterpart of OneDnnMatmul::seconds, apart from attention and the rest.
double ownMatmulSeconds(const DecoderModel& model, std::int64_t n, ThreadPool& pool) {
  const ModelConfig& config = model.config();
  const DecoderLayerWeights& w = model.weights().layers.front();
  RandomBytes random;
  std::vector<float> x(static_cast<std::size_t>(n * std::max(config.intermediateSize, config.queryDim())));
  for (float& value : x) value = static_cast<float>(random.next() >> 40) * 0x1.0p-23f - 1.0f;
  std::vector<std::vector<float>> outputs;
  const auto output = [&](const WeightMatrix& matrix) {
    outputs.emplace_back(static_cast<std::size_t>(n * matrix.rows));
    return Product{matrix, outputs.back()};
  };
  outputs.reserve(7);
  const std::vector<std::vector<Product>> groups = {
      {output(w.query), output(w.key), output(w.value)},
      {output(w.output)},
      {output(w.gate), output(w.up)},
      {output(w.down)},
  };
  double layer = 0.0;
  for (const std::vector<Product>& products : groups) {
    const std::span<const float> input(x.data(), static_cast<std::size_t>(n * products.front().w.cols));
    std::vector<double> times;
    for (int repeat = 0; repeat < 4; ++repeat) {
      const auto start = Clock::now();
      matmulSameInput(products, input, n, pool);
      if (repeat > 0) times.push_back(secondsSince(start));
    }
    layer += median(times);
  }
  return layer * config.layerCount;
}

// Multiply-adds of a forward pass over n new tokens at positions 0..n-1: every layer matrix
// for every token, causal attention, and the output head for the last token only.
double forwardFlops(const ModelConfig& config, double n) {
  const double hidden = config.hiddenSize, inter = config.intermediateSize;
  const double layerMatrices =
      2.0 * hidden * config.queryDim() + 2.0 * hidden * config.kvDim() + 3.0 * hidden * inter;
  const double attention = 2.0 * config.queryDim() * n * (n + 1);  // q.k and p.v over the visible positions
  return config.layerCount * (2.0 * n * layerMatrices + attention) + 2.0 * hidden * config.vocabSize;
}

// One layer's attention over a prompt of `length` tokens filled in steps of
// Generator::kPromptFillStep, with random queries, keys and values: the seconds it took and
// its output.
struct PromptAttention {
  double seconds;
  std::vector<float> out;
};

PromptAttention promptAttention(const ModelConfig& shape, int length, const AttentionTiling& tiling,
                                ThreadPool& pool) {
  ModelConfig config = shape;
  config.layerCount = 1;
  KVCache cache(config, length);
  RandomBytes random;
  const auto randomFloats = [&](std::size_t count) {
    std::vector<float> values(count);
    for (float& value : values) value = static_cast<float>(random.next() >> 40) * 0x1.0p-23f - 1.0f;
    return values;
  };
  const auto kvDim = static_cast<std::size_t>(config.kvDim());
  for (int position = 0; position < length; ++position)
    cache.store(0, position, randomFloats(kvDim), randomFloats(kvDim));
  const auto queryDim = static_cast<std::size_t>(config.queryDim());
  const std::vector<float> queries = randomFloats(static_cast<std::size_t>(length) * queryDim);
  PromptAttention result{0.0, std::vector<float>(queries.size())};
  const auto start = Clock::now();
  overFillSteps(length, [&](std::int64_t begin, std::int64_t n) {
    const std::size_t offset = static_cast<std::size_t>(begin) * queryDim,
                      size = static_cast<std::size_t>(n) * queryDim;
    attend(config, cache, 0, std::span(queries).subspan(offset, size), n, static_cast<int>(begin),
           config.slidingWindow, std::span(result.out).subspan(offset, size), pool, tiling);
    return 0.0;
  });
  result.seconds = secondsSince(start);
  return result;
}

// Blocked attention against row by row on the same data: the outputs must agree to float
// rounding, and the ratio of times is what blocking gains.
bool benchPromptAttention(const Shape& shape, int threads) {
  const ModelConfig config = ModelConfig::parse(shape.configJson);
  ThreadPool pool(threads);
  constexpr int kLength = 1500;
  PromptAttention blocked = promptAttention(config, kLength, AttentionTiling{}, pool);
  for (int repeat = 0; repeat < 2; ++repeat)
    blocked.seconds =
        std::min(blocked.seconds, promptAttention(config, kLength, AttentionTiling{}, pool).seconds);
  // The same blocks through OpenBLAS sgemm, where the kernels have block products of their own.
  double blasSeconds = 0.0;
  if (kernels::chosenKernels().blockProduct) {
    kernels::KernelTable withBlas = kernels::chosenKernels();
    withBlas.blockProduct = nullptr;
    withBlas.halvesToFloatsTransposed = nullptr;
    const kernels::ScopedKernels use(withBlas);
    blasSeconds = std::numeric_limits<double>::infinity();
    for (int repeat = 0; repeat < 3; ++repeat)
      blasSeconds = std::min(blasSeconds, promptAttention(config, kLength, AttentionTiling{}, pool).seconds);
  }
  AttentionTiling rowByRow;
  rowByRow.minBlockedTokens = std::numeric_limits<std::int64_t>::max();
  const PromptAttention rows = promptAttention(config, kLength, rowByRow, pool);
  double worst = 0.0;
  for (std::size_t i = 0; i < rows.out.size(); ++i)
    worst = std::max(worst, static_cast<double>(std::abs(blocked.out[i] - rows.out[i])));
  if (!(worst <= 1e-5)) {  // outputs are averages of values in [-1, 1]
    std::printf("CHECK FAILED: blocked attention differs from row by row by %g\n", worst);
    return false;
  }
  std::printf(
      "  attention of a 1,500-token prompt, %d layers: blocked %.2f s (best of 3), row by row %.2f s; ratio "
      "%.1f"
      " (outputs agree within %.1g)\n",
      config.layerCount, blocked.seconds * config.layerCount, rows.seconds * config.layerCount,
      rows.seconds / blocked.seconds, worst);
  if (blasSeconds > 0.0)
    std::printf("  the same blocks through OpenBLAS sgemm: %.2f s (best of 3); ratio %.2f\n",
                blasSeconds * config.layerCount, blasSeconds / blocked.seconds);
  return true;
}

// One decoding step's attention after `length` cached positions, grouped per key/value head
// against row by row: microseconds for all layers, best of many steps.
bool benchDecodeAttention(const Shape& shape, int threads) {
  const ModelConfig config = ModelConfig::parse(shape.configJson);
  ThreadPool pool(threads);
  for (const int length : {150, 600, 1500}) {
    KVCache cache(config, length + 1);
    std::vector<float> values(static_cast<std::size_t>(config.kvDim()));
    for (int position = 0; position <= length; ++position) {
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::sin(0.37f * static_cast<float>(i + 7 * position));
      cache.store(0, position, values, values);
    }
    std::vector<float> query(static_cast<std::size_t>(config.queryDim()));
    for (std::size_t i = 0; i < query.size(); ++i) query[i] = std::cos(0.11f * static_cast<float>(i));
    std::vector<float> grouped(query.size()), rows(query.size());
    const auto time = [&](const AttentionTiling& tiling, std::vector<float>& out) {
      double best = 1e30;
      for (int repeat = 0; repeat < 200; ++repeat) {
        const auto start = Clock::now();
        attend(config, cache, 0, query, 1, length, config.slidingWindow, out, pool, tiling);
        best = std::min(best, secondsSince(start));
      }
      return best * 1e6 * config.layerCount;
    };
    AttentionTiling rowByRow;
    rowByRow.groupedDecode = false;
    const double groupedMicros = time(AttentionTiling{}, grouped);
    const double rowMicros = time(rowByRow, rows);
    double worst = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i)
      worst = std::max(worst, static_cast<double>(std::abs(grouped[i] - rows[i])));
    if (!(worst <= 1e-5)) {
      std::printf("CHECK FAILED: grouped decode attention differs from row by row by %g\n", worst);
      return false;
    }
    std::printf(
        "  decode attention after %4d positions, %d layers: grouped %.0f us, row by row %.0f us; ratio "
        "%.1f\n",
        length, config.layerCount, groupedMicros, rowMicros, rowMicros / groupedMicros);
  }
  return true;
}

// The loops a decoding step runs on the pool's threads over a context as short as the rounds
// here (AttentionTiling::fusedDecodePositions): per layer the query, key and value product with
// the attention, the output projection, the gate and up product and the down projection (the
// norms and the residual's sums of a single token run on the calling thread), then the output
// head.
int decodeLoopsPerToken(const ModelConfig& config) { return 4 * config.layerCount + 1; }

// What starting a loop and waiting for its end costs on a pool of `threads`, in microseconds:
// loops of a few items per thread, each a short chain of arithmetic, on the pool, less their
// work spread over the threads, which is timed on the calling thread alone in the same rounds.
// Work that takes some time has every thread take part, as in a product; loops that do nothing
// would be run by the caller before the workers came. Medians of rounds.
double poolLoopMicros(int threads) {
  ThreadPool pool(threads);
  const std::int64_t items = std::int64_t{8} * threads;
  std::atomic<std::uint64_t> sink{0};
  const auto body = [&sink](std::int64_t begin, std::int64_t end) {
    std::uint64_t value = static_cast<std::uint64_t>(begin);
    for (std::int64_t i = 0; i < (end - begin) * 400; ++i) value = value * 6364136223846793005ull + 1;
    if (value == 42) sink.store(value, std::memory_order_relaxed);  // keeps the chain
  };
  constexpr int kLoops = 1000;
  std::vector<double> pooled, alone;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    for (int loop = 0; loop < kLoops; ++loop) body(0, items);
    alone.push_back(secondsSince(start) * 1e6 / kLoops);
    start = Clock::now();
    for (int loop = 0; loop < kLoops; ++loop) pool.parallelForItems(items, 4, body);
    pooled.push_back(secondsSince(start) * 1e6 / kLoops);
  }
  if (sink.load() == 1) std::puts("");
  return std::max(0.0, median(pooled) - median(alone) / threads);
}

// ---- Checks

bool checkModel(DecoderModel& model) {
  const ModelConfig& config = model.config();
  const std::vector<std::int32_t> prompt = promptOf(24, config.vocabSize);
  std::vector<float> chunked(static_cast<std::size_t>(config.vocabSize));
  std::vector<float> stepwise(chunked.size());
  KVCache first(config, 32);
  model.forward(prompt, first, chunked);
  KVCache second(config, 32);
  for (const std::int32_t token : prompt) model.forward(std::span(&token, 1), second, stepwise);
  double worst = 0.0, largest = 0.0;
  for (std::size_t i = 0; i < chunked.size(); ++i) {
    if (!std::isfinite(chunked[i])) {
      std::printf("CHECK FAILED: logit %zu is not finite\n", i);
      return false;
    }
    worst = std::max(worst, static_cast<double>(std::abs(chunked[i] - stepwise[i])));
    largest = std::max(largest, static_cast<double>(std::abs(stepwise[i])));
  }
  // Not held to a bound: the two orders differ in attention's rounding (blocked sgemm for the
  // chunk, dot products for single tokens), and the int8 rounding of the activations of 4- and
  // 8-bit products turns that into visibly different logits on these random models, the more
  // the deeper: 0.02-0.09 after one layer, about 1 after the Qwen3 shape's 28 and 4 after
  // Llama's 32 (largest logit 10-12), as much as between two tilings of the blocked attention.
  // benchPromptAttention holds the attention itself to float rounding.
  std::printf(
      "  check: finite logits; chunked fill differs from token by token by %.2g (largest logit %.3g)\n",
      worst, largest);
  return true;
}

// ---- Runs

// A prompt fill of `length` tokens in steps of Generator::kPromptFillStep, as a generation fills
// a prompt, in seconds.
double fillSeconds(DecoderModel& model, std::int64_t length) {
  const ModelConfig& config = model.config();
  const std::vector<std::int32_t> prompt = promptOf(static_cast<int>(length), config.vocabSize);
  std::vector<float> logits(static_cast<std::size_t>(config.vocabSize));
  KVCache cache(config, static_cast<int>(length));
  const auto start = Clock::now();
  overFillSteps(length, [&](std::int64_t begin, std::int64_t n) {
    model.forward(std::span(prompt).subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(n)),
                  cache, logits);
    return 0.0;
  });
  return secondsSince(start);
}

std::vector<double> fillTimes(DecoderModel& model, std::int64_t length) {
  return {fillSeconds(model, length), fillSeconds(model, length), fillSeconds(model, length)};
}

// Our matmul alone against oneDNN's int8 and bf16 matmul on the same matrices, for the fill
// steps of 512 and 1,500 tokens. Ratios are oneDNN's time over ours. For integer weights, both
// times are also shown as a share of the processor's int8 dot-product peak, which bounds either.
void benchMatmulAlone(const DecoderModel& model, int threads, OneDnnMatmul& oneDnn, const char* format,
                      const std::optional<DotProductPeak>& peak) {
  const ModelConfig& config = model.config();
  const std::int64_t lengths[] = {512, 1500};
  // Ours for both lengths first and oneDNN's after, so that neither runs while the other's
  // threads still spin from their last loop.
  double ours[2] = {};
  {
    ThreadPool pool(threads);
    // One fill step first, untimed: the first products of a pool make its threads' tile buffers,
    // which oneDNN makes in its own untimed first run of each matrix.
    ownMatmulSeconds(model, lengths[0], pool);
    for (int l = 0; l < 2; ++l)
      ours[l] = overFillSteps(lengths[l],
                              [&](std::int64_t, std::int64_t n) { return ownMatmulSeconds(model, n, pool); });
  }
  for (int l = 0; l < 2; ++l) {
    const double int8 = oneDnn.fillSeconds(config, lengths[l], true);
    const double bf16 = oneDnn.fillSeconds(config, lengths[l], false);
    std::printf(
        "  fill %4lld, matmul alone: ours (%s) %.3f s, oneDNN int8 %.3f s, ratio %.2f; oneDNN bf16 %.3f s, "
        "ratio %.2f\n",
        static_cast<long long>(lengths[l]), format, ours[l], int8, int8 / ours[l], bf16, bf16 / ours[l]);
    if (peak && config.quantization) {
      double layerWeights = 0.0;
      for (const auto& [rows, cols] : layerShapes(config)) layerWeights += static_cast<double>(rows * cols);
      const double gigaOps = 2.0 * static_cast<double>(lengths[l]) * layerWeights * config.layerCount / 1e9;
      const auto share = [&](double seconds) { return 100.0 * gigaOps / seconds / peak->gigaOps; };
      std::printf(
          "  fill %4lld, matmul alone as a share of the int8 peak: ours %.0f%%, oneDNN int8 %.0f%%; ours at "
          "1.3x oneDNN int8 would be %.0f%%\n",
          static_cast<long long>(lengths[l]), share(ours[l]), share(int8), share(int8 / 1.3));
    }
  }
}

// The time to first token after a 1,500-token prompt, `runs` times.
void benchFirstToken(DecoderModel& model, int runs) {
  const std::vector<std::int32_t> prompt = promptOf(1500, model.config().vocabSize);
  Generator generator(model);
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    const GenerationResult result = generator.generate(prompt, {.maxTokens = 1, .temperature = 0.0f}, {}, {});
    const double seconds = secondsSince(start);
    std::printf("  first token after a 1,500-token prompt: %.2f s (%.0f prompt tokens/s; %zu token)\n",
                seconds, 1500.0 / seconds, result.tokens.size());
  }
}

// The 1-, 5- and 15-minute load averages: the machine may be shared, and the peer runs after ours.
std::string loadAverage() {
  double load[3] = {};
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
      load[0] = load[1] = load[2] = 0.0;
    std::fclose(file);
  }
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// `count` greedy tokens after `depth` tokens of context, in tokens/s, each fed back as the next
// step's input, as a generation decodes; the tokens go to `produced` when given.
double decodeRate(DecoderModel& model, int depth, int count, std::vector<std::int32_t>* produced = nullptr) {
  const ModelConfig& config = model.config();
  const std::vector<std::int32_t> prompt = promptOf(depth + 1, config.vocabSize);
  KVCache cache(config, depth + count + 1);
  std::vector<float> logits(static_cast<std::size_t>(config.vocabSize));
  overFillSteps(depth, [&](std::int64_t begin, std::int64_t n) {
    model.forward(std::span(prompt).subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(n)),
                  cache, logits);
    return 0.0;
  });
  Sampler greedy(0.0f, 1.0f, 0);
  std::int32_t token = prompt.back();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    model.forward(std::span(&token, 1), cache, logits);
    token = greedy.sample(logits);
    if (produced) produced->push_back(token);
  }
  return count / secondsSince(start);
}

// Prompt fill of 512 and 1,500 tokens with the shape's weights at 8 bits against the same shape
// at 4 bits, both models built first and their runs alternated, so that the machine moving
// between them moves both; medians of three runs each.
void benchFillWidths(const Shape& shape, int threads) {
  std::string eightBitJson = shape.configJson;
  const std::string fourBits = R"("bits": 4)";
  eightBitJson.replace(eightBitJson.find(fourBits), fourBits.size(), R"("bits": 8)");
  std::printf("\n%s, 8-bit against 4-bit weights, group 64, %d threads\n", shape.name, threads);
  const auto fourBit = buildModel(shape, threads);
  const auto eightBit = buildModel({shape.name, eightBitJson.c_str()}, threads);
  for (const std::int64_t length : {512, 1500}) {
    fillSeconds(*fourBit, Generator::kPromptFillStep);  // each pool's tile buffers made, untimed
    fillSeconds(*eightBit, Generator::kPromptFillStep);
    std::vector<double> four, eight;
    for (int run = 0; run < 3; ++run) {
      four.push_back(fillSeconds(*fourBit, length));
      eight.push_back(fillSeconds(*eightBit, length));
    }
    const auto rate = [&](const std::vector<double>& times) {
      return static_cast<double>(length) / median(times);
    };
    std::printf(
        "  fill %4lld: 8-bit %7.1f tokens/s, 4-bit %7.1f tokens/s, ratio %.2f  (target >= 1.0; load %s)\n",
        static_cast<long long>(length), rate(eight), rate(four), rate(eight) / rate(four),
        loadAverage().c_str());
  }
}

// Ours and llama.cpp's figures on the same model, timed alike (see llama_cpp_peer.mjs), ours
// first; then the model is written as GGUF and released before the peer loads it. `fills` are
// ours of 512 and 1,500 tokens when the run has them already.
void benchAgainstPeer(std::unique_ptr<DecoderModel> model, const char* name, int threads,
                      std::optional<std::array<double, 2>> fills) {
  if (const auto missing = LlamaCppPeer::missing()) {
    std::printf("  against llama.cpp: left out, %s\n", missing->c_str());
    return;
  }
  const std::string loadBeforeOurs = loadAverage();
  PeerFigures ours;
  if (!fills) fills = {{512.0 / median(fillTimes(*model, 512)), 1500.0 / median(fillTimes(*model, 1500))}};
  ours.fill512 = (*fills)[0];
  ours.fill1500 = (*fills)[1];
  std::vector<std::int32_t> produced;
  ours.decode0 = decodeRate(*model, 0, 128, &produced);
  for (std::size_t i = 0; i < 8; ++i) ours.tokens += (i ? " " : "") + std::to_string(produced[i]);
  ours.decode2048 = decodeRate(*model, 2048, 128);
  {
    Generator generator(*model);
    const auto start = Clock::now();
    generator.generate(promptOf(1500, model->config().vocabSize), {.maxTokens = 1, .temperature = 0.0f}, {},
                       {});
    ours.firstToken1500 = secondsSince(start);
  }
  const std::string loadBeforePeer = loadAverage();
  // Shown before the peer runs, which can take long on a machine in use: its threads spin at
  // every step's end until the slowest is done.
  std::printf(
      "  ours, timed as llama.cpp's below: fill 512 %.1f, 1,500 %.1f, decode at 0 %.2f, at 2,048 %.2f "
      "tokens/s; "
      "first token after 1,500 %.2f s (load %s)\n",
      ours.fill512, ours.fill1500, ours.decode0, ours.decode2048, ours.firstToken1500,
      loadBeforePeer.c_str());
  const auto writeStart = Clock::now();
  const LlamaCppPeer peer(std::move(model), name);
  const bool exact = std::strcmp(peer.format(), "BF16") == 0;
  std::printf(
      "  against llama.cpp (%s, its prebuilt CPU binaries, %d threads): our weights as GGUF %s, %s; written "
      "in %.1f s\n",
      LlamaCppPeer::kPackage, threads, peer.format(),
      exact ? "the same bytes"
            : "quantized again from the floats ours stand for (blocks of 32 with one scale, where ours are "
              "groups of 64 with a scale and a bias)",
      secondsSince(writeStart));
  const std::optional<PeerFigures> theirs = peer.run(threads);
  if (!theirs) {
    std::printf("  against llama.cpp: the peer failed (its messages above)\n");
    return;
  }
  std::printf("  load average (1, 5, 15 min) before ours %s, before the peer's %s, after %s\n",
              loadBeforeOurs.c_str(), loadBeforePeer.c_str(), loadAverage().c_str());
  const auto row = [](const char* what, double own, double peer, double ratio) {
    std::printf("  %-40s %9.2f %9.2f %7.2f\n", what, own, peer, ratio);
  };
  std::printf("  %-40s %9s %9s %7s\n", "", "ours", "llama.cpp", "ratio");
  row("fill 512, tokens/s", ours.fill512, theirs->fill512, ours.fill512 / theirs->fill512);
  row("fill 1,500, tokens/s", ours.fill1500, theirs->fill1500, ours.fill1500 / theirs->fill1500);
  row("decode 128 at depth 0, tokens/s", ours.decode0, theirs->decode0, ours.decode0 / theirs->decode0);
  row("decode 128 at depth 2,048, tokens/s", ours.decode2048, theirs->decode2048,
      ours.decode2048 / theirs->decode2048);
  row("first token after 1,500, s", ours.firstToken1500, theirs->firstToken1500,
      ours.firstToken1500 / theirs->firstToken1500);
  std::printf("  ratio: ours / llama.cpp's; ours is faster above 1, for the first token's seconds below 1\n");
  // The same greedy tokens show the same model: with BF16 weights the two should agree at first.
  std::printf("  first decoded tokens: ours %s; llama.cpp's %s\n", ours.tokens.c_str(),
              theirs->tokens.c_str());
}

// Decode and fill, quiet and beside `busy` spinning threads, in alternating rounds so that both
// see the same machine (what other tenants of a shared machine run moves from minute to minute);
// the ratios are the busy rounds' median over the quiet ones'. The pool's threads then number
// more than the cores left to them, and a thread the system takes away mid-loop holds the rest.
void benchBesideBusyLoops(DecoderModel& model, int busy) {
  constexpr int kRounds = 5;
  const int decodeTokens = model.config().hiddenSize > 2048 ? 16 : 48;
  const std::int64_t lengths[] = {512, 1500};
  struct Figures {
    std::vector<double> decode, fill[2];
  } quiet, beside;
  std::printf("  beside %d busy threads, %d rounds each, load before %s:\n", busy, kRounds,
              loadAverage().c_str());
  for (int round = 0; round < kRounds; ++round) {
    for (Figures* figures : {&quiet, &beside}) {
      std::optional<BusyLoops> loops;
      if (figures == &beside) loops.emplace(busy);
      figures->decode.push_back(decodeRate(model, 0, decodeTokens));
      for (int l = 0; l < 2; ++l)
        figures->fill[l].push_back(static_cast<double>(lengths[l]) / fillSeconds(model, lengths[l]));
    }
  }
  const auto row = [&](const char* what, const std::vector<double>& alone,
                       const std::vector<double>& busier) {
    std::printf("  %-10s quiet %8.1f tokens/s, beside %d busy %8.1f, ratio %.2f (rounds %.2f..%.2f)\n", what,
                median(alone), busy, median(busier), median(busier) / median(alone),
                *std::min_element(busier.begin(), busier.end()) / median(alone),
                *std::max_element(busier.begin(), busier.end()) / median(alone));
  };
  row("decode", quiet.decode, beside.decode);
  row("fill 512", quiet.fill[0], beside.fill[0]);
  row("fill 1,500", quiet.fill[1], beside.fill[1]);
  std::printf("  load after %s\n", loadAverage().c_str());
}

bool benchShape(const Shape& shape, int threads, ReadBandwidth& bandwidth, OneDnnMatmul& oneDnn,
                const std::optional<DotProductPeak>& peak, bool timeToFirstToken, bool decodeOnly,
                bool matmulOnly, bool peerOnly, int busy) {
  if (const auto quantization = ModelConfig::parse(shape.configJson).quantization)
    std::printf("\n%s, %d-bit group 64, %d threads\n", shape.name, quantization->bits, threads);
  else
    std::printf("\n%s, BF16, %d threads\n", shape.name, threads);
  const auto buildStart = Clock::now();
  auto model = buildModel(shape, threads);
  const ModelConfig& config = model->config();
  const double weightBytes = static_cast<double>(model->weights().bytesReadPerToken());
  std::printf("  built in %.1f s; weight bytes read per token %.0f MB\n", secondsSince(buildStart),
              weightBytes / 1e6);
  const char* format = config.quantization ? "4-bit" : "bf16";
  if (config.quantization && config.quantization->bits == 8) format = "8-bit";
  if (matmulOnly) {
    benchMatmulAlone(*model, threads, oneDnn, format, peak);
    return true;
  }
  if (busy > 0) {
    benchBesideBusyLoops(*model, busy);
    return true;
  }
  const std::string peerName = fmt::format("{} {}", shape.name, format);
  if (peerOnly) {
    benchAgainstPeer(std::move(model), peerName.c_str(), threads, std::nullopt);
    return true;
  }
  if (!decodeOnly && (!checkModel(*model) || !benchPromptAttention(shape, threads))) return false;
  if (!benchDecodeAttention(shape, threads)) return false;

  // Decode after a short prompt; the first steps warm the caches and the pool. Each round is
  // paired with a bandwidth measurement just before it, and the figure is the median of the
  // rounds' ratios; the ranges show how much the machine moved meanwhile.
  {
    const int decodeTokens = config.hiddenSize > 2048 ? 16 : 48;
    constexpr int kRounds = 5;
    KVCache cache(config, 16 + 4 + kRounds * decodeTokens + 8);
    std::vector<float> logits(static_cast<std::size_t>(config.vocabSize));
    model->forward(promptOf(16, config.vocabSize), cache, logits);
    std::int32_t token = 1;
    for (int i = 0; i < 4; ++i) model->forward(std::span(&token, 1), cache, logits);
    Sampler greedy(0.0f, 1.0f, 0);  // as a generation at temperature 0 picks its tokens
    std::vector<double> rates, bandwidths, ratios;
    for (int round = 0; round < kRounds; ++round) {
      bandwidths.push_back(bandwidth.measure(3));
      const auto start = Clock::now();
      for (int i = 0; i < decodeTokens; ++i) {
        token = greedy.sample(logits);
        model->forward(std::span(&token, 1), cache, logits);
      }
      rates.push_back(decodeTokens / secondsSince(start));
      ratios.push_back(rates.back() * weightBytes / 1e9 / bandwidths.back());
    }
    std::printf(
        "  decode:      %7.2f tokens/s (rounds %.2f..%.2f); bandwidth beside the rounds %.1f..%.1f GB/s\n",
        median(rates), *std::min_element(rates.begin(), rates.end()),
        *std::max_element(rates.begin(), rates.end()),
        *std::min_element(bandwidths.begin(), bandwidths.end()),
        *std::max_element(bandwidths.begin(), bandwidths.end()));
    std::printf(
        "  decode ratio (tokens/s x %.0f MB) / bandwidth: %.2f (rounds %.2f..%.2f)  (target >= 0.9)\n",
        weightBytes / 1e6, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
    const double loopMicros = poolLoopMicros(threads);
    const int loops = decodeLoopsPerToken(config);
    const double tokenMicros = 1e6 / median(rates);
    std::printf(
        "  decode's pool loops: %d a token, %.1f us each to start and end (median); %.0f us, %.1f%% of a "
        "token's %.0f us\n",
        loops, loopMicros, loops * loopMicros, 100.0 * loops * loopMicros / tokenMicros, tokenMicros);
  }

  if (decodeOnly) return true;

  // Prompt fill of 512 and 1,500 tokens in steps of Generator::kPromptFillStep, as a generation
  // fills them, the median of three runs each; then oneDNN's matmul on the same matrices and the
  // same steps, and OpenBLAS sgemm on the first step's. Ratios are the baseline's time over ours.
  std::array<double, 2> fills = {};
  {
    const std::int64_t lengths[] = {512, 1500};
    double fillSeconds[2] = {};
    for (int l = 0; l < 2; ++l) {
      const std::vector<double> times = fillTimes(*model, lengths[l]);
      fillSeconds[l] = median(times);
      std::printf("  fill %4lld:   %7.1f tokens/s (median of 3; %.2f..%.2f s)\n",
                  static_cast<long long>(lengths[l]), static_cast<double>(lengths[l]) / fillSeconds[l],
                  *std::min_element(times.begin(), times.end()),
                  *std::max_element(times.begin(), times.end()));
    }
    // OpenBLAS last: its threads go on yielding for a while after its last call, beside whatever
    // runs next.
    for (int l = 0; l < 2; ++l) {
      const double int8 = oneDnn.fillSeconds(config, lengths[l], true);
      const double bf16 = oneDnn.fillSeconds(config, lengths[l], false);
      std::printf(
          "  fill %4lld, oneDNN matmul on the same matrices: int8 %7.1f tokens/s, ratio %.2f; bf16 %7.1f "
          "tokens/s, "
          "ratio %.2f  (%s; targets: 4-bit >= 1.3 against int8, bf16 >= 1.0 against bf16)\n",
          static_cast<long long>(lengths[l]), static_cast<double>(lengths[l]) / int8, int8 / fillSeconds[l],
          static_cast<double>(lengths[l]) / bf16, bf16 / fillSeconds[l], format);
    }
    benchMatmulAlone(*model, threads, oneDnn, format, peak);
    const double gflops = forwardFlops(config, Generator::kPromptFillStep) / fillSeconds[0] / 1e9;
    const double blas = sgemmGflops(config, Generator::kPromptFillStep, threads);
    std::printf("  fill  512:   %7.1f GFLOP/s; OpenBLAS sgemm on the layer shapes %.1f GFLOP/s; ratio %.2f\n",
                gflops, blas, gflops / blas);
    openblas_set_num_threads(1);  // its idle threads would spin beside the pool in what follows
    for (int l = 0; l < 2; ++l)
      fills[static_cast<std::size_t>(l)] = static_cast<double>(lengths[l]) / fillSeconds[l];
  }

  if (timeToFirstToken) benchFirstToken(*model, 1);
  benchAgainstPeer(std::move(model), peerName.c_str(), threads, fills);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // oneDNN runs on OpenMP, which splits a product evenly over its threads and, unless told
  // otherwise, has a thread that has finished its part spin until the others are done. With as
  // many threads as cores, anything else running on the machine then holds one thread's part
  // back while the spinning threads keep their cores: oneDNN's int8 matmul ran 5 to 8 times
  // slower with the machine in use, and slower on all cores than on one. Waiting passively,
  // the threads that are done give their cores back, and its time follows the thread count as
  // it does on a quiet machine. OpenMP reads the policy as it starts, so the benchmark starts
  // again with it set; an OMP_WAIT_POLICY of the caller's own (active, say) is kept.
  if (!std::getenv("OMP_WAIT_POLICY")) {
    setenv("OMP_WAIT_POLICY", "passive", 1);
    execv("/proc/self/exe", argv);  // on failure, goes on as it is
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the large model builds
  int threads = defaultThreadCount();
  bool smallOnly = false, largeOnly = false, decodeOnly = false, matmulOnly = false, firstTokenOnly = false,
       peerOnly = false, fillWidthsOnly = false;
  int busy = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small-only") == 0)
      smallOnly = true;
    else if (std::strcmp(argv[i], "--large-only") == 0)
      largeOnly = true;
    else if (std::strcmp(argv[i], "--decode-only") == 0)
      decodeOnly = true;
    else if (std::strcmp(argv[i], "--matmul-only") == 0)
      matmulOnly = true;
    else if (std::strcmp(argv[i], "--first-token-only") == 0)
      firstTokenOnly = true;
    else if (std::strcmp(argv[i], "--peer-only") == 0)
      peerOnly = true;
    else if (std::strcmp(argv[i], "--fill-widths-only") == 0)
      fillWidthsOnly = true;
    else if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc)
      busy = std::max(1, std::atoi(argv[++i]));
    else
      threads = std::max(1, std::atoi(argv[i]));
  }
  if (smallOnly && largeOnly) {
    std::fprintf(stderr, "--small-only and --large-only leave out every shape between them; give one\n");
    return 2;
  }
  std::printf("kernels: %s; OpenMP threads (oneDNN) wait: %s\n", kernelVariantName(),
              std::getenv("OMP_WAIT_POLICY") ? std::getenv("OMP_WAIT_POLICY") : "OpenMP's default");
  if (firstTokenOnly) {
    std::printf("\n%s, 4-bit group 64, %d threads\n", kLlama8B.name, threads);
    benchFirstToken(*buildModel(kLlama8B, threads), 3);
    return 0;
  }
  if (fillWidthsOnly) {
    for (const Shape* shape : {&kQwen3, &kQwen3FourB, &kLlama8B})
      if (shape == &kQwen3 ? !largeOnly : !smallOnly) benchFillWidths(*shape, threads);
    return 0;
  }
  ReadBandwidth bandwidth(threads);
  if (!matmulOnly && !peerOnly && busy == 0)
    std::printf("memory read bandwidth (%d threads): %.1f GB/s\n", threads, bandwidth.measure(5));
  OneDnnMatmul oneDnn(threads);
  std::optional<DotProductPeak> peak;
  if (!decodeOnly && !peerOnly && busy == 0) {
    peak = mindloom::bench::measureDotProductPeak(threads);
    if (peak)
      std::printf("int8 dot-product peak (%d threads, %s): %.0f GOPS\n", threads, peak->instruction,
                  peak->gigaOps);
  }
  if (!largeOnly)
    for (const Shape* shape : {&kQwen3, &kQwen3EightBit, &kQwen3Bf16})
      if (!benchShape(*shape, threads, bandwidth, oneDnn, peak, false, decodeOnly, matmulOnly, peerOnly,
                      busy))
        return 1;
  if (!smallOnly) {
    if (!benchShape(kQwen3FourB, threads, bandwidth, oneDnn, peak, false, decodeOnly, matmulOnly, peerOnly,
                    busy))
      return 1;
    if (!benchShape(kLlama8B, threads, bandwidth, oneDnn, peak, true, decodeOnly, matmulOnly, peerOnly, busy))
      return 1;
  }
  return 0;
}
