/*
 * Measures how wide the embeddings of the loader's model are on the worker pool, and hands the
 * width back as a future that finishes on the main thread. The constructor only stores its
 * collaborators and a logger.
 */
#include "ingest/EmbeddingService.h"

#include <QtConcurrent/QtConcurrentRun>

#include "platform/async/MainThreadResult.h"
#include "platform/base/Logging.h"
#include "runtime/device/DeviceDetector.h"
#include "runtime/engines/MLXEmbeddingLoader.h"
#include "runtime/models/ModelManager.h"

namespace mindloom {

EmbeddingService::EmbeddingService(MLXEmbeddingLoader& embeddingLoader, DeviceDetector* deviceDetector,
                                   ModelManager* modelManager, QObject* parent)
    : QObject(parent),
      m_deviceDetector(deviceDetector),
      m_modelManager(modelManager),
      m_embeddingLoader(embeddingLoader),
      m_logger(platform::makeLogger("ziz.mindloom.embedding", "service")) {}

// The loader is captured by reference, so it must outlive the pending work. The final lambda
// passes the value through unchanged; it only moves completion onto the main thread.
QFuture<std::optional<std::int64_t>> EmbeddingService::currentEmbeddingDimension() {
  // The probe runs the model, which must not hold up the main thread.
  return platform::async::onMainThread(
      QtConcurrent::run([&loader = m_embeddingLoader] { return loader.embeddingDimension(); }), this,
      [](std::optional<std::int64_t> dimension) { return dimension; });
}

}  // namespace mindloom
