#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/models/ModelCatalog.h"

namespace spdlog {
class logger;
}

namespace mindloom {

// One measurement of an inference run; fixed once made.
struct MLXPerformanceMetrics {
  double inferenceTimeMs = 0;  // milliseconds
  double tokensPerSecond = 0;
  double memoryUsageMB = 0;  // megabytes
  double gpuUtilization = 0;
};

// The start and token count of a run being measured. Main thread only.
class MLXPerformanceMonitor {
 public:
  const std::optional<std::chrono::system_clock::time_point>& startTime() const { return m_startTime; }
  std::int64_t tokenCount() const { return m_tokenCount; }

 private:
  std::optional<std::chrono::system_clock::time_point> m_startTime;
  std::int64_t m_tokenCount = 0;
};

// Kept by the design, does nothing: the status record of the local model that the strategy and
// the local-model settings page hold. Nothing in the application changes it: it reports no
// model loaded, no inference running, progress 0 and zero metrics for the life of the process.
// Main thread only.
class MLXInferenceEngine : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
  Q_PROPERTY(bool isInferring READ isInferring NOTIFY isInferringChanged)
  Q_PROPERTY(double loadingProgress READ loadingProgress NOTIFY loadingProgressChanged)

 public:
  explicit MLXInferenceEngine(QObject* parent = nullptr);
  ~MLXInferenceEngine() override;

  bool isModelLoaded() const { return m_isModelLoaded; }
  const std::optional<LLMModel>& currentModel() const { return m_currentModel; }
  bool isInferring() const { return m_isInferring; }
  const MLXPerformanceMetrics& lastPerformanceMetrics() const { return m_lastPerformanceMetrics; }
  double loadingProgress() const { return m_loadingProgress; }
  const MLXPerformanceMonitor& performanceMonitor() const { return m_performanceMonitor; }

 signals:
  void isModelLoadedChanged();
  void currentModelChanged();
  void isInferringChanged();
  void lastPerformanceMetricsChanged();
  void loadingProgressChanged();

 private:
  bool m_isModelLoaded = false;
  std::optional<LLMModel> m_currentModel;
  bool m_isInferring = false;
  MLXPerformanceMetrics m_lastPerformanceMetrics;
  double m_loadingProgress = 0.0;
  MLXPerformanceMonitor m_performanceMonitor;
  const std::shared_ptr<spdlog::logger> m_logger;
};

}  // namespace mindloom
