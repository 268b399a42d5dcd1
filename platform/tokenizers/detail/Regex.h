#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace mindloom::platform::tokenizers::detail {

// A pre-tokenizer pattern from tokenizer.json, compiled by PCRE2 for UTF-8 with Unicode
// classes (\p{L}, \s and \w follow Unicode). The patterns come from downloaded files, so the
// work of matching one text is bounded in proportion to its length (see findAll), and every
// match runs under a heap limit and a bounded JIT stack: a pattern that backtracks without
// end fails with TokenizerError instead of hanging or overflowing.
// Immutable after construction; any number of threads may match at once.
class Regex {
 public:
  struct Match {
    std::size_t begin;
    std::size_t end;
  };

  // The work findAll may do per byte of its text. A unit is one step of PCRE2's match limit
  // (a backtracking step) or one byte of text shown to a search. The patterns of real files
  // spend at most 32 units per byte (56 where PCRE2 has no JIT), on text made of
  // one-character matches.
  static constexpr std::uint64_t kWorkPerByte = 256;

  // A search tries a literal pattern at every position it passes, comparing up to the whole
  // pattern there without a step PCRE2 counts; the length cap bounds that work per byte.
  // Real pre-tokenizer patterns are a few hundred bytes.
  static constexpr std::size_t kMaxPatternBytes = 4096;

  // `literal` takes the pattern as plain text. Throws TokenizerError, naming `owner`, for a
  // pattern longer than kMaxPatternBytes or one PCRE2 does not accept.
  Regex(std::string_view pattern, bool literal, std::string_view owner);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // Replaces `matches` with the non-empty matches in valid UTF-8 `text`, left to right and
  // not overlapping, as one unbounded search after another would find them. Each search is
  // shown a window of the text that doubles only while the match lies or reaches beyond
  // it, and its step limit doubles with the window or when it runs out; every try counts
  // its window and its step limit against a budget of kWorkPerByte * (text.size() + 1)
  // units. PCRE2 does not count a step's own scan through the window, so a pattern made to
  // rescan at every step ("(?:a*b|a)*") can still take time quadratic in the text before
  // the budget stops it; no real pre-tokenizer pattern has such a step. Throws
  // TokenizerError when the budget, the heap limit or the JIT stack stops the search.
  void findAll(std::string_view text, std::vector<Match>& matches) const;

 private:
  pcre2_real_code_8* m_code = nullptr;
};

}  // namespace mindloom::platform::tokenizers::detail
