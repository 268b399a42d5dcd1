#pragma once

// A deterministic embedder for the import tests: each word (a run of ASCII letters and digits,
// lower-cased) adds 1 to the component its FNV-1a hash picks, so texts that share words point
// the same way and the same text always gives the same vector. No model is loaded.

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vectorstore/SemblantEmbedder.h"

namespace mindloom::testing {

class WordHashEmbedder : public semblant::SemblantEmbedder {
 public:
  static constexpr std::int64_t kWidth = 16;

  std::int64_t dimension() override {
    if (onDimension) onDimension();
    return kWidth;
  }
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> vectors;
    for (const std::string& text : texts) {
      if (failOn && text.find(*failOn) != std::string::npos) throw std::runtime_error("embedding failed");
      vectors.push_back(vectorFor(text));
    }
    ++batches;
    return vectors;
  }
  using SemblantEmbedder::embed;

  static std::vector<float> vectorFor(const std::string& text) {
    std::vector<float> vector(kWidth, 0.0f);
    std::string word;
    const auto endWord = [&] {
      if (word.empty()) return;
      std::uint32_t hash = 2166136261u;
      for (const char c : word) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
      vector[hash % kWidth] += 1.0f;
      word.clear();
    };
    for (const char c : text) {
      if (std::isalnum(static_cast<unsigned char>(c)))
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      else
        endWord();
    }
    endWord();
    vector[kWidth - 1] += 0.01f;  // never the zero vector, which the store refuses
    return vector;
  }

  std::function<void()> onDimension;  // runs when a store opening asks for the width
  std::optional<std::string> failOn;  // a text containing this fails to embed
  std::atomic<int> batches{0};
};

}  // namespace mindloom::testing
