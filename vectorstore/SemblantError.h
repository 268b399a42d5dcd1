#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "vectorstore/SemblantTypes.h"

namespace semblant {

// The one error type of the vector store. what() is the designed description text:
//   DimensionMismatch  "Vector dimension mismatch. Expected <expected> but got <got>."
//   LoadFailed         "Failed to load data: <message>"
//   InvalidInput       "Invalid input: <message>"
//   DocumentNotFound   "Document with ID '<upper-case identifier>' not found."
//   Stopped            "Stopped before the end" (the caller asked the work to stop)
// Callers that need to branch read kind() and the payload accessors.
class SemblantError : public std::exception {
 public:
  enum class Kind { DimensionMismatch, LoadFailed, InvalidInput, DocumentNotFound, Stopped };

  static SemblantError dimensionMismatch(std::int64_t expected, std::int64_t got);
  static SemblantError loadFailed(std::string message);
  static SemblantError invalidInput(std::string message);
  static SemblantError documentNotFound(const Uuid& id);
  static SemblantError stopped();

  Kind kind() const noexcept { return m_kind; }
  const char* what() const noexcept override { return m_description.c_str(); }
  const std::string& errorDescription() const noexcept { return m_description; }

  // Payloads; each is meaningful only for its kind.
  std::int64_t expected() const noexcept { return m_expected; }
  std::int64_t got() const noexcept { return m_got; }
  const std::string& message() const noexcept { return m_message; }  // LoadFailed, InvalidInput
  const Uuid& documentId() const noexcept { return m_documentId; }

 private:
  SemblantError(Kind kind, std::string description) : m_kind(kind), m_description(std::move(description)) {}

  Kind m_kind;
  std::string m_description;
  std::int64_t m_expected = 0;
  std::int64_t m_got = 0;
  std::string m_message;
  Uuid m_documentId;
};

}  // namespace semblant
