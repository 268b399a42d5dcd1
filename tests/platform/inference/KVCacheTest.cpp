#include "platform/inference/KVCache.h"

#include <gmock/gmock.h>

#include <vector>

#include "platform/inference/Kernels.h"

namespace mindloom::platform::inference {
namespace {

// Caches below and above the size from which their arrays are rounded up to huge pages: every
// head of every layer keeps what was stored at its first and last positions, so no two heads,
// layers or arrays overlap and the last row lies within the allocation.
TEST(KVCacheTest, EveryHeadKeepsItsFirstAndLastPositions) {
  ModelConfig config = ModelConfig::parse(R"({
    "model_type": "llama", "hidden_size": 256, "intermediate_size": 512, "num_hidden_layers": 3,
    "num_attention_heads": 4, "num_key_value_heads": 2, "vocab_size": 32,
    "max_position_embeddings": 8192, "rms_norm_eps": 1e-05, "rope_theta": 10000.0})");
  for (const int capacity : {5, 3001}) {  // arrays of 8 KB and 2.3 MB
    SCOPED_TRACE(capacity);
    KVCache cache(config, capacity);
    // Distinct values per layer, head, position and array, exact in half precision.
    const auto value = [&](int layer, int head, int position, int array) {
      return static_cast<float>(((layer * 2 + head) * 2 + (position == 0 ? 0 : 1)) * 2 + array);
    };
    const std::size_t headDim = static_cast<std::size_t>(config.headDim);
    for (int layer = 0; layer < config.layerCount; ++layer)
      for (int head = 0; head < config.kvHeadCount; ++head)
        for (const int position : {0, capacity - 1}) {
          cache.storeKey(layer, head, position, std::vector<float>(headDim, value(layer, head, position, 0)));
          cache.storeValue(layer, head, position,
                           std::vector<float>(headDim, value(layer, head, position, 1)));
        }
    for (int layer = 0; layer < config.layerCount; ++layer)
      for (int head = 0; head < config.kvHeadCount; ++head)
        for (const int position : {0, capacity - 1}) {
          std::vector<float> keys(headDim), values(headDim);
          fromHalves(cache.keys(layer, head).subspan(position * headDim, headDim), keys);
          fromHalves(cache.values(layer, head).subspan(position * headDim, headDim), values);
          EXPECT_THAT(keys, ::testing::Each(value(layer, head, position, 0))) << layer << " " << head;
          EXPECT_THAT(values, ::testing::Each(value(layer, head, position, 1))) << layer << " " << head;
        }
  }
}

}  // namespace
}  // namespace mindloom::platform::inference
