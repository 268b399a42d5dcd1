/*
 * Tests the thin MLX-backed shells, mostly before any model is loaded. Without a model, the
 * embedding loader refuses every embed call but still records and logs the model identifier it is
 * given. With an EmbeddingModel held, it passes the texts through encodeBatch and returns one row
 * per text, in input order. The text engine and the OCR engine are checked only for their idle
 * state: zero progress, no current model and no running work. The OCR engine is also checked for
 * referring to the very vision loader it was constructed with.
 */
#include <gmock/gmock.h>

#include "platform/embeddings/EmbeddingModel.h"
#include "runtime/engines/MLXEmbeddingLoader.h"
#include "runtime/engines/MLXInferenceEngine.h"
#include "runtime/engines/MLXOCRInferenceEngine.h"
#include "runtime/languagemodel/MLXError.h"
#include "tests/fixtures/LogCapture.h"

namespace mindloom {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// Embeds text i as {length, i}: two values a row, easy to tell apart.
class TwoWideModel : public platform::embeddings::EmbeddingModel {
 public:
  // Fixed at 2 so embeddingDimension() can be checked against the width of the rows that
  // encodeBatch builds.
  std::int64_t dimension() const override { return 2; }
  platform::embeddings::EmbeddingTensor encode(std::string_view text,
                                               const platform::embeddings::EncodeOptions&) const override {
    return {.shape = {2}, .values = {static_cast<float>(text.size()), 0}};
  }
  platform::embeddings::EmbeddingTensor encodeBatch(
      std::span<const std::string> texts, const platform::embeddings::EncodeOptions&) const override {
    // The shape is {count, 2} and the values are filled row by row, so row i is {length of text i,
    // i}. For example, "abc" at index 0 gives {3, 0}.
    platform::embeddings::EmbeddingTensor result{.shape = {static_cast<std::int64_t>(texts.size()), 2},
                                                 .values = {}};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      result.values.push_back(static_cast<float>(texts[i].size()));
      result.values.push_back(static_cast<float>(i));
    }
    return result;
  }
};

TEST(MLXEmbeddingLoaderTest, FailsWithoutAModelEvenForNoTexts) {
  testing::LogCapture log;
  MLXEmbeddingLoader loader;
  EXPECT_FALSE(loader.isLoaded());
  EXPECT_FALSE(loader.isLoading());
  EXPECT_THAT([&] { loader.embed({"a"}); }, ThrowsMessage<MLXError>("Model not loaded"));
  // An empty batch still fails here, so the loaded-model check runs before any shortcut for having
  // no texts.
  EXPECT_THAT([&] { loader.embed({}); }, ThrowsMessage<MLXError>("Model not loaded"));
  EXPECT_EQ(loader.embeddingDimension(), std::nullopt);
  loader.setCurrentModelId("mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ");
  EXPECT_EQ(loader.currentModelId(), "mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ");
  EXPECT_THAT(log.messages("ziz.mindloom.embedding.loader/loader", spdlog::level::info),
              Contains("Set Embedding currentModelId: mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ"));
}

TEST(MLXEmbeddingLoaderTest, EmbedsInInputOrderWithAModelHeld) {
  MLXEmbeddingLoader loader(std::make_shared<TwoWideModel>());
  // With a model held, an empty batch yields no rows rather than an error.
  EXPECT_THAT(loader.embed({}), IsEmpty());
  // The lengths 3, 1, 5 and the indexes 0, 1, 2 show that each row stays paired with its own text
  // and keeps its input position.
  EXPECT_THAT(loader.embed({"abc", "a", "abcde"}),
              ElementsAre(ElementsAre(3.0f, 0.0f), ElementsAre(1.0f, 1.0f), ElementsAre(5.0f, 2.0f)));
  EXPECT_EQ(loader.embeddingDimension(), 2);
}

TEST(MLXInferenceEngineTest, ReportsNothingLoadedOrRunning) {
  const MLXInferenceEngine engine;
  EXPECT_FALSE(engine.isModelLoaded());
  EXPECT_EQ(engine.currentModel(), std::nullopt);
  EXPECT_FALSE(engine.isInferring());
  EXPECT_EQ(engine.loadingProgress(), 0.0);
  const MLXPerformanceMetrics& metrics = engine.lastPerformanceMetrics();
  EXPECT_EQ(
      metrics.inferenceTimeMs + metrics.tokensPerSecond + metrics.memoryUsageMB + metrics.gpuUtilization,
      0.0);
  EXPECT_EQ(engine.performanceMonitor().startTime(), std::nullopt);
  EXPECT_EQ(engine.performanceMonitor().tokenCount(), 0);
}

TEST(MLXOCRInferenceEngineTest, HoldsItsVisionLoaderAndStaysIdle) {
  MLXVLMLoader loader;
  const MLXOCRInferenceEngine engine(loader);
  // Comparing addresses shows that the engine refers to the caller's loader rather than to a copy
  // of it.
  EXPECT_EQ(&engine.modelLoader(), &loader);
  EXPECT_FALSE(engine.isModelLoaded());
  EXPECT_EQ(engine.currentModel(), std::nullopt);
  EXPECT_FALSE(engine.isInferring());
  EXPECT_EQ(engine.loadingProgress(), 0.0);
  EXPECT_EQ(engine.activeTasksCount(), 0);
  // The engine's construction left the shared loader untouched: no container, no id, not loading.
  EXPECT_EQ(loader.modelContainer(), nullptr);
  EXPECT_FALSE(loader.isLoaded());
  EXPECT_FALSE(loader.isLoading());
  EXPECT_EQ(loader.currentModelId(), std::nullopt);
}

}  // namespace
}  // namespace mindloom
