#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mindloom::platform::tokenizers::detail {

// The "added_tokens" of tokenizer.json: texts such as "[CLS]" or "<mask>" that stand for one
// id wherever they occur, found before the model sees the text. A token marked "normalized"
// is looked for in the normalised text, any other in the raw text.
// Immutable after construction; thread-safe.
class AddedTokens {
 public:
  struct Token {
    std::string content;
    std::int32_t id;
    bool singleWord;  // only where no word character touches it on either side
    bool leftStrip;   // swallows the whitespace before it
    bool rightStrip;  // swallows the whitespace after it
    bool normalized;
    bool special;  // a control token (BOS, turn markers) rather than text, left out of decoding on request
  };
  // A token found in a text: bytes [begin, end) of it, whitespace swallowed included.
  struct Match {
    std::size_t begin;
    std::size_t end;
    std::int32_t id;
  };

  AddedTokens() = default;
  // Throws TokenizerError for a malformed list.
  explicit AddedTokens(const nlohmann::json& list);

  // The leftmost, then longest, token of the normalised (or raw) kind at or after `from`.
  std::optional<Match> findNext(std::string_view text, std::size_t from, bool normalized) const;
  std::optional<std::int32_t> tokenToId(std::string_view content) const;
  // The token with `id`; null when no added token has it.
  const Token* tokenWithId(std::int32_t id) const;
  std::int32_t maxTokenId() const;

 private:
  // The contents of one kind of token as a byte trie, so that finding the tokens at a place
  // costs the length of the longest one there rather than a comparison with every token:
  // Gemma's files have thousands of added tokens, most of them starting with "<".
  struct TrieNode {
    std::vector<std::pair<unsigned char, std::int32_t>> children;  // by byte, ascending
    std::vector<std::size_t> tokens;  // indices in m_tokens of the tokens that end here, ascending
  };
  void insert(std::vector<TrieNode>& trie, std::size_t tokenIndex);
  std::optional<Match> matchAt(std::string_view text, std::size_t at, std::size_t from,
                               bool normalized) const;

  std::vector<Token> m_tokens;                                // longest content first
  std::vector<TrieNode> m_tries[2];                           // [normalized]; node 0 is the root
  std::unordered_map<std::int32_t, std::size_t> m_indexOfId;  // id -> index in m_tokens
};

}  // namespace mindloom::platform::tokenizers::detail
