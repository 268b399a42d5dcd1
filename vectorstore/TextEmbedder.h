#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/embeddings/EmbeddingModel.h"
#include "vectorstore/SemblantEmbedder.h"
#include "vectorstore/SemblantModelSource.h"

namespace semblant {

class SemblantModelFetcher;

// The store's embedder: loads a text-embedding model from a SemblantModelSource the first
// time it is needed, keeps it for its own life, and hands it texts.
//
// The model's kind comes from the source: a Model2Vec type, or a source text containing
// "minishlab", "potion", "model2vec" or "M2V" (case-sensitive), means Model2Vec; otherwise a
// source text containing "static-retrieval", "static-similarity" or "static-embed" means a
// static-embedding model, whatever the type says; anything else is a BERT-family model
// (config.json, model.safetensors, tokenizer.json, optionally 1_Pooling/config.json), whose
// texts are cut to 512 tokens.
// Model2Vec and BERT embeddings come back as the model computes them; static-embedding ones
// at unit length.
//
// Thread-safe: operations block. Loading runs under a lock of its own, so concurrent first
// calls share one fetch and one load; once a model is loaded, any number of calls encode at
// once, so a search's query is never queued behind an import's batch.
class TextEmbedder final : public SemblantEmbedder {
 public:
  // Loads a model of a kind from a folder; the text-embedding library's loader by default.
  using ModelLoader = std::function<std::unique_ptr<mindloom::platform::embeddings::EmbeddingModel>(
      mindloom::platform::embeddings::EmbeddingModelKind, const std::filesystem::path& folder)>;

  // Reads and downloads nothing. An id source needs `fetcher` to reach the model hub.
  explicit TextEmbedder(SemblantModelSource modelSource,
                        std::shared_ptr<SemblantModelFetcher> fetcher = nullptr, ModelLoader loader = {});
  TextEmbedder(const TextEmbedder&) = delete;
  TextEmbedder& operator=(const TextEmbedder&) = delete;
  ~TextEmbedder() override;

  // The model's embedding width, computed once and remembered.
  // Throws as loading does, or invalidInput "No model loaded to detect dimension".
  std::int64_t dimension() override;
  // One vector per text, in their order, from a single call into the model.
  // Throws as loading does, the model's error, invalidInput "Failed to load model: <source>",
  // or invalidInput "Expected shape [N, D], got [<shape>]" for a result that is not a matrix.
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override;
  // Looks at `stop` as the model works through a long text.
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, std::stop_token stop) override;
  // The model's single-text result, flat, whatever its shape. Throws as embed(texts).
  std::vector<float> embed(const std::string& text) override;
  // Loads the model unless one is loaded. Throws as loading does, or SemblantError stopped
  // once `stop` is requested (a download under way ends).
  void prepare(std::stop_token stop) override;

  // Loading throws: loadFailed "No model hub client to fetch <repository>" for an id source without a
  // fetcher; the fetcher's and the loader's own errors unchanged. A failed load keeps
  // nothing, so the next call tries again.

  const SemblantModelSource& modelSource() const { return m_modelSource; }

 private:
  // Loads the model unless one is loaded; called with m_loadMutex held. `stop` ends a model
  // download under way (the fetcher's error is thrown).
  void loadModelIfNeeded(const std::stop_token& stop);
  // loadedModel(), after loading the model unless one is loaded (options.stop ends its
  // download); takes m_loadMutex only while none is.
  std::vector<std::vector<float>> embedBatch(const std::vector<std::string>& texts,
                                             const std::stop_token& stop);
  const mindloom::platform::embeddings::EmbeddingModel* ensureModelLoaded(
      mindloom::platform::embeddings::EncodeOptions& options);
  // The loaded model and the encoding options its kind calls for; null when none is loaded.
  const mindloom::platform::embeddings::EmbeddingModel* loadedModel(
      mindloom::platform::embeddings::EncodeOptions& options) const;

  const SemblantModelSource m_modelSource;
  const std::shared_ptr<SemblantModelFetcher> m_fetcher;
  const ModelLoader m_loader;

  std::mutex m_loadMutex;
  // Written under m_loadMutex, and only while m_loaded is false; at most one model is set, and
  // once m_loaded is true (stored after the model) they never change again and are read
  // without the lock:
  std::unique_ptr<mindloom::platform::embeddings::EmbeddingModel> m_bertModel;
  std::unique_ptr<mindloom::platform::embeddings::EmbeddingModel> m_model2vecModel;
  std::unique_ptr<mindloom::platform::embeddings::EmbeddingModel> m_staticEmbeddingsModel;
  std::atomic<bool> m_loaded{false};
  // Guarded by m_loadMutex:
  std::optional<std::int64_t> m_cachedDimension;
};

}  // namespace semblant
