// Kernel benchmark: checks results first, then prints
//   - the machine's multi-threaded memory read bandwidth (the baseline for decoding),
//   - 4-bit and 8-bit matvec over the seven matrices of one Llama 3.1 8B layer, and 4-bit over
//     all those of Qwen3 0.6B, as effective GB/s (weight, scale and bias bytes read per second)
//     and its ratio to that bandwidth,
//   - the same layer's matvec through each SIMD kernel set the CPU has, side by side,
//   - each matvec kernel of the chosen set (4-bit, 8-bit, BF16) on one thread: from memory, as
//     its ratio to one thread's read bandwidth, and from the L2 cache, the speed its instructions
//     allow,
//   - prompt fill (n = 512) through matmul with 4-bit and 8-bit weights as GFLOP/s and its ratio
//     to OpenBLAS sgemm on the same shapes with F32 weights.
// Usage: bench_inference_kernels [threads]   (default: the pool's default, cores - 1)

#include <cblas.h>
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/inference/Kernels.h"
#include "platform/inference/kernels/KernelTable.h"

using namespace mindloom::platform::inference;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `repeats` runs: the machine is shared, and the fastest run is the least disturbed.
// `before` runs ahead of each, outside the timing.
template <typename F, typename Before>
double bestSeconds(int repeats, F&& run, Before&& before) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    before();
    const auto start = Clock::now();
    run();
    best = std::min(best, secondsSince(start));
  }
  return best;
}

template <typename F>
double bestSeconds(int repeats, F&& run) {
  return bestSeconds(repeats, run, [] {});
}

// A 4- or 8-bit, group-64 matrix with BF16 scales, as MLX stores Llama 3.1 8B Instruct 4-bit
// and 8-bit.
struct QuantizedMatrix {
  std::vector<std::uint32_t> words;
  std::vector<std::uint16_t> scales, biases;
  WeightMatrix w;
};

QuantizedMatrix makeQuantized(std::int64_t rows, std::int64_t cols, int bits, std::mt19937& random) {
  QuantizedMatrix m;
  m.words.resize(static_cast<std::size_t>(rows * cols * bits / 32));
  for (std::uint32_t& word : m.words) word = static_cast<std::uint32_t>(random());
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  m.scales.resize(static_cast<std::size_t>(rows * cols / 64));
  m.biases.resize(m.scales.size());
  // The same spread of weights at either width: 8-bit values have 17 times as many levels.
  const float scale = bits == 4 ? 0.01f : 0.01f * 15.0f / 255.0f;
  for (std::size_t i = 0; i < m.scales.size(); ++i) {
    m.scales[i] = floatToBfloat16(scale * uniform(random));
    m.biases[i] = floatToBfloat16(0.08f * uniform(random));
  }
  m.w = WeightMatrix{WeightFormat::Affine,
                     rows,
                     cols,
                     reinterpret_cast<const std::byte*>(m.words.data()),
                     bits,
                     64,
                     Dtype::BF16,
                     reinterpret_cast<const std::byte*>(m.scales.data()),
                     reinterpret_cast<const std::byte*>(m.biases.data())};
  return m;
}

// A BF16 matrix of values in [-0.1, 0.1], as a BF16 model stores its weights.
struct BfloatMatrix {
  std::vector<std::uint16_t> values;
  WeightMatrix w;
};

BfloatMatrix makeBfloat(std::int64_t rows, std::int64_t cols, std::mt19937& random) {
  BfloatMatrix m;
  std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
  m.values.resize(static_cast<std::size_t>(rows * cols));
  for (std::uint16_t& value : m.values) value = floatToBfloat16(uniform(random));
  m.w = WeightMatrix{WeightFormat::BF16, rows, cols, reinterpret_cast<const std::byte*>(m.values.data())};
  return m;
}

double element(const WeightMatrix& w, std::int64_t row, std::int64_t col) {
  const auto* words = reinterpret_cast<const std::uint32_t*>(w.data);
  const std::int64_t perWord = 32 / w.bits;
  const std::uint32_t q =
      (words[(row * w.cols + col) / perWord] >> (w.bits * (col % perWord))) & ((1u << w.bits) - 1);
  const std::size_t group = static_cast<std::size_t>((row * w.cols + col) / w.groupSize);
  return double{loadFloat(w.scaleDtype, w.scales, group)} * q + loadFloat(w.scaleDtype, w.biases, group);
}

// Compares sampled entries of Y = X W^T with a double-precision sum; false on a mismatch.
// The matvec kernels round x per group to int8 (platform/inference/kernels/KernelTable.h), so
// the tolerance includes half a step of that rounding for every product.
bool check(const char* what, const WeightMatrix& w, const float* x, std::int64_t n, const float* y) {
  std::mt19937 random(7);
  for (int sample = 0; sample < 8; ++sample) {
    const std::int64_t i = static_cast<std::int64_t>(random() % n),
                       row = static_cast<std::int64_t>(random() % w.rows);
    const float* xi = x + i * w.cols;
    double exact = 0.0, magnitude = 0.0, rounding = 0.0;
    for (std::int64_t group = 0; group < w.cols / w.groupSize; ++group) {
      double largest = 0.0, integers = 0.0;
      for (std::int64_t col = group * w.groupSize; col < (group + 1) * w.groupSize; ++col) {
        const double value = element(w, row, col);
        exact += value * xi[col];
        magnitude += std::abs(value * xi[col]);
        largest = std::max(largest, std::abs(double{xi[col]}));
        integers += std::abs(value - loadFloat(w.scaleDtype, w.biases,
                                               static_cast<std::size_t>(row * w.cols + col) /
                                                   static_cast<std::size_t>(w.groupSize)));
      }
      rounding += integers * largest / 254.0;
    }
    if (std::abs(y[i * w.rows + row] - exact) > 1e-5 * magnitude + 1.01 * rounding + 1e-5) {
      std::printf("CHECK FAILED: %s, row %lld of X, output %lld: %g, expected %g\n", what,
                  static_cast<long long>(i), static_cast<long long>(row), y[i * w.rows + row], exact);
      return false;
    }
  }
  return true;
}

// Read bandwidth in GB/s: every thread of the pool sums its part of a buffer far larger than
// the caches, with plain SSE2 loads (any x86-64 streams at full speed with them).
double readBandwidth(ThreadPool& pool) {
  const std::int64_t words = std::int64_t{1} << 27;  // 1 GiB of 8-byte words
  std::vector<std::uint64_t> buffer(static_cast<std::size_t>(words));
  pool.parallelFor(words, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) buffer[i] = static_cast<std::uint64_t>(i);
  });
  volatile long long sink = 0;
  const std::int64_t blocks = pool.threadCount() * 16;
  const std::int64_t perBlock = words / blocks / 8 * 8;  // whole 64-byte lines
  const double seconds = bestSeconds(20, [&] {
    pool.parallelFor(blocks, [&](std::int64_t begin, std::int64_t end) {
      __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
      for (std::int64_t i = begin * perBlock; i < end * perBlock; i += 8) {
        const auto* line = reinterpret_cast<const __m128i*>(buffer.data() + i);
        a = _mm_add_epi64(a, _mm_loadu_si128(line));
        b = _mm_add_epi64(b, _mm_loadu_si128(line + 1));
        c = _mm_add_epi64(c, _mm_loadu_si128(line + 2));
        d = _mm_add_epi64(d, _mm_loadu_si128(line + 3));
      }
      sink = sink + _mm_cvtsi128_si64(_mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d)));
    });
  });
  return static_cast<double>(blocks * perBlock * 8) / seconds / 1e9;
}

// Reads more memory than the caches of all cores hold, so that weights timed next come from
// memory, as in decoding, where the whole model passes between two reads of a matrix. Without
// it, a repeated product over a layer of 123 MB ran partly from the last-level caches of the
// cores it ran on and read faster than the memory can deliver.
class CacheFlush {
 public:
  explicit CacheFlush(ThreadPool& pool) : m_pool(pool), m_words(std::size_t{64} << 20, 1) {}  // 512 MB

  void operator()() {
    const auto count = static_cast<std::int64_t>(m_words.size());
    m_pool.parallelFor(count / 4096, [&](std::int64_t begin, std::int64_t end) {
      std::uint64_t sum = 0;
      for (std::int64_t i = begin * 4096; i < end * 4096; i += 8) sum += m_words[static_cast<std::size_t>(i)];
      m_sink.fetch_add(sum, std::memory_order_relaxed);
    });
  }

 private:
  ThreadPool& m_pool;
  std::vector<std::uint64_t> m_words;
  std::atomic<std::uint64_t> m_sink{0};
};

struct LayerShape {
  const char* name;
  std::int64_t rows, cols;
};

// The seven matrices of one Llama 3.1 8B layer: (output features, input features).
constexpr LayerShape kLayer[] = {
    {"q_proj", 4096, 4096},     {"k_proj", 1024, 4096},   {"v_proj", 1024, 4096},     {"o_proj", 4096, 4096},
    {"gate_proj", 14336, 4096}, {"up_proj", 14336, 4096}, {"down_proj", 4096, 14336},
};
// The same for Qwen3 0.6B, whose products are small enough that starting each one on the
// pool's threads costs as much as a large part of the product.
constexpr LayerShape kSmallLayer[] = {
    {"q_proj", 2048, 1024},    {"k_proj", 1024, 1024},  {"v_proj", 1024, 1024},    {"o_proj", 1024, 2048},
    {"gate_proj", 3072, 1024}, {"up_proj", 3072, 1024}, {"down_proj", 1024, 3072},
};
constexpr int kSmallLayers = 28;  // all of them, so that the weights do not fit in the caches

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : defaultThreadCount();
  ThreadPool pool(threads);
  // OpenBLAS runs on as many threads as our pool, so the sgemm baseline gets the same cores.
  openblas_set_num_threads(threads);
  std::printf("kernels: %s, threads: %d\n", kernelVariantName(), threads);

  std::mt19937 random(42);
  struct Layer {
    int bits;
    std::vector<QuantizedMatrix> matrices;
    std::int64_t bytes = 0;
  };
  std::vector<Layer> layers;
  for (const int bits : {4, 8}) {
    Layer& layer = layers.emplace_back(Layer{bits, {}});
    for (const LayerShape& shape : kLayer) {
      layer.matrices.push_back(makeQuantized(shape.rows, shape.cols, bits, random));
      layer.bytes += layer.matrices.back().w.byteCount();
    }
  }
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  constexpr std::int64_t kPrompt = 512;
  std::vector<float> x(static_cast<std::size_t>(kPrompt * 14336));
  for (float& value : x) value = uniform(random);
  std::vector<float> y(static_cast<std::size_t>(kPrompt * 14336));

  // ---- Check before timing
  for (const Layer& layer : layers) {
    for (std::size_t m = 0; m < layer.matrices.size(); ++m) {
      const WeightMatrix& w = layer.matrices[m].w;
      matvec(w, std::span(x.data(), w.cols), std::span(y.data(), w.rows), pool);
      if (!check(kLayer[m].name, w, x.data(), 1, y.data())) return 1;
      matmul(w, std::span(x.data(), kPrompt * w.cols), kPrompt, std::span(y.data(), kPrompt * w.rows), pool);
      if (!check(kLayer[m].name, w, x.data(), kPrompt, y.data())) return 1;
    }
  }
  std::printf("results checked against double precision\n\n");

  // The SIMD kernel sets this CPU runs, each timed on the same matrices.
  std::vector<std::pair<const char*, kernels::KernelTable>> kernelSets;
  if (kernels::cpuHasAvx2Fma()) kernelSets.emplace_back("avx2", kernels::avx2Kernels());
  if (kernels::cpuHasAvxVnni()) kernelSets.emplace_back("avxvnni", kernels::avxVnniKernels());
  if (kernels::cpuHasAvx512()) kernelSets.emplace_back("avx512", kernels::avx512Kernels());

  // ---- Decode: memory bandwidth
  const double bandwidth = readBandwidth(pool);
  std::printf("memory read bandwidth (%d threads):      %7.1f GB/s\n", threads, bandwidth);
  CacheFlush flushCaches(pool);
  // Best of `repeats` decoding passes over `matrices`, each starting from memory.
  const auto matvecSeconds = [&](const std::vector<QuantizedMatrix>& matrices, int repeats) {
    const auto pass = [&] {
      for (const QuantizedMatrix& m : matrices)
        matvec(m.w, std::span(x.data(), m.w.cols), std::span(y.data(), m.w.rows), pool);
    };
    return bestSeconds(repeats, pass, flushCaches);
  };
  for (const Layer& layer : layers) {
    const double decodeSeconds = matvecSeconds(layer.matrices, 20);
    const double effective = static_cast<double>(layer.bytes) / decodeSeconds / 1e9;
    std::printf(
        "%d-bit matvec, one 8B layer (%.0f MB):     %7.1f GB/s  %.2f ms/layer  ratio to bandwidth %.2f\n",
        layer.bits, static_cast<double>(layer.bytes) / 1e6, effective, decodeSeconds * 1e3,
        effective / bandwidth);

    // Each kernel set on the same layer, its rows split over the pool in panels; the input is
    // prepared once per matrix, outside the timing.
    std::vector<std::pair<const char*, double>> variants;
    for (const auto& [name, table] : kernelSets) {
      std::vector<float> sums(14336 / 64), scales(sums.size());
      std::vector<std::int8_t> quantized(14336);
      double seconds = 0.0;
      for (const QuantizedMatrix& m : layer.matrices) {
        table.prepareActivations(m.w, x.data(), sums.data(), scales.data(), quantized.data());
        const kernels::Activations activations{x.data(), sums.data(), scales.data(), quantized.data()};
        const std::int64_t panels = (m.w.rows + kernels::kMatmulPanelRows - 1) / kernels::kMatmulPanelRows;
        seconds += bestSeconds(
            20,
            [&] {
              pool.parallelFor(panels, [&](std::int64_t begin, std::int64_t end) {
                table.matvecRows(m.w, activations, y.data(), begin * kernels::kMatmulPanelRows,
                                 std::min(m.w.rows, end * kernels::kMatmulPanelRows));
              });
            },
            flushCaches);
      }
      variants.emplace_back(name, static_cast<double>(layer.bytes) / seconds / 1e9);
    }
    for (const auto& [name, gbs] : variants)
      std::printf("  %-7s kernels, same layer:               %7.1f GB/s  ratio to %s %.2f\n", name, gbs,
                  variants.back().first, gbs / variants.back().second);
  }

  std::vector<QuantizedMatrix> smallModel;
  std::int64_t smallBytes = 0;
  for (int i = 0; i < kSmallLayers; ++i)
    for (const LayerShape& shape : kSmallLayer) {
      smallModel.push_back(makeQuantized(shape.rows, shape.cols, 4, random));
      smallBytes += smallModel.back().w.byteCount();
    }
  const double smallSeconds = matvecSeconds(smallModel, 10);
  const double smallEffective = static_cast<double>(smallBytes) / smallSeconds / 1e9;
  std::printf(
      "4-bit matvec, 28 Qwen3 0.6B layers (%.0f MB): %5.1f GB/s  %.1f us/matrix  ratio to bandwidth %.2f\n",
      static_cast<double>(smallBytes) / 1e6, smallEffective,
      smallSeconds * 1e6 / static_cast<double>(smallModel.size()), smallEffective / bandwidth);
  smallModel.clear();

  // ---- Decode on one thread: each matvec kernel of the chosen set on the calling thread, from
  // memory against one thread's read bandwidth, and from the L2 cache (a matrix of 512 KB read
  // again and again), which shows how fast its instructions go when the memory keeps up.
  {
    const kernels::KernelTable& table = kernels::chosenKernels();
    std::vector<BfloatMatrix> bfloatLayer;
    std::int64_t bfloatBytes = 0;
    for (const LayerShape& shape : kLayer) {
      bfloatLayer.push_back(makeBfloat(shape.rows, shape.cols, random));
      bfloatBytes += bfloatLayer.back().w.byteCount();
    }
    for (std::int64_t row : {std::int64_t{0}, kLayer[0].rows - 1}) {  // BF16 checked like the others
      const WeightMatrix& w = bfloatLayer.front().w;
      matvec(w, std::span(x.data(), w.cols), std::span(y.data(), w.rows), pool);
      double exact = 0.0, magnitude = 0.0;
      for (std::int64_t col = 0; col < w.cols; ++col) {
        const double product =
            double{loadFloat(Dtype::BF16, w.data, static_cast<std::size_t>(row * w.cols + col))} * x[col];
        exact += product;
        magnitude += std::abs(product);
      }
      if (std::abs(y[row] - exact) > 1e-5 * magnitude) {
        std::printf("CHECK FAILED: BF16 matvec, output %lld: %g, expected %g\n", static_cast<long long>(row),
                    y[row], exact);
        return 1;
      }
    }
    // GB/s of one thread's passes over `matrices`, best of `repeats`, each pass `passes` times
    // over all of them; from memory when `flush`.
    const auto oneThread = [&](const std::vector<const WeightMatrix*>& matrices, int repeats, int passes,
                               bool flush) {
      struct Prepared {
        std::vector<float> sums, scales;
        std::vector<std::int8_t> quantized;
        kernels::Activations activations;
      };
      std::vector<Prepared> prepared(matrices.size());
      std::int64_t bytes = 0;
      for (std::size_t m = 0; m < matrices.size(); ++m) {
        const WeightMatrix& w = *matrices[m];
        Prepared& p = prepared[m];
        p.activations.x = x.data();
        if (w.format == WeightFormat::Affine) {
          p.sums.resize(static_cast<std::size_t>(w.cols / w.groupSize));
          p.scales.resize(p.sums.size());
          p.quantized.resize(static_cast<std::size_t>(w.cols));
          table.prepareActivations(w, x.data(), p.sums.data(), p.scales.data(), p.quantized.data());
          p.activations = {x.data(), p.sums.data(), p.scales.data(), p.quantized.data()};
        }
        bytes += w.byteCount();
      }
      const auto run = [&] {
        for (int pass = 0; pass < passes; ++pass)
          for (std::size_t m = 0; m < matrices.size(); ++m)
            table.matvecRows(*matrices[m], prepared[m].activations, y.data(), 0, matrices[m]->rows);
      };
      run();
      const double seconds = flush ? bestSeconds(repeats, run, flushCaches) : bestSeconds(repeats, run);
      return static_cast<double>(bytes) * passes / seconds / 1e9;
    };
    ThreadPool single(1);
    const double singleBandwidth = readBandwidth(single);
    std::printf("\none thread, %s matvec kernels: read bandwidth %.1f GB/s\n", table.name, singleBandwidth);
    std::mt19937 smallRandom(5);
    const QuantizedMatrix cached4 = makeQuantized(1024, 1024, 4, smallRandom);  // 512 KB of weights each
    const QuantizedMatrix cached8 = makeQuantized(512, 1024, 8, smallRandom);
    const BfloatMatrix cachedBfloat = makeBfloat(256, 1024, smallRandom);
    const auto pointers = [](const auto& matrices) {
      std::vector<const WeightMatrix*> out;
      for (const auto& m : matrices) out.push_back(&m.w);
      return out;
    };
    const std::pair<const char*, std::vector<const WeightMatrix*>> fromMemory[] = {
        {"4-bit", pointers(layers[0].matrices)},
        {"8-bit", pointers(layers[1].matrices)},
        {"BF16", pointers(bfloatLayer)}};
    const WeightMatrix* inCache[] = {&cached4.w, &cached8.w, &cachedBfloat.w};
    for (std::size_t k = 0; k < std::size(inCache); ++k) {
      const double memory = oneThread(fromMemory[k].second, 10, 1, true);
      const double cache = oneThread({inCache[k]}, 10, 50, false);
      std::printf(
          "  %-5s one 8B layer: %6.1f GB/s  ratio to bandwidth %.2f;  in L2: %6.1f GB/s  ratio %.2f\n",
          fromMemory[k].first, memory, memory / singleBandwidth, cache, cache / singleBandwidth);
    }
  }

  // ---- Prompt fill
  double flops = 0.0, sgemmSeconds = 0.0;
  for (const LayerShape& shape : kLayer) {
    flops += 2.0 * kPrompt * static_cast<double>(shape.rows) * static_cast<double>(shape.cols);
    std::vector<float> dense(static_cast<std::size_t>(shape.rows * shape.cols));
    dequantizeRow(layers.front().matrices[&shape - kLayer].w, 0, std::span(dense.data(), shape.cols));
    for (std::size_t i = static_cast<std::size_t>(shape.cols); i < dense.size(); ++i)
      dense[i] = dense[i % shape.cols];
    sgemmSeconds += bestSeconds(3, [&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kPrompt, static_cast<blasint>(shape.rows),
                  static_cast<blasint>(shape.cols), 1.0f, x.data(), static_cast<blasint>(shape.cols),
                  dense.data(), static_cast<blasint>(shape.cols), 0.0f, y.data(),
                  static_cast<blasint>(shape.rows));
    });
  }
  std::printf("OpenBLAS sgemm, one 8B layer in F32, n=%lld: %6.1f GFLOP/s\n", static_cast<long long>(kPrompt),
              flops / sgemmSeconds / 1e9);
  const auto fillSeconds = [&](const Layer& layer) {
    double seconds = 0.0;
    for (const QuantizedMatrix& m : layer.matrices)
      seconds += bestSeconds(3, [&] {
        matmul(m.w, std::span(x.data(), kPrompt * m.w.cols), kPrompt, std::span(y.data(), kPrompt * m.w.rows),
               pool);
      });
    return seconds;
  };
  for (const Layer& layer : layers) {
    const double chosen = fillSeconds(layer);
    std::printf("prompt fill n=%lld, %d-bit matmul:          %7.1f GFLOP/s  ratio to sgemm %.2f\n",
                static_cast<long long>(kPrompt), layer.bits, flops / chosen / 1e9, sgemmSeconds / chosen);
    // Each kernel set's fill of the same layer, against the AVX2 set's (sgemm on dequantized tiles).
    std::vector<std::pair<const char*, double>> variants;
    for (const auto& [name, table] : kernelSets) {
      const kernels::ScopedKernels use(table);
      variants.emplace_back(name, fillSeconds(layer));
    }
    for (const auto& [name, seconds] : variants)
      std::printf("  %-7s kernels, same fill:                %7.1f GFLOP/s  ratio to %s %.2f\n", name,
                  flops / seconds / 1e9, variants.front().first, variants.front().second / seconds);
  }
  return 0;
}
