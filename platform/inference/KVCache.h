#pragma once

#include <cstdint>
#include <span>

#include "platform/base/LargeAllocation.h"
#include "platform/inference/ModelConfig.h"

namespace mindloom::platform::inference {

// The keys and values of the positions a decoder has seen, for one sequence, in IEEE half
// precision: attention reads the whole cache for every token it decodes, and at a few hundred
// positions those reads cost as much as a tenth of a small model's weights; halves take half
// the time and memory, for a rounding (2^-11 relative) well below what storing the weights in
// 4 or 8 bits costs. Values beyond the half range saturate at +-65504.
// Each key/value head keeps its positions together, (layer, kvHead, position, headDim), so
// that attention reads one head's keys as a contiguous matrix.
// Not thread-safe: one generation uses it at a time. Its heads may be stored in parallel
// (storeKey and storeValue of different heads or positions, or of a key and a value).
class KVCache {
 public:
  // Room for `capacity` positions. Throws InferenceError when capacity is below 1 or the cache
  // would exceed kMaxBytes.
  KVCache(const ModelConfig& config, int capacity);

  // Caps one cache: 8 GB holds Llama 3.1 8B's keys and values for 64k positions.
  static constexpr std::int64_t kMaxBytes = std::int64_t{8} << 30;

  int capacity() const { return m_capacity; }
  int length() const { return m_length; }  // positions filled, starting at 0
  void setLength(int length);              // after a forward pass appended; within capacity
  void clear() { m_length = 0; }

  // Writes the keys and values of every head at `position` of `layer`, each given as
  // kvHeads * headDim floats (head after head, as the projections produce them).
  void store(int layer, int position, std::span<const float> keys, std::span<const float> values);
  // One head's key or value at `position` of `layer`: headDim floats.
  void storeKey(int layer, int kvHead, int position, std::span<const float> key);
  void storeValue(int layer, int kvHead, int position, std::span<const float> value);

  // One head's keys or values of `layer` for all `capacity` positions as F16 bits:
  // (capacity, headDim) row-major; the rows from length() on hold no set values (or an earlier
  // sequence's).
  std::span<const std::uint16_t> keys(int layer, int kvHead) const;
  std::span<const std::uint16_t> values(int layer, int kvHead) const;

 private:
  std::size_t offset(int layer, int kvHead) const;

  const int m_capacity;
  const int m_kvHeadCount;
  const int m_headDim;
  int m_length = 0;
  // (layer, kvHead, capacity, headDim) each. Not zeroed: a cache for a long context is hundreds
  // of megabytes, which the constructor, on the thread that starts a generation, would write
  // alone before the first token; the pool's threads that store the heads touch their pages
  // first instead, and no row is read before it is stored. Huge pages where the system has them.
  LargeAllocation m_keys;
  LargeAllocation m_values;
};

}  // namespace mindloom::platform::inference
