#pragma once

#include <exception>
#include <string>
#include <utility>

namespace mindloom {

// Why the file-ingestion service could not turn a file into text. The kinds carry no text of
// their own: what() is the platform's generic description of an error without one,
// "The operation couldn’t be completed. (Mindloom.FileIngestionService.IngestionError error <n>.)",
// where <n> is the kind's position below. The import logs it per file and goes on.
// `cause()` says in a few words what was wrong with the file ("permission denied", "no text
// found"), for the line that tells the user why the file failed; it is empty when unknown.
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
    switch (m_kind) {
      case Kind::FileReadFailed:
        return "The operation couldn’t be completed. (Mindloom.FileIngestionService.IngestionError error 0.)";
      case Kind::UnsupportedFileType:
        return "The operation couldn’t be completed. (Mindloom.FileIngestionService.IngestionError error 1.)";
      case Kind::ExtractionFailed:
        return "The operation couldn’t be completed. (Mindloom.FileIngestionService.IngestionError error 2.)";
    }
    return "The operation couldn’t be completed. (Mindloom.FileIngestionService.IngestionError error 2.)";
  }

  friend bool operator==(const IngestionError& a, const IngestionError& b) { return a.m_kind == b.m_kind; }

 private:
  Kind m_kind;
  std::string m_cause;
};

}  // namespace mindloom
