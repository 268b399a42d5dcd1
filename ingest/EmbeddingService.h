#pragma once

#include <QFuture>
#include <QObject>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "model/KnowledgeBaseServices.h"

namespace spdlog {
class logger;
}

namespace mindloom {

class DeviceDetector;
class MLXEmbeddingLoader;
class ModelManager;

// Tells the knowledge-base registry how wide the embeddings of the embedding loader's model
// are, so a new knowledge base records it (768 when no model is loaded, which, as nothing
// loads one into that loader, is always). The vector stores do not use it: each takes its
// width from its own embedder.
//
// Main thread only. The measurement runs on the worker pool, on the loader's own lock.
class EmbeddingService : public QObject, public EmbeddingDimensionSource {
  Q_OBJECT

 public:
  // `embeddingLoader` must outlive the service; the other two are held, not used, and may be null.
  explicit EmbeddingService(MLXEmbeddingLoader& embeddingLoader, DeviceDetector* deviceDetector = nullptr,
                            ModelManager* modelManager = nullptr, QObject* parent = nullptr);

  // The width of the embedding the loaded model makes of a probe text, or none without a
  // loaded model. The future finishes on the main thread; it never fails. Logs nothing.
  QFuture<std::optional<std::int64_t>> currentEmbeddingDimension() override;

  bool isInitialized() const { return m_isInitialized; }
  std::exception_ptr initializationError() const { return m_initializationError; }

 private:
  DeviceDetector* const m_deviceDetector;
  ModelManager* const m_modelManager;
  MLXEmbeddingLoader& m_embeddingLoader;
  const std::shared_ptr<spdlog::logger> m_logger;
  // Never changed: nothing initialises the service beyond its creation.
  bool m_isInitialized = false;
  std::exception_ptr m_initializationError;
};

}  // namespace mindloom
