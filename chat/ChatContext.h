#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/SearchResult.h"

namespace mindloom {

// The block of retrieved passages that grounds a chat answer, sized to the machine's memory.
// Every length here counts characters as the user sees them (extended grapheme clusters).
struct ChatContext {
  // The context when no passage was found.
  static constexpr const char* kNoResultText =
      "No relevant content found in the knowledge base for the query.";
  static constexpr const char* kEntrySeparator = "\n\n---\n\n";
  // Added to the running length per entry taken; more than the 7 characters of the separator,
  // so that the joined context stays within the budget.
  static constexpr std::size_t kEntryAllowance = 10;
  static constexpr std::size_t kMaxCharactersPerHit = 3000;

  std::string text;
  std::size_t entryCount = 0;     // hits taken
  std::size_t runningLength = 0;  // the accounted length: entries plus the allowance each
  bool truncated = false;         // a hit did not fit and ended the context

  // Characters of context by installed memory: 64000 from 96 GB, 32000 from 64 GB, 16000 from
  // 32 GB, 12000 from 16 GB, else 8000; 8000 when the memory is not known.
  static std::size_t maxContextLength(std::optional<std::int64_t> totalMemoryGB);
  // What each hit may bring: a quarter of the budget, at most 3000 characters.
  static std::size_t maxCharactersPerHit(std::size_t budget);

  // The hits in order as entries "[Similarity: <percent>% | Source: <file>]\n<content>", the
  // percent rounded to a whole number ("—" without a similarity), the file "Unknown" without
  // one, the content cut to maxCharactersPerHit with "..." appended; joined by the separator.
  // Stops at the first entry that would take the running length past the budget. No hits:
  // kNoResultText.
  static ChatContext build(const std::vector<SearchResult>& hits, std::size_t budget);
  // One hit's entry.
  static std::string entry(const SearchResult& hit, std::size_t maxCharactersPerHit);
};

}  // namespace mindloom
