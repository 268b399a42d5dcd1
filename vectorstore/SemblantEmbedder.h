#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace semblant {

// Turns texts into embedding vectors. The store asks for dimension() once, when it opens
// without a configured width, embeds batches when adding and single texts when updating or
// searching, and checks the count and widths of what comes back itself.
// Implementations must be thread-safe: the store embeds without holding its own lock, so an
// import's batch and a search's query reach the embedder at the same time, and should not
// queue one behind the other. Failures are SemblantError or the implementation's own.
class SemblantEmbedder {
 public:
  virtual ~SemblantEmbedder() = default;

  // The width of the vectors it produces.
  virtual std::int64_t dimension() = 0;
  // One vector per text, in the order of the texts.
  virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) = 0;
  // The same for a caller that may give up: once `stop` is requested it throws
  // SemblantError::stopped(). By default it looks at `stop` before and after embed(texts); an
  // implementation whose work on a long text takes long looks at it as it goes.
  virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, std::stop_token stop);
  // One vector. By default the first vector of embed({text}); an empty batch result throws
  // SemblantError::invalidInput("Failed to generate embedding for text"). An implementation
  // that overrides only the batch form writes `using SemblantEmbedder::embed;`.
  virtual std::vector<float> embed(const std::string& text);
  // Does what must happen before the first embedding, such as loading (and perhaps
  // downloading) a model, so that the store can have it done before it takes its lock rather
  // than while a search holds it. Nothing by default. Throws as embedding would; once `stop`
  // is requested, a download under way ends and it throws SemblantError::stopped().
  virtual void prepare(std::stop_token /*stop*/) {}
};

}  // namespace semblant
