/*
 * Constructs the placeholder vision-language loader and the text-recognition engine. Each of the
 * loader's getters reads one field under its mutex and returns a copy. The engine stores only a
 * reference to the loader and a logger.
 */
#include "runtime/engines/MLXOCRInferenceEngine.h"

#include "platform/base/Logging.h"

namespace mindloom {

MLXVLMLoader::MLXVLMLoader() : m_logger(platform::makeLogger("ziz.mindloom.vlm.loader", "loader")) {}

std::shared_ptr<platform::llm::LanguageModel> MLXVLMLoader::modelContainer() const {
  std::lock_guard lock(m_mutex);
  return m_modelContainer;
}

bool MLXVLMLoader::isLoaded() const {
  std::lock_guard lock(m_mutex);
  return m_isLoaded;
}

std::optional<std::string> MLXVLMLoader::currentModelId() const {
  std::lock_guard lock(m_mutex);
  return m_currentModelId;
}

bool MLXVLMLoader::isLoading() const {
  std::lock_guard lock(m_mutex);
  return m_isLoading;
}

// The loader is held by reference, so it must outlive the engine.
MLXOCRInferenceEngine::MLXOCRInferenceEngine(MLXVLMLoader& modelLoader, QObject* parent)
    : QObject(parent),
      m_modelLoader(modelLoader),
      m_logger(platform::makeLogger("ziz.mindloom.ocr.inference", "engine")) {}

MLXOCRInferenceEngine::~MLXOCRInferenceEngine() = default;

}  // namespace mindloom
