#pragma once

#include <exception>
#include <string>
#include <utility>

namespace mindloom {

// Why the file-ingestion service could not turn a file into text, in the few plain words the
// user reads beside the failed file ("permission denied", "password-protected PDF", "no text
// found"): the reader that knew what was wrong with the file says it as the cause; without one,
// what() says what the kind means. The import logs it per file and goes on.
//
//   FileReadFailed       the file cannot be read, or its bytes are not text in any encoding
//   UnsupportedFileType  a document reader met a file of no kind it reads
//   ExtractionFailed     a document of a kind it reads is damaged, or larger than it reads, or
//                        a file reads without error and holds no text
class IngestionError : public std::exception {
 public:
  enum class Kind { FileReadFailed, UnsupportedFileType, ExtractionFailed };

  static IngestionError fileReadFailed(std::string cause = {}) {
    return IngestionError(Kind::FileReadFailed, std::move(cause));
  }
  static IngestionError unsupportedFileType(std::string cause = {}) {
    return IngestionError(Kind::UnsupportedFileType, std::move(cause));
  }
  static IngestionError extractionFailed(std::string cause = {}) {
    return IngestionError(Kind::ExtractionFailed, std::move(cause));
  }

  explicit IngestionError(Kind kind, std::string cause = {}) : m_kind(kind), m_cause(std::move(cause)) {}

  Kind kind() const noexcept { return m_kind; }
  const std::string& cause() const noexcept { return m_cause; }

  const char* what() const noexcept override {
    if (!m_cause.empty()) return m_cause.c_str();
    switch (m_kind) {
      case Kind::FileReadFailed:
        return "the file could not be read";
      case Kind::UnsupportedFileType:
        return "unsupported document type";
      case Kind::ExtractionFailed:
        break;
    }
    return "damaged or incomplete document";
  }

  friend bool operator==(const IngestionError& a, const IngestionError& b) { return a.m_kind == b.m_kind; }

 private:
  Kind m_kind;
  std::string m_cause;
};

}  // namespace mindloom
