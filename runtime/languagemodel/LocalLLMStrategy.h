#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/languagemodel/LLMChatMessage.h"
#include "runtime/languagemodel/LanguageModelPort.h"
#include "runtime/models/ModelCatalog.h"

namespace spdlog {
class logger;
}

namespace mindloom {

class DeviceDetector;
class MLXInferenceEngine;
class ModelManager;

// How a conversation is asked: a conversation plus an optional block of retrieved knowledge
// becomes a system message and a request to the language model's port, at most 1024 new
// tokens, temperature 0.6, top-p 0.95, no tools. The chat's answers and the import's analysis
// ask through it; keyword extraction writes its own request to the port.
//
// Thread-safe: it holds nothing that changes after creation, so any thread may call it; chat()
// blocks and is called off the main thread. Pieces reach the caller on the generating thread;
// a screen takes them to the main thread.
class LocalLLMStrategy {
 public:
  // The system message when there is no context.
  static constexpr const char* kPlainSystemPrompt = "You are an intelligent assistant.";
  // The question-answering prompt; the context follows it directly.
  static const std::string& knowledgeBaseSystemPrompt();

  // `model` must outlive the strategy; the other three are held, not used, and may be null.
  explicit LocalLLMStrategy(LanguageModelPort& model, DeviceDetector* deviceDetector = nullptr,
                            ModelManager* modelManager = nullptr,
                            MLXInferenceEngine* inferenceEngine = nullptr);
  LocalLLMStrategy(const LocalLLMStrategy&) = delete;
  LocalLLMStrategy& operator=(const LocalLLMStrategy&) = delete;

  // The answer's pieces. Returns at once and never fails itself: the generation runs on the
  // model's own thread, which hands `handler` each piece in order and then exactly one
  // onFinished, with the model's error (MLXError modelNotConfigured when no model identifier
  // was set) or null. A stop request through `stop` ends a wait for the model's load at once
  // and a generation within one decoding step, and frees the model for the next answer; the
  // stream then finishes without an error.
  void chatStream(const std::vector<LLMChatMessage>& messages, std::string_view context,
                  LLMStreamHandler handler, std::stop_token stop = {});

  // The whole answer: the pieces of the same stream joined, nothing trimmed, generated on the
  // calling thread, which blocks (never the main thread). Throws the stream's error; pieces
  // received before it are dropped. A stop request through `stop` ends the generation within
  // one decoding step, or a wait for another caller's load at once, and returns what was
  // generated until then.
  std::string chat(const std::vector<LLMChatMessage>& messages, std::string_view context,
                   std::stop_token stop = {});

  // Kept by the design, does nothing: nothing initialises the strategy, so these stay false,
  // empty and null for the life of the process.
  bool isInitialized() const { return m_isInitialized; }
  const std::optional<LLMModel>& currentModel() const { return m_currentModel; }
  std::exception_ptr initializationError() const { return m_initializationError; }

 private:
  // The model's request: the system message, then the conversation.
  LLMRequest request(const std::vector<LLMChatMessage>& messages, std::string_view context) const;
  // The handler that logs each piece and the end, around `handler`.
  LLMStreamHandler logged(LLMStreamHandler handler) const;

  LanguageModelPort& m_model;
  // Kept by the design, does nothing: held from creation, never read.
  [[maybe_unused]] DeviceDetector* const m_deviceDetector;
  [[maybe_unused]] ModelManager* const m_modelManager;
  [[maybe_unused]] MLXInferenceEngine* const m_inferenceEngine;
  const std::shared_ptr<spdlog::logger> m_logger;
  bool m_isInitialized = false;
  std::optional<LLMModel> m_currentModel;
  std::exception_ptr m_initializationError;
};

}  // namespace mindloom
