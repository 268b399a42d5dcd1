#pragma once

#include <exception>

namespace mindloom {

// The analysis's error; what() is the designed description. A run raises only
// CancelledByUser; the other two kinds exist for callers.
class AnalysisError : public std::exception {
 public:
  enum class Kind { LocalLLMNotAvailable, EmbeddingNotAvailable, CancelledByUser };

  static AnalysisError localLLMNotAvailable() { return AnalysisError(Kind::LocalLLMNotAvailable); }
  static AnalysisError embeddingNotAvailable() { return AnalysisError(Kind::EmbeddingNotAvailable); }
  static AnalysisError cancelledByUser() { return AnalysisError(Kind::CancelledByUser); }

  explicit AnalysisError(Kind kind) : m_kind(kind) {}

  Kind kind() const noexcept { return m_kind; }
  const char* what() const noexcept override {
    switch (m_kind) {
      case Kind::LocalLLMNotAvailable:
        return "Local LLM not available, please download model first";
      case Kind::EmbeddingNotAvailable:
        return "Embedding model not available, please download model first";
      case Kind::CancelledByUser:
        return "Import cancelled by user";
    }
    return "Import cancelled by user";
  }

 private:
  Kind m_kind;
};

}  // namespace mindloom
