#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/LLMChatMessage.h"
#include "runtime/ModelCatalog.h"

namespace spdlog {
class logger;
}

namespace mindloom {

class DeviceDetector;
class MLXInferenceEngine;
class MLXLLMLoader;
class ModelManager;

// One answer being generated, seen from the main thread: its pieces in order, then finished()
// or failed(). It deletes itself after the last signal. A consumer that wants no more of the
// answer calls cancel(); one that just disconnects leaves the generation running to its end.
class LLMChatStream : public QObject {
  Q_OBJECT

 public:
  explicit LLMChatStream(QObject* parent = nullptr) : QObject(parent) {}

  // Stops the generation within one decoding step and frees the model for the next answer.
  // No chunkReceived() follows the call; the stream then ends as usual, with finished() (or
  // failed() for an error that came before the stop took effect). Does nothing once ended.
  void cancel();

  // The error that ended the stream; null unless failed() was emitted.
  std::exception_ptr error() const { return m_error; }
  // Its description (what()).
  QString errorDescription() const;

 signals:
  void chunkReceived(const QString& chunk);
  void finished();
  void failed();

 private:
  friend class LocalLLMStrategy;
  void deliverChunk(const QString& chunk);
  void deliverEnd(std::exception_ptr error);

  std::exception_ptr m_error;
  bool m_ended = false;
  bool m_cancelled = false;
  // Its token goes with the generation, which may outlive the stream.
  std::stop_source m_stop;
};

// The one way the rest of the application talks to the local language model: a conversation
// plus an optional block of retrieved knowledge becomes a system message and the chat-model
// loader's stream, at most 1024 new tokens, temperature 0.6, top-p 0.95, no tools.
//
// Main thread only. The generation runs on the loader's worker thread; pieces come back to
// the main thread in order through queued calls.
class LocalLLMStrategy : public QObject {
  Q_OBJECT

 public:
  // The system message when there is no context.
  static constexpr const char* kPlainSystemPrompt = "You are an intelligent assistant.";
  // The question-answering prompt; the context follows it directly.
  static const std::string& knowledgeBaseSystemPrompt();

  // `loader` must outlive the strategy; the other three are held, not used, and may be null.
  explicit LocalLLMStrategy(MLXLLMLoader& loader, DeviceDetector* deviceDetector = nullptr,
                            ModelManager* modelManager = nullptr,
                            MLXInferenceEngine* inferenceEngine = nullptr, QObject* parent = nullptr);

  // The answer's pieces. Returns at once and never fails itself: every failure of loading or
  // generation arrives as failed() with the loader's error (MLXError modelNotConfigured when
  // no model identifier was set). The stream is a child of the strategy and deletes itself
  // after its last signal; LLMChatStream::cancel() stops the generation.
  LLMChatStream* chatStream(const std::vector<LLMChatMessage>& messages, const QString& context);

  // The whole answer: the pieces of chatStream joined, nothing trimmed. The future fails with
  // the stream's error; pieces received before it are dropped.
  QFuture<QString> chat(const std::vector<LLMChatMessage>& messages, const QString& context);

  bool isInitialized() const { return m_isInitialized; }
  const std::optional<LLMModel>& currentModel() const { return m_currentModel; }
  std::exception_ptr initializationError() const { return m_initializationError; }

 private:
  MLXLLMLoader& m_loader;
  DeviceDetector* const m_deviceDetector;
  ModelManager* const m_modelManager;
  MLXInferenceEngine* const m_inferenceEngine;
  const std::shared_ptr<spdlog::logger> m_logger;
  // Never changed after creation: nothing in the application initialises the strategy.
  bool m_isInitialized = false;
  std::optional<LLMModel> m_currentModel;
  std::exception_ptr m_initializationError;
};

}  // namespace mindloom
