#pragma once

#include <exception>
#include <string>

namespace mindloom {

// The error of the model runtime; what() is the text the user interface shows in alerts.
// The chat screen treats ModelNotLoaded and ModelNotConfigured as a model that is not ready
// yet. Of the cases, the runtime itself raises ModelNotConfigured and ConcurrentLoadFailed
// (loading) and ModelNotLoaded (generation, embedding); the others exist for callers.
class MLXError : public std::exception {
 public:
  enum class Kind {
    ModelLoadFailed,
    InferenceError,
    ModelNotLoaded,
    ModelNotConfigured,
    TokenizationError,
    UnsupportedModel,
    MemoryError,
    ConcurrentLoadFailed,
  };

  static MLXError modelLoadFailed(const std::string& message) {
    return MLXError(Kind::ModelLoadFailed, "Model load failed: " + message);
  }
  static MLXError inferenceError(const std::string& message) {
    return MLXError(Kind::InferenceError, "Inference error: " + message);
  }
  static MLXError modelNotLoaded() { return MLXError(Kind::ModelNotLoaded, "Model not loaded"); }
  static MLXError modelNotConfigured() {
    return MLXError(Kind::ModelNotConfigured,
                    "Model not configured, please call setCurrentModelId to set model ID first");
  }
  static MLXError tokenizationError() { return MLXError(Kind::TokenizationError, "Tokenization error"); }
  static MLXError unsupportedModel() { return MLXError(Kind::UnsupportedModel, "Unsupported model format"); }
  static MLXError memoryError() { return MLXError(Kind::MemoryError, "Insufficient memory"); }
  static MLXError concurrentLoadFailed() {
    return MLXError(Kind::ConcurrentLoadFailed,
                    "Concurrent load failed, model is being loaded by another task");
  }

  Kind kind() const noexcept { return m_kind; }
  const char* what() const noexcept override { return m_description.c_str(); }

 private:
  MLXError(Kind kind, std::string description) : m_kind(kind), m_description(std::move(description)) {}

  Kind m_kind;
  std::string m_description;
};

}  // namespace mindloom
