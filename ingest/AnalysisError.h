#pragma once

#include <exception>
#include <string>
#include <utility>

namespace mindloom {

// The analysis's error; what() is the designed description. A run raises CancelledByUser, and
// StorageFailed when a file's text or graph content could not be written to the knowledge
// base (a full disk, a read-only folder): the run ends there, since every later file would
// meet the same store, and the file counts as neither done nor failed, so the task can go on
// from it once the store can be written again. Its what() is the description it was made with.
// The other two kinds exist for callers.
class AnalysisError : public std::exception {
 public:
  enum class Kind { LocalLLMNotAvailable, EmbeddingNotAvailable, CancelledByUser, StorageFailed };

  static AnalysisError localLLMNotAvailable() { return AnalysisError(Kind::LocalLLMNotAvailable); }
  static AnalysisError embeddingNotAvailable() { return AnalysisError(Kind::EmbeddingNotAvailable); }
  static AnalysisError cancelledByUser() { return AnalysisError(Kind::CancelledByUser); }
  static AnalysisError storageFailed(std::string description) {
    AnalysisError error(Kind::StorageFailed);
    error.m_description = std::move(description);
    return error;
  }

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
      case Kind::StorageFailed:
        return m_description.c_str();
    }
    return "Import cancelled by user";
  }

 private:
  Kind m_kind;
  std::string m_description;  // StorageFailed only
};

}  // namespace mindloom
