#pragma once

// Made-up words and text files of them, the same at every run.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace mindloom::bench {

// The words of three syllables each, the first syllable varying slowest, at most `limit` of them.
inline std::vector<std::string> syllableWords(std::span<const char* const> syllables,
                                              std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::vector<std::string> words;
  for (const char* a : syllables)
    for (const char* b : syllables)
      for (const char* c : syllables) {
        if (words.size() >= limit) return words;
        words.push_back(std::string(a) + b + c);
      }
  return words;
}

// Writes, unless `file` has `size` bytes already, lines of about 72 characters of the 1,728
// words of three of twelve syllables, picked by a generator seeded with `seed`, cut at `size`
// bytes.
inline void writeWordsFile(const std::filesystem::path& file, std::uintmax_t size, std::uint32_t seed) {
  static const char* const syllables[] = {"ka",  "lo",  "mi", "ren", "to",  "sa",
                                          "vel", "din", "or", "pa",  "qui", "bre"};
  static const std::vector<std::string> words = syllableWords(syllables);
  std::error_code error;
  if (std::filesystem::file_size(file, error) == size) return;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string line, block;
  std::uintmax_t written = 0;
  while (written < size) {
    line.clear();
    while (line.size() < 72) line += words[pick(random)] + ' ';
    line.back() = '\n';
    block += line;
    if (block.size() >= (1u << 20) || written + block.size() >= size) {
      const auto part = std::min<std::uintmax_t>(block.size(), size - written);
      out.write(block.data(), static_cast<std::streamsize>(part));
      written += part;
      block.clear();
    }
  }
}

}  // namespace mindloom::bench
