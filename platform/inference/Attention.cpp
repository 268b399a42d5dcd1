#include "platform/inference/Attention.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/inference/Kernels.h"
#include "platform/inference/detail/SingleThreadedBlas.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference {

namespace {

// The positions a query at `position` sees: [first, position].
int firstVisible(int position, std::optional<int> window) {
  return window ? std::max(0, position - *window + 1) : 0;
}

// During decoding the weights streamed through every product evict the key/value cache from
// one token to the next, so an item's keys and values come from memory. Read as two short
// streams, a line at a time while the hardware prefetcher warms up, an item took several
// times its share of the bandwidth; asking for all of its lines at once lets them arrive
// together. The keys are read first, into L1; the values after the softmax, from L2. The
// limit keeps the keys of a long range from evicting one another before they are read.
void fetchItem(const std::uint16_t* keys, const std::uint16_t* values, std::size_t bytes) {
  constexpr std::size_t kMaxFetchBytes = 32 << 10;
  const auto* keyBytes = reinterpret_cast<const char*>(keys);
  const auto* valueBytes = reinterpret_cast<const char*>(values);
  for (std::size_t offset = 0; offset < std::min(bytes, kMaxFetchBytes); offset += 64) {
    __builtin_prefetch(keyBytes + offset, 0, 3);
    __builtin_prefetch(valueBytes + offset, 0, 2);
  }
}

// One call of attend(): the tokens, their positions and the head shapes.
struct Job {
  std::int64_t n;
  int firstPosition;
  std::optional<int> window;
  std::size_t headDim;
  std::size_t queryDim;
  int headsPerKvHead;
  float scale;
};

// One token's query heads of key/value head `kvHead` against positions [s0, s0 + cols) of the
// cache. With `partial`, leaves there the weighted sum of values of each query head relative to
// its scores' maximum, then the maxima, then the sums of the exponentials (group * (headDim + 2)
// floats), to be merged with the other ranges; without, writes the heads' rows of `out`.
void attendRange(const KVCache& cache, int layer, std::span<const float> queries, const Job& job, int kvHead,
                 int s0, int cols, float* partial, std::span<float> out) {
  const int group = job.headsPerKvHead;
  const int headDim = static_cast<int>(job.headDim);
  thread_local std::vector<float> q, scores, acc, rowSums;
  q.resize(static_cast<std::size_t>(group) * headDim);
  scores.resize(static_cast<std::size_t>(group) * static_cast<std::size_t>(cols));
  acc.resize(static_cast<std::size_t>(group) * headDim);
  rowSums.resize(static_cast<std::size_t>(group));
  // The group's query heads are adjacent in `queries`; the scale is folded in here.
  const float* from = queries.data() + static_cast<std::size_t>(kvHead) * group * headDim;
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = from[i] * job.scale;
  const std::uint16_t* keys = cache.keys(layer, kvHead).data() + static_cast<std::size_t>(s0) * headDim;
  const std::uint16_t* values = cache.values(layer, kvHead).data() + static_cast<std::size_t>(s0) * headDim;
  fetchItem(keys, values, static_cast<std::size_t>(cols) * headDim * sizeof(std::uint16_t));
  attentionScores(q.data(), group, keys, cols, headDim, scores.data());
  float* o = partial ? partial : acc.data();
  for (int r = 0; r < group; ++r) {
    float* row = scores.data() + static_cast<std::size_t>(r) * cols;
    const float rowMax = maximum(std::span<const float>(row, cols));
    rowSums[r] = expShiftedAndSum(std::span(row, cols), rowMax);
    if (partial) {
      partial[group * headDim + r] = rowMax;
      partial[group * headDim + group + r] = rowSums[r];
    }
  }
  std::fill_n(o, static_cast<std::size_t>(group) * headDim, 0.0f);
  attentionValues(scores.data(), group, values, cols, headDim, o);
  if (partial) return;
  for (int r = 0; r < group; ++r) {
    const float inverse = 1.0f / rowSums[r];
    float* to = out.data() + (static_cast<std::size_t>(kvHead) * group + r) * headDim;
    for (int i = 0; i < headDim; ++i) to[i] = o[r * headDim + i] * inverse;
  }
}

// One token (decoding): a work item is one key/value head and a range of the positions the
// token sees, so each key and value row is fetched once for all query heads of the group.
// There are a few items per thread whenever the context is long enough: a model has few
// key/value heads (8 for 7 threads leaves one thread two heads while the others wait). Each
// item leaves, per query head, its scores' maximum, the sum of their exponentials and the
// weighted sum of values relative to that maximum; the thread that finishes a head's last range
// rescales its ranges to their common maximum, so no thread waits for all heads to merge them.
// The products hold several rows or columns in registers (kernels::AttentionScores): sgemm on
// two to four rows spent its time packing, and a dot or axpy call per position and row took
// 1.5 to 2 times as long.
void attendOneToken(const KVCache& cache, int layer, std::span<const float> queries, const Job& job,
                    std::span<float> out, ThreadPool& pool, const AttentionTiling& tiling) {
  const int group = job.headsPerKvHead;
  const int headDim = static_cast<int>(job.headDim);
  const int kvHeadCount = static_cast<int>(job.queryDim / job.headDim) / group;
  const int position = job.firstPosition;
  const int first = firstVisible(position, job.window);
  const int visible = position - first + 1;
  const int wantedRanges = (2 * pool.threadCount() + kvHeadCount - 1) / kvHeadCount;
  const int splits = std::max(1, std::min(wantedRanges, visible / std::max(1, tiling.decodeRangePositions)));
  const int rangeLength = (visible + splits - 1) / splits;
  const int ranges = (visible + rangeLength - 1) / rangeLength;  // the last one not empty
  const std::size_t partialFloats = static_cast<std::size_t>(group) * (headDim + 2);  // acc, max, sum per row
  const bool merged = ranges > 1;
  thread_local std::vector<float> t_partials;
  t_partials.resize(merged ? static_cast<std::size_t>(kvHeadCount * ranges) * partialFloats : 0);
  float* const partials = t_partials.data();
  thread_local std::vector<std::atomic<int>> t_rangesLeft;  // of each head, until it is merged
  if (t_rangesLeft.size() < static_cast<std::size_t>(kvHeadCount))
    t_rangesLeft = std::vector<std::atomic<int>>(static_cast<std::size_t>(kvHeadCount));
  std::atomic<int>* const rangesLeft = t_rangesLeft.data();
  for (int kvHead = 0; kvHead < kvHeadCount; ++kvHead)
    rangesLeft[kvHead].store(ranges, std::memory_order_relaxed);

  // Rescales the ranges of a head to their common maximum and writes its rows of `out`.
  const auto mergeHead = [&](int kvHead) {
    const float* headPartials = partials + static_cast<std::size_t>(kvHead) * ranges * partialFloats;
    for (int r = 0; r < group; ++r) {
      const std::size_t maxAt = static_cast<std::size_t>(group) * headDim + r, sumAt = maxAt + group;
      float common = -std::numeric_limits<float>::infinity();
      for (int range = 0; range < ranges; ++range)
        common = std::max(common, headPartials[range * partialFloats + maxAt]);
      float total = 0.0f;
      float* to = out.data() + (static_cast<std::size_t>(kvHead) * group + r) * headDim;
      std::fill_n(to, headDim, 0.0f);
      for (int range = 0; range < ranges; ++range) {
        const float* partial = headPartials + range * partialFloats;
        const float rescale = std::exp(partial[maxAt] - common);
        total += partial[sumAt] * rescale;
        axpy(rescale, std::span(partial + static_cast<std::size_t>(r) * headDim, headDim),
             std::span(to, headDim));
      }
      const float inverse = 1.0f / total;
      for (int i = 0; i < headDim; ++i) to[i] *= inverse;
    }
  };

  pool.parallelFor(std::int64_t{kvHeadCount} * ranges, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t item = begin; item < end; ++item) {
      const int kvHead = static_cast<int>(item / ranges);
      const int range = static_cast<int>(item % ranges);
      const int s0 = first + range * rangeLength;
      const int cols = std::min(position + 1, s0 + rangeLength) - s0;
      if (!merged) {
        attendRange(cache, layer, queries, job, kvHead, s0, cols, nullptr, out);
        continue;
      }
      attendRange(cache, layer, queries, job, kvHead, s0, cols,
                  partials + static_cast<std::size_t>(item) * partialFloats, out);
      // acq_rel: the last range of a head sees the partials the others left.
      if (rangesLeft[kvHead].fetch_sub(1, std::memory_order_acq_rel) == 1) mergeHead(kvHead);
    }
  });
}

// Each query head's scores over the cache by dot products, a token at a time: the benchmark's
// baseline for the blocked path and for attendOneToken.
void attendByRows(const KVCache& cache, int layer, std::span<const float> queries, const Job& job,
                  std::span<float> out, ThreadPool& pool) {
  const int headCount = static_cast<int>(job.queryDim / job.headDim);
  // Keys and values are read as floats a few dozen rows at a time, which stay in L1.
  constexpr int kRowsPerConversion = 32;
  pool.parallelFor(job.n * headCount, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> scores(static_cast<std::size_t>(job.firstPosition + job.n));
    std::vector<float> rows(kRowsPerConversion * job.headDim);
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t t = item / headCount;
      const auto head = static_cast<std::size_t>(item % headCount);
      const int kvHead = static_cast<int>(head) / job.headsPerKvHead;
      const int position = job.firstPosition + static_cast<int>(t);
      const int first = firstVisible(position, job.window);
      const auto keys = cache.keys(layer, kvHead);
      const auto values = cache.values(layer, kvHead);
      // The visible positions' rows, converted kRowsPerConversion at a time; `use` gets each row
      // with its index among the visible positions.
      const auto forEachRow = [&](std::span<const std::uint16_t> halves, const auto& use) {
        for (int s0 = first; s0 <= position; s0 += kRowsPerConversion) {
          const int count = std::min(kRowsPerConversion, position + 1 - s0);
          const auto converted = std::span(rows).first(count * job.headDim);
          fromHalves(halves.subspan(s0 * job.headDim, converted.size()), converted);
          for (int s = 0; s < count; ++s)
            use(s0 - first + s, converted.subspan(s * job.headDim, job.headDim));
        }
      };
      const auto query =
          queries.subspan(static_cast<std::size_t>(t) * job.queryDim + head * job.headDim, job.headDim);
      const auto visible = std::span(scores).first(static_cast<std::size_t>(position - first + 1));
      forEachRow(keys, [&](int s, std::span<const float> key) { visible[s] = dot(query, key) * job.scale; });
      softmax(visible);
      const auto o =
          out.subspan(static_cast<std::size_t>(t) * job.queryDim + head * job.headDim, job.headDim);
      std::fill(o.begin(), o.end(), 0.0f);
      forEachRow(values, [&](int s, std::span<const float> value) { axpy(visible[s], value, o); });
    }
  });
}

// Several tokens: a work item is one key/value head with a block of tokens, whose query rows
// (token, head of the group) meet the head's keys a tile of positions at a time. Scores of a
// tile come from one product (the kernels' own block product where the CPU has one, else
// OpenBLAS sgemm), then a running softmax: each row keeps its maximum so far and its
// sum of exponentials, and the accumulated output is rescaled when the maximum grows, so the
// tiles combine to the softmax over all visible positions without holding a whole row.
void attendByBlocks(const KVCache& cache, int layer, std::span<const float> queries, const Job& job,
                    std::span<float> out, ThreadPool& pool, const AttentionTiling& tiling) {
  const int kvHeadCount = static_cast<int>(job.queryDim / job.headDim) / job.headsPerKvHead;
  const std::int64_t blockTokens = std::max(1, tiling.queryTokens);
  const std::int64_t tilePositions = std::max(1, tiling.keyPositions);
  const std::int64_t blocks = (job.n + blockTokens - 1) / blockTokens;
  const auto d = static_cast<blasint>(job.headDim);
  const kernels::KernelTable& table = kernels::chosenKernels();
  const detail::SingleThreadedBlas singleThreaded;
  pool.parallelFor(blocks * kvHeadCount, [&](std::int64_t begin, std::int64_t end) {
    // The buffers of a thread outlive its ranges: a range is often a single item, and buffers
    // of this size allocated per range came fresh from the system each time, every page of
    // them faulted in and zeroed, which took longer than the products.
    const auto maxRows = static_cast<std::size_t>(blockTokens * job.headsPerKvHead);
    thread_local std::vector<float> q, scores, acc, rowMax, rowSum, keys, values;
    q.resize(maxRows * job.headDim);
    scores.resize(maxRows * static_cast<std::size_t>(tilePositions));
    acc.resize(maxRows * job.headDim);
    rowMax.resize(maxRows);
    rowSum.resize(maxRows);
    // The cache's F16 keys and values of one tile, as floats for sgemm.
    keys.resize(static_cast<std::size_t>(tilePositions) * job.headDim);
    values.resize(keys.size());
    for (std::int64_t item = begin; item < end; ++item) {
      // Later blocks see more positions; they are handed out first so that the short ones
      // even out the threads at the end of the loop.
      const std::int64_t block = blocks - 1 - item / kvHeadCount;
      const int kvHead = static_cast<int>(item % kvHeadCount);
      const std::int64_t t0 = block * blockTokens;
      const std::int64_t t1 = std::min(job.n, t0 + blockTokens);
      const std::int64_t rows = (t1 - t0) * job.headsPerKvHead;
      // Row r is token t0 + r / group, query head kvHead * group + r % group; the rows of one
      // token are adjacent in `queries`, so each token's group is one copy. The scale is
      // folded in here rather than into every score.
      for (std::int64_t t = t0; t < t1; ++t) {
        const float* from =
            queries.data() + t * static_cast<std::int64_t>(job.queryDim) +
            static_cast<std::int64_t>(kvHead) * job.headsPerKvHead * static_cast<std::int64_t>(job.headDim);
        float* to = q.data() + (t - t0) * job.headsPerKvHead * static_cast<std::int64_t>(job.headDim);
        const std::size_t count = job.headsPerKvHead * job.headDim;
        scale(std::span(from, count), job.scale, std::span(to, count));
      }
      std::fill_n(acc.begin(), rows * static_cast<std::int64_t>(job.headDim), 0.0f);
      std::fill_n(rowMax.begin(), rows, -std::numeric_limits<float>::infinity());
      std::fill_n(rowSum.begin(), rows, 0.0f);
      const int keyBegin = firstVisible(job.firstPosition + static_cast<int>(t0), job.window);
      const int keyEnd = job.firstPosition + static_cast<int>(t1);  // one past the block's last position
      for (int s0 = keyBegin; s0 < keyEnd; s0 += static_cast<int>(tilePositions)) {
        const int s1 = std::min<int>(keyEnd, s0 + static_cast<int>(tilePositions));
        const int cols = s1 - s0;
        const std::size_t from = static_cast<std::size_t>(s0) * job.headDim;
        const std::size_t count = static_cast<std::size_t>(cols) * job.headDim;
        fromHalves(cache.values(layer, kvHead).subspan(from, count), std::span(values).first(count));
        if (table.blockProduct) {
          // Keys as (headDim, cols), so that scores = q keys^T is a product of row-major blocks.
          table.halvesToFloatsTransposed(cache.keys(layer, kvHead).data() + from, cols, d, keys.data());
          table.blockProduct(q.data(), d, keys.data(), cols, scores.data(), cols, rows, cols, d, false);
        } else {
          fromHalves(cache.keys(layer, kvHead).subspan(from, count), std::span(keys).first(count));
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows), cols, d, 1.0f,
                      q.data(), d, keys.data(), d, 0.0f, scores.data(), cols);
        }
        for (std::int64_t r = 0; r < rows; ++r) {
          float* row = scores.data() + r * cols;
          const int position = job.firstPosition + static_cast<int>(t0 + r / job.headsPerKvHead);
          const int first = std::max(firstVisible(position, job.window), s0) - s0;
          const int last = std::min(position, s1 - 1) - s0;  // inclusive
          if (first > last) {                                // nothing of this tile is visible to the row
            std::fill_n(row, cols, 0.0f);
            continue;
          }
          std::fill(row, row + first, 0.0f);
          std::fill(row + last + 1, row + cols, 0.0f);
          const float tileMax = maximum(std::span<const float>(row + first, last - first + 1));
          const float newMax = std::max(rowMax[r], tileMax);
          const float sum = expShiftedAndSum(std::span(row + first, last - first + 1), newMax);
          const float rescale = std::exp(rowMax[r] - newMax);  // 0 on the first visible tile
          rowSum[r] = rowSum[r] * rescale + sum;
          rowMax[r] = newMax;
          if (rescale != 1.0f) {
            const std::span<float> accumulated(acc.data() + r * d, job.headDim);
            scale(accumulated, rescale, accumulated);
          }
        }
        if (table.blockProduct)
          table.blockProduct(scores.data(), cols, values.data(), d, acc.data(), d, rows, d, cols, true);
        else
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(rows), d, cols, 1.0f,
                      scores.data(), cols, values.data(), d, 1.0f, acc.data(), d);
      }
      for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t t = t0 + r / job.headsPerKvHead;
        const std::int64_t head =
            static_cast<std::int64_t>(kvHead) * job.headsPerKvHead + r % job.headsPerKvHead;
        const float inverse = 1.0f / rowSum[r];  // every row sees at least its own position
        float* o = out.data() + t * static_cast<std::int64_t>(job.queryDim) + head * d;
        scale(std::span(acc.data() + r * d, job.headDim), inverse, std::span(o, job.headDim));
      }
    }
  });
}

Job jobOf(const ModelConfig& config, std::int64_t n, int firstPosition, std::optional<int> window) {
  return {n,
          firstPosition,
          window,
          static_cast<std::size_t>(config.headDim),
          static_cast<std::size_t>(config.queryDim()),
          config.headCount / config.kvHeadCount,
          1.0f / std::sqrt(static_cast<float>(config.headDim))};
}

}  // namespace

void attend(const ModelConfig& config, const KVCache& cache, int layer, std::span<const float> queries,
            std::int64_t n, int firstPosition, std::optional<int> window, std::span<float> out,
            ThreadPool& pool, const AttentionTiling& tiling) {
  assert(queries.size() == static_cast<std::size_t>(n * config.queryDim()) && out.size() == queries.size());
  assert(firstPosition + n <= cache.capacity());
  const Job job = jobOf(config, n, firstPosition, window);
  if (n == 1 && tiling.groupedDecode)
    attendOneToken(cache, layer, queries, job, out, pool, tiling);
  else if (n < tiling.minBlockedTokens)
    attendByRows(cache, layer, queries, job, out, pool);
  else
    attendByBlocks(cache, layer, queries, job, out, pool, tiling);
}

void attendGroup(const ModelConfig& config, const KVCache& cache, int layer, std::span<const float> queries,
                 int position, std::optional<int> window, int kvHead, std::span<float> out) {
  assert(queries.size() == static_cast<std::size_t>(config.queryDim()) && out.size() == queries.size());
  assert(kvHead >= 0 && kvHead < config.kvHeadCount && position < cache.capacity());
  const Job job = jobOf(config, 1, position, window);
  const int first = firstVisible(position, window);
  attendRange(cache, layer, queries, job, kvHead, first, position - first + 1, nullptr, out);
}

}  // namespace mindloom::platform::inference
