#include "vectorstore/SemblantEmbedder.h"

#include "vectorstore/SemblantError.h"

namespace semblant {

std::vector<float> SemblantEmbedder::embed(const std::string& text) {
  std::vector<std::vector<float>> vectors = embed(std::vector<std::string>{text});
  if (vectors.empty()) throw SemblantError::invalidInput("Failed to generate embedding for text");
  return std::move(vectors.front());
}

std::vector<std::vector<float>> SemblantEmbedder::embed(const std::vector<std::string>& texts,
                                                        std::stop_token stop) {
  if (stop.stop_requested()) throw SemblantError::stopped();
  std::vector<std::vector<float>> vectors = embed(texts);
  if (stop.stop_requested()) throw SemblantError::stopped();
  return vectors;
}

}  // namespace semblant
