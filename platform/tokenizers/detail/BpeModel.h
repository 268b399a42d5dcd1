#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/tokenizers/detail/TokenizerModel.h"
#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers::detail {

// Byte-pair encoding: a piece starts as one vocabulary entry per character, then the
// neighbouring pair whose merge comes first in "merges" is joined, again and again, until
// no listed pair is left. With ignore_merges a piece that is a vocabulary entry as a whole
// is taken as it is. A character outside the vocabulary becomes its "<0xNN>" byte tokens
// (byte_fallback), else the unknown token (neighbours sharing one with fuse_unk), else it
// is dropped, as the format does for models without an unknown token. A continuing_subword_prefix
// starts every character but a piece's first, an end_of_word_suffix ends its last, as the
// vocabulary of such a model spells them ("##b", "c</w>").
//
// Thread-safe: the results for recent pieces are cached behind a mutex, since running text
// repeats the same words over and over.
class BpeModel final : public TokenizerModel {
 public:
  // Reads "vocab" ({token: id}), "merges" (["a b", ...] or [["a", "b"], ...]), "unk_token",
  // "fuse_unk", "byte_fallback", "ignore_merges", "continuing_subword_prefix" and
  // "end_of_word_suffix". Throws TokenizerError for a malformed object, a merge of tokens
  // outside the vocabulary or an unk_token missing from it.
  explicit BpeModel(const nlohmann::json& config);

  void tokenize(std::string_view piece, std::vector<std::int32_t>& ids) const override;
  std::optional<std::int32_t> tokenToId(std::string_view token) const override;
  std::optional<std::string_view> idToToken(std::int32_t id) const override;
  std::optional<std::int32_t> unknownTokenId() const override { return m_unknownId; }
  std::int32_t maxTokenId() const override { return m_maxId; }

  // Pieces longer than this are merged every time rather than cached.
  static constexpr std::size_t kMaxCachedPieceBytes = 256;
  static constexpr std::size_t kMaxCachedPieces = 1 << 16;

 private:
  struct Merge {
    std::uint32_t rank;  // position in "merges": lower merges first
    std::int32_t result;
  };
  static std::uint64_t pairKey(std::int32_t left, std::int32_t right) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
           static_cast<std::uint32_t>(right);
  }
  void merge(std::string_view piece, std::vector<std::int32_t>& ids) const;

  TokenIds m_vocabulary;
  std::unordered_map<std::int32_t, std::string_view> m_tokens;  // id -> key in m_vocabulary
  std::unordered_map<std::uint64_t, Merge> m_merges;            // pairKey(left, right) -> merge
  std::array<std::int32_t, 256> m_byteIds;                      // "<0xNN>" ids, -1 when absent
  std::optional<std::int32_t> m_unknownId;
  std::string m_continuingPrefix;  // empty: none
  std::string m_wordSuffix;        // empty: none
  std::int32_t m_maxId = -1;
  bool m_fuseUnknown = false;
  bool m_byteFallback = false;
  bool m_ignoreMerges = false;

  mutable std::mutex m_cacheMutex;
  // Guarded by m_cacheMutex:
  mutable std::unordered_map<std::string, std::vector<std::int32_t>, TokenHash, std::equal_to<>> m_cache;
};

}  // namespace mindloom::platform::tokenizers::detail
