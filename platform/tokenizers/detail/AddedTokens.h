#pragma once

#include <bitset>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tokenizers/detail/TokenTrie.h"

namespace mindloom::platform::tokenizers::detail {

// The "added_tokens" of tokenizer.json: texts such as "[CLS]" or "<mask>" that stand for one
// id wherever they occur, found before the model sees the text. A token marked "normalized"
// is looked for in the normalised text, any other in the raw text.
//
// The tokens that start at a place are found by one walk of a trie, which holds only tokens
// of at most TokenTrie::kMaxTokenBytes: searching n bytes costs at most
// n * TokenTrie::kMaxTokenBytes trie steps, however many and however long the file's added
// tokens are. (Real added tokens are turn markers and runs of spaces or newlines, well
// below the bound; a longer one is never found in text, though its id still decodes.)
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
  // Whether a token of either kind holds ASCII white space (a space, tab, line or page break).
  bool anyHoldsWhiteSpace() const;
  std::optional<std::int32_t> tokenToId(std::string_view content) const;
  // The token with `id`; null when no added token has it.
  const Token* tokenWithId(std::int32_t id) const;
  std::int32_t maxTokenId() const;

 private:
  std::vector<Token> m_tokens;       // longest content first, equal ones together
  std::bitset<256> m_firstBytes[2];  // [normalized] first bytes of the contents
  TokenTrie m_trie[2];  // [normalized] content -> index in m_tokens of its first token of that kind
  std::unordered_map<std::int32_t, std::size_t> m_indexOfId;  // id -> index in m_tokens
};

}  // namespace mindloom::platform::tokenizers::detail
