#include "vectorstore/SemblantError.h"

#include <fmt/format.h>

namespace semblant {

SemblantError SemblantError::dimensionMismatch(std::int64_t expected, std::int64_t got) {
  SemblantError error(Kind::DimensionMismatch,
                      fmt::format("Vector dimension mismatch. Expected {} but got {}.", expected, got));
  error.m_expected = expected;
  error.m_got = got;
  return error;
}

SemblantError SemblantError::loadFailed(std::string message) {
  SemblantError error(Kind::LoadFailed, "Failed to load data: " + message);
  error.m_message = std::move(message);
  return error;
}

SemblantError SemblantError::invalidInput(std::string message) {
  SemblantError error(Kind::InvalidInput, "Invalid input: " + message);
  error.m_message = std::move(message);
  return error;
}

SemblantError SemblantError::documentNotFound(const Uuid& id) {
  SemblantError error(Kind::DocumentNotFound, fmt::format("Document with ID '{}' not found.", id.toString()));
  error.m_documentId = id;
  return error;
}

SemblantError SemblantError::stopped() { return SemblantError(Kind::Stopped, "Stopped before the end"); }

}  // namespace semblant
