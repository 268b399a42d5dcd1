#pragma once

#include <bitset>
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
  std::vector<Token> m_tokens;                                // longest content first
  std::bitset<256> m_firstBytes[2];                           // [normalized] first bytes of the contents
  std::unordered_map<std::int32_t, std::size_t> m_indexOfId;  // id -> index in m_tokens
};

}  // namespace mindloom::platform::tokenizers::detail
