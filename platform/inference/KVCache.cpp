#include "platform/inference/KVCache.h"

#include <fmt/format.h>

#include <cassert>

#include "platform/inference/InferenceError.h"
#include "platform/inference/Kernels.h"

namespace mindloom::platform::inference {
namespace {

std::uint16_t* halvesOf(const LargeAllocation& block) { return static_cast<std::uint16_t*>(block.data()); }

}  // namespace

KVCache::KVCache(const ModelConfig& config, int capacity)
    : m_capacity(capacity), m_kvHeadCount(config.kvHeadCount), m_headDim(config.headDim) {
  if (capacity < 1)
    throw InferenceError(fmt::format("a KV cache needs room for at least one position, not {}", capacity));
  const std::int64_t bytes =
      std::int64_t{2} * config.layerCount * capacity * config.kvDim() * std::int64_t{sizeof(std::uint16_t)};
  if (bytes > kMaxBytes)
    throw InferenceError(fmt::format("a KV cache for {} positions needs {} bytes, more than the limit of {}",
                                     capacity, bytes, kMaxBytes));
  m_keys = LargeAllocation(static_cast<std::size_t>(bytes / 2));
  m_values = LargeAllocation(static_cast<std::size_t>(bytes / 2));
}

void KVCache::setLength(int length) {
  assert(length >= 0 && length <= m_capacity && "the forward pass checks room before it appends");
  m_length = length;
}

std::size_t KVCache::offset(int layer, int kvHead) const {
  assert(kvHead >= 0 && kvHead < m_kvHeadCount);
  return (static_cast<std::size_t>(layer) * m_kvHeadCount + kvHead) * m_capacity * m_headDim;
}

void KVCache::store(int layer, int position, std::span<const float> keys, std::span<const float> values) {
  const auto headDim = static_cast<std::size_t>(m_headDim);
  assert(keys.size() == m_kvHeadCount * headDim && values.size() == keys.size());
  for (int head = 0; head < m_kvHeadCount; ++head) {
    storeKey(layer, head, position, keys.subspan(head * headDim, headDim));
    storeValue(layer, head, position, values.subspan(head * headDim, headDim));
  }
}

void KVCache::storeKey(int layer, int kvHead, int position, std::span<const float> key) {
  assert(position >= 0 && position < m_capacity && key.size() == static_cast<std::size_t>(m_headDim));
  toHalves(key, std::span(halvesOf(m_keys) + offset(layer, kvHead) + position * key.size(), key.size()));
}

void KVCache::storeValue(int layer, int kvHead, int position, std::span<const float> value) {
  assert(position >= 0 && position < m_capacity && value.size() == static_cast<std::size_t>(m_headDim));
  toHalves(value,
           std::span(halvesOf(m_values) + offset(layer, kvHead) + position * value.size(), value.size()));
}

std::span<const std::uint16_t> KVCache::keys(int layer, int kvHead) const {
  return {halvesOf(m_keys) + offset(layer, kvHead), static_cast<std::size_t>(m_capacity) * m_headDim};
}

std::span<const std::uint16_t> KVCache::values(int layer, int kvHead) const {
  return {halvesOf(m_values) + offset(layer, kvHead), static_cast<std::size_t>(m_capacity) * m_headDim};
}

}  // namespace mindloom::platform::inference
