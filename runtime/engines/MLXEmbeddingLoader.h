#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace mindloom {

namespace platform::embeddings {
class EmbeddingModel;
}

// Kept by the design, does nothing: the loader of a text-embedding model on the model runtime.
// Nothing in the application loads a model into it (the vector store embeds with its own
// embedder), so the embedding service finds it empty and knowledge bases record their default
// width.
// An actor: thread-safe, its operations block and run one at a time.
class MLXEmbeddingLoader {
 public:
  // `modelContainer`: a loaded model to hold (tests); the application passes none.
  explicit MLXEmbeddingLoader(std::shared_ptr<platform::embeddings::EmbeddingModel> modelContainer = nullptr);
  MLXEmbeddingLoader(const MLXEmbeddingLoader&) = delete;
  MLXEmbeddingLoader& operator=(const MLXEmbeddingLoader&) = delete;

  // Logs "Set Embedding currentModelId: <id>".
  void setCurrentModelId(const std::string& modelId);

  // One vector per text, in input order. Throws MLXError modelNotLoaded without a model (also
  // for an empty list); with one, an empty list gives an empty list. The model's errors pass
  // unchanged.
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts);

  // The width of the embedding of the probe text "test"; none without a model or when the
  // model fails. Never throws.
  std::optional<std::int64_t> embeddingDimension();

  bool isLoaded() const;
  bool isLoading() const;
  std::optional<std::string> currentModelId() const;

 private:
  const std::shared_ptr<spdlog::logger> m_logger;
  mutable std::mutex m_mutex;
  // Guarded by m_mutex:
  std::shared_ptr<platform::embeddings::EmbeddingModel> m_modelContainer;
  bool m_isLoaded = false;
  std::optional<std::string> m_currentModelId;
  bool m_isLoading = false;
};

}  // namespace mindloom
