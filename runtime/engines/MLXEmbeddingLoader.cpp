/*
 * Serves text embeddings from an embedding model held by shared pointer, with one mutex around
 * every member so that encoding, the dimension probe and the state getters never run at the same
 * time. A loader given a model counts as loaded from the start; given none, embed throws and
 * embeddingDimension gives none. embed cuts the model's flat output into one vector per text, and
 * embeddingDimension learns the width by encoding a single probe text.
 */
#include "runtime/engines/MLXEmbeddingLoader.h"

#include <spdlog/logger.h>

#include "platform/base/Logging.h"
#include "platform/embeddings/EmbeddingModel.h"
#include "runtime/languagemodel/MLXError.h"

namespace mindloom {

MLXEmbeddingLoader::MLXEmbeddingLoader(std::shared_ptr<platform::embeddings::EmbeddingModel> modelContainer)
    : m_logger(platform::makeLogger("ziz.mindloom.embedding.loader", "loader")),
      m_modelContainer(std::move(modelContainer)),
      m_isLoaded(m_modelContainer != nullptr) {}

void MLXEmbeddingLoader::setCurrentModelId(const std::string& modelId) {
  std::lock_guard lock(m_mutex);
  m_currentModelId = modelId;
  m_logger->info("Set Embedding currentModelId: {}", modelId);
}

std::vector<std::vector<float>> MLXEmbeddingLoader::embed(const std::vector<std::string>& texts) {
  std::lock_guard lock(m_mutex);
  // The loaded check comes first, so even an empty batch throws on a loader without a model.
  if (!m_modelContainer || !m_isLoaded) throw MLXError::modelNotLoaded();
  if (texts.empty()) return {};
  const platform::embeddings::EmbeddingTensor result = m_modelContainer->encodeBatch(texts, {});
  // Width is the product of all axes after the first: shape [3, 384] gives 384, and a shape of one
  // axis or none gives 1.
  std::size_t width = 1;
  for (std::size_t axis = 1; axis < result.shape.size(); ++axis)
    width *= static_cast<std::size_t>(result.shape[axis]);
  std::vector<std::vector<float>> rows;
  // Stops at the number of texts or when the values run out, so a short output yields fewer rows
  // than texts rather than reading past the end.
  for (std::size_t row = 0; row < texts.size() && (row + 1) * width <= result.values.size(); ++row)
    rows.emplace_back(result.values.begin() + static_cast<std::ptrdiff_t>(row * width),
                      result.values.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
  return rows;
}

std::optional<std::int64_t> MLXEmbeddingLoader::embeddingDimension() {
  std::lock_guard lock(m_mutex);
  if (!m_modelContainer || !m_isLoaded) return std::nullopt;
  // Encoding errors are logged and turned into none here, while embed lets them reach its caller.
  try {
    const std::vector<std::string> probe{"test"};
    const platform::embeddings::EmbeddingTensor result = m_modelContainer->encodeBatch(probe, {});
    if (result.shape.empty()) return std::nullopt;
    // Shape [1, 384] gives 384; any other rank gives its last axis.
    return result.shape.size() == 2 ? result.shape[1] : result.shape.back();
  } catch (const std::exception& error) {
    m_logger->error("Embedding dimension probe failed: {}", error.what());
    return std::nullopt;
  }
}

bool MLXEmbeddingLoader::isLoaded() const {
  std::lock_guard lock(m_mutex);
  return m_isLoaded;
}

bool MLXEmbeddingLoader::isLoading() const {
  std::lock_guard lock(m_mutex);
  return m_isLoading;
}

std::optional<std::string> MLXEmbeddingLoader::currentModelId() const {
  std::lock_guard lock(m_mutex);
  return m_currentModelId;
}

}  // namespace mindloom
