#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

namespace semblant {

// Brings a model-hub repository to a local folder, downloading it into the hub cache when it
// is not there yet. The application hands TextEmbedder its hub client through this interface.
// Implementations must be thread-safe; a call may block for the whole download.
class SemblantModelFetcher {
 public:
  virtual ~SemblantModelFetcher() = default;

  // The local folder holding the repository's files. Throws the client's own error when the
  // repository cannot be had (offline, unknown, interrupted). Once `stop` is requested, a
  // download under way ends within about a second, keeping what it brought for the next call
  // to resume, and the call throws.
  virtual std::filesystem::path fetch(const std::string& repositoryId, std::stop_token stop) = 0;
  std::filesystem::path fetch(const std::string& repositoryId) { return fetch(repositoryId, {}); }
};

}  // namespace semblant
