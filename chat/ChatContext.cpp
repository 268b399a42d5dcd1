/*
 * Sizes and assembles the context of retrieved passages: a budget picked from the installed
 * memory, a cap per hit of a quarter of it, and entries added in hit order until the next one
 * would pass the budget. Every length is a grapheme count from the platform helpers.
 */
#include "chat/ChatContext.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/Graphemes.h"

namespace mindloom {

using platform::characterCount;
using platform::characterPrefix;

std::size_t ChatContext::maxContextLength(std::optional<std::int64_t> totalMemoryGB) {
  if (!totalMemoryGB) return 8000;
  const std::int64_t memory = *totalMemoryGB;
  if (memory >= 96) return 64000;
  if (memory >= 64) return 32000;
  if (memory >= 32) return 16000;
  if (memory >= 16) return 12000;
  return 8000;
}

std::size_t ChatContext::maxCharactersPerHit(std::size_t budget) {
  // Example: a budget of 8000 gives 2000 per hit; 16000 gives 4000, capped to 3000.
  return std::min(budget / 4, kMaxCharactersPerHit);
}

std::string ChatContext::entry(const SearchResult& hit, std::size_t maxCharactersPerHit) {
  // fmt rounds like "%.0f" but never reads the process's locale.
  const std::string similarity = hit.similarity ? fmt::format("{:.0f}", *hit.similarity * 100.0) : "\u2014";
  std::string text =
      "[Similarity: " + similarity + "% | Source: " + hit.sourceFile.value_or("Unknown") + "]\n";
  // Counting only up to one past the cap is enough to tell whether the content is over it.
  if (characterCount(hit.content, maxCharactersPerHit + 1) > maxCharactersPerHit) {
    text += characterPrefix(hit.content, maxCharactersPerHit);
    text += "...";
  } else {
    text += hit.content;
  }
  return text;
}

ChatContext ChatContext::build(const std::vector<SearchResult>& hits, std::size_t budget) {
  ChatContext context;
  if (hits.empty()) {
    context.text = kNoResultText;
    return context;
  }
  const std::size_t perHit = maxCharactersPerHit(budget);
  for (const SearchResult& hit : hits) {
    const std::string text = entry(hit, perHit);
    const std::size_t length = characterCount(text);
    // The check uses the entry's own length, while taking it adds the allowance. A first entry
    // longer than the budget leaves the text empty, not kNoResultText.
    if (context.runningLength + length > budget) {
      context.truncated = true;
      break;
    }
    // The separator goes only between entries, so the first entry opens the text.
    if (context.entryCount > 0) context.text += kEntrySeparator;
    context.text += text;
    context.runningLength += length + kEntryAllowance;
    ++context.entryCount;
  }
  return context;
}

}  // namespace mindloom
