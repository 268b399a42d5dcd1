#pragma once

#include <exception>

namespace mindloom {

// Why the file-ingestion service could not turn a file into text. The kinds carry no text of
// their own: what() is the platform's generic description of an error without one,
// "The operation couldn’t be completed. (Mindloom.FileIngestionService.IngestionError error <n>.)",
// where <n> is the kind's position below. The import logs it per file and goes on.
//
//   FileReadFailed       the file cannot be read, or its bytes are not text in any encoding
//   UnsupportedFileType  a document reader met a file of no kind it reads
//   ExtractionFailed     a document of a kind it reads is damaged, or larger than it reads
class IngestionError : public std::exception {
 public:
  enum class Kind { FileReadFailed, UnsupportedFileType, ExtractionFailed };

  static IngestionError fileReadFailed() { return IngestionError(Kind::FileReadFailed); }
  static IngestionError unsupportedFileType() { return IngestionError(Kind::UnsupportedFileType); }
  static IngestionError extractionFailed() { return IngestionError(Kind::ExtractionFailed); }

  explicit IngestionError(Kind kind) : m_kind(kind) {}

  Kind kind() const noexcept { return m_kind; }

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
};

}  // namespace mindloom
