#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/tokenizers/detail/TokenTrie.h"
#include "platform/tokenizers/detail/TokenizerModel.h"
#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers::detail {

// The SentencePiece unigram model: a piece is cut into the vocabulary entries whose summed
// log-probability scores are highest (Viterbi over the piece's characters). A character no
// entry covers costs the lowest score minus 10 and becomes the unknown token; neighbouring
// unknown characters share one unknown token. With byte_fallback, unknown text becomes its
// "<0xNN>" byte tokens instead when the vocabulary has them all.
//
// The entries that can start at each character are found by one walk of a trie, which holds
// only entries of at most TokenTrie::kMaxTokenBytes: a piece of n bytes costs at most
// n * TokenTrie::kMaxTokenBytes trie steps, however long the vocabulary's entries are.
class UnigramModel final : public TokenizerModel {
 public:
  // Throws TokenizerError for a malformed object or an unk_id outside the vocabulary.
  explicit UnigramModel(const nlohmann::json& config);

  void tokenize(std::string_view piece, std::vector<std::int32_t>& ids) const override;
  std::optional<std::int32_t> tokenToId(std::string_view token) const override;
  std::optional<std::string_view> idToToken(std::int32_t id) const override;
  std::optional<std::int32_t> unknownTokenId() const override { return m_unknownId; }
  std::int32_t maxTokenId() const override { return static_cast<std::int32_t>(m_scores.size()) - 1; }

 private:
  TokenIds m_vocabulary;
  TokenTrie m_trie;                        // the entries of m_vocabulary
  std::vector<std::string_view> m_tokens;  // (vocabulary size) key in m_vocabulary of each id
  std::vector<double> m_scores;            // (vocabulary size) log-probability of each id
  double m_unknownScore = 0.0;
  std::int32_t m_unknownId = 0;
  bool m_byteFallback = false;
};

}  // namespace mindloom::platform::tokenizers::detail
