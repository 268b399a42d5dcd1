#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/inference/KVCache.h"
#include "platform/inference/ModelConfig.h"
#include "platform/inference/ThreadPool.h"

namespace mindloom::platform::inference {

// Block sizes of prompt-fill attention. Each work item holds queryTokens x (heads per key/value
// head) query rows against keyPositions cached positions at a time, so its scratch stays near
// a megabyte however long the context. Tests shrink them to cross block edges with tiny prompts.
struct AttentionTiling {
  int queryTokens = 64;
  int keyPositions = 512;
  // Fewer tokens than this go row by row (a single token: see groupedDecode); the benchmark
  // raises it to time that path on a whole prompt.
  std::int64_t minBlockedTokens = 2;
  // Decoding splits a context into ranges of at least this many positions, one work item per
  // key/value head and range, whose partial softmaxes are then merged.
  int decodeRangePositions = 32;
  // False sends a single token row by row too, as the benchmark's baseline.
  bool groupedDecode = true;
  // Up to this many visible positions (divided by the pool's threads per key/value head, rounded
  // up), a single token's attention runs inside the loop of its query, key and value products,
  // each key/value head's on the thread that finished its rows (attendGroup); past it, in a loop
  // of its own that splits the context over the threads.
  int fusedDecodePositions = 512;
};

// Causal grouped-query attention of one layer: for the n tokens at positions firstPosition ..
// firstPosition + n - 1, whose keys and values `cache` already holds, out = softmax(q k^T /
// sqrt(headDim)) v per query head over the positions it sees: all up to its own, or with a
// `window`, only the last `window` of them. `queries` and `out` are (n, heads * headDim).
// A single token goes through dot products over the cache, a work item per key/value head
// (and range of positions, when the context is long); more go through products of blocks of
// queries and keys (the kernels' own with AVX-512, else OpenBLAS sgemm), parallel over the
// pool, with a running softmax over the key blocks.
void attend(const ModelConfig& config, const KVCache& cache, int layer, std::span<const float> queries,
            std::int64_t n, int firstPosition, std::optional<int> window, std::span<float> out,
            ThreadPool& pool, const AttentionTiling& tiling = {});

// attend for a single token at `position` and the query heads of key/value head `kvHead` alone,
// on the calling thread: their rows of `out` (heads * headDim floats, as `queries`). A decoding
// step calls it as soon as a head's key, value and queries are computed, rather than after all
// heads, so that no thread waits for the others between the projections and the attention.
void attendGroup(const ModelConfig& config, const KVCache& cache, int layer, std::span<const float> queries,
                 int position, std::optional<int> window, int kvHead, std::span<float> out);

}  // namespace mindloom::platform::inference
