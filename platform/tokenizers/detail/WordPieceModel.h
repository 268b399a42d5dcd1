#pragma once

#include <cstddef>
#include <string>

#include "platform/tokenizers/detail/TokenTrie.h"
#include "platform/tokenizers/detail/TokenizerModel.h"
#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers::detail {

// BERT's WordPiece: each word becomes the longest vocabulary entry that starts it, then the
// longest "##"-prefixed entry that continues it, and so on; a word that cannot be covered
// whole, or is longer than max_input_chars_per_word characters, becomes the unknown token.
//
// Each longest entry is found by one walk of a trie, which holds only entries of at most
// TokenTrie::kMaxTokenBytes: a word of n bytes costs at most n * TokenTrie::kMaxTokenBytes
// trie steps, however large the file sets max_input_chars_per_word.
class WordPieceModel final : public TokenizerModel {
 public:
  // Throws TokenizerError for a malformed object or an unk_token missing from the vocabulary.
  explicit WordPieceModel(const nlohmann::json& config);

  void tokenize(std::string_view piece, std::vector<std::int32_t>& ids) const override;
  std::optional<std::int32_t> tokenToId(std::string_view token) const override;
  std::optional<std::string_view> idToToken(std::int32_t id) const override;
  std::optional<std::int32_t> unknownTokenId() const override { return m_unknownId; }
  std::int32_t maxTokenId() const override { return m_maxId; }

 private:
  TokenIds m_vocabulary;
  TokenTrie m_trie;                                             // the entries of m_vocabulary
  std::unordered_map<std::int32_t, std::string_view> m_tokens;  // id -> key in m_vocabulary
  std::string m_continuingPrefix;
  TokenTrie::Node m_continuation = TokenTrie::kNoNode;  // where the prefix leads in m_trie
  std::size_t m_maxInputCharacters = 100;
  std::int32_t m_unknownId = 0;
  std::int32_t m_maxId = -1;
};

}  // namespace mindloom::platform::tokenizers::detail
