#pragma once

#include <QObject>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/models/ModelCatalog.h"

namespace spdlog {
class logger;
}

namespace mindloom {

namespace platform::llm {
class LanguageModel;
}

// Kept by the design, does nothing: the loader that would hold a vision-language model for
// text recognition. Nothing loads one:
// text recognition runs on Tesseract. Thread-safe (an actor with nothing to do).
class MLXVLMLoader {
 public:
  MLXVLMLoader();
  MLXVLMLoader(const MLXVLMLoader&) = delete;
  MLXVLMLoader& operator=(const MLXVLMLoader&) = delete;

  std::shared_ptr<platform::llm::LanguageModel> modelContainer() const;
  bool isLoaded() const;
  std::optional<std::string> currentModelId() const;
  bool isLoading() const;

 private:
  const std::shared_ptr<spdlog::logger> m_logger;
  mutable std::mutex m_mutex;
  // Guarded by m_mutex:
  std::shared_ptr<platform::llm::LanguageModel> m_modelContainer;
  bool m_isLoaded = false;
  std::optional<std::string> m_currentModelId;
  bool m_isLoading = false;
};

// Kept by the design, does nothing: the text-recognition engine the local-model settings page
// observes. It offers no operation:
// it reports no model loaded, no recognition running and progress 0 for the whole run.
// Main thread only.
class MLXOCRInferenceEngine : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
  Q_PROPERTY(bool isInferring READ isInferring NOTIFY isInferringChanged)
  Q_PROPERTY(double loadingProgress READ loadingProgress NOTIFY loadingProgressChanged)

 public:
  explicit MLXOCRInferenceEngine(MLXVLMLoader& modelLoader, QObject* parent = nullptr);
  ~MLXOCRInferenceEngine() override;

  bool isModelLoaded() const { return m_isModelLoaded; }
  const std::optional<OCRModel>& currentModel() const { return m_currentModel; }
  bool isInferring() const { return m_isInferring; }
  double loadingProgress() const { return m_loadingProgress; }
  int activeTasksCount() const { return m_activeTasksCount; }
  MLXVLMLoader& modelLoader() const { return m_modelLoader; }

 signals:
  void isModelLoadedChanged();
  void currentModelChanged();
  void isInferringChanged();
  void loadingProgressChanged();

 private:
  // Serialises model loads: one loads, one more may wait for it.
  struct LoadingGate {
    std::mutex mutex;
    bool isLoading = false;
    bool hasWaiter = false;
  };

  bool m_isModelLoaded = false;
  std::optional<OCRModel> m_currentModel;
  bool m_isInferring = false;
  double m_loadingProgress = 0.0;
  std::mutex m_taskLock;
  int m_activeTasksCount = 0;
  MLXVLMLoader& m_modelLoader;
  const std::shared_ptr<spdlog::logger> m_logger;
  LoadingGate m_loadingGate;
};

}  // namespace mindloom
