#include "platform/tokenizers/detail/WordPieceModel.h"

#include <algorithm>
#include <limits>

#include "platform/tokenizers/detail/JsonFields.h"

namespace mindloom::platform::tokenizers::detail {
namespace {

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

WordPieceModel::WordPieceModel(const Json& config) {
  const Json& vocabulary = requiredField(config, "vocab", "WordPiece model");
  if (!vocabulary.is_object()) throw TokenizerError("WordPiece model \"vocab\" is not an object");
  m_vocabulary.reserve(vocabulary.size());
  for (const auto& [token, id] : vocabulary.items()) {
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
        id.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
      throw TokenizerError(fmt::format("WordPiece model token '{}' has no valid id", token));
    const auto value = static_cast<std::int32_t>(id.get<std::int64_t>());
    const auto entry = m_vocabulary.emplace(token, value).first;
    m_tokens.emplace(value, entry->first);
    m_maxId = std::max(m_maxId, value);
  }
  m_continuingPrefix = config.contains("continuing_subword_prefix")
                           ? stringField(config, "continuing_subword_prefix", "WordPiece model")
                           : "##";
  if (const auto limit = config.find("max_input_chars_per_word"); limit != config.end()) {
    if (!limit->is_number_unsigned())
      throw TokenizerError("WordPiece model \"max_input_chars_per_word\" is not a count");
    m_maxInputCharacters = limit->get<std::size_t>();
  }
  const std::string unknownToken =
      config.contains("unk_token") ? stringField(config, "unk_token", "WordPiece model") : "[UNK]";
  const auto unknown = m_vocabulary.find(unknownToken);
  if (unknown == m_vocabulary.end())
    throw TokenizerError(
        fmt::format("WordPiece model unk_token '{}' is not in the vocabulary", unknownToken));
  m_unknownId = unknown->second;
  m_trie = TokenTrie(m_vocabulary);
  m_continuation = m_trie.descend(TokenTrie::kRoot, m_continuingPrefix);
}

void WordPieceModel::tokenize(std::string_view piece, std::vector<std::int32_t>& ids) const {
  if (codePointCount(piece) > m_maxInputCharacters) {
    ids.push_back(m_unknownId);
    return;
  }
  const std::size_t firstId = ids.size();
  std::uint64_t steps = 0;
  for (std::size_t start = 0; start < piece.size();) {
    // The longest entry is the last one the walk passes; entries are whole UTF-8 text, so it
    // ends at a character boundary.
    TokenTrie::Node node = start == 0 ? TokenTrie::kRoot : m_continuation;
    std::int32_t found = -1;
    std::size_t foundEnd = start;
    for (std::size_t end = start; end < piece.size() && node != TokenTrie::kNoNode;) {
      node = m_trie.child(node, piece[end++]);
      if (node == TokenTrie::kNoNode) break;
      ++steps;
      if (const std::int32_t id = m_trie.id(node); id >= 0) {
        found = id;
        foundEnd = end;
      }
    }
    if (found < 0) {  // one uncovered stretch makes the whole word unknown
      ids.resize(firstId);
      ids.push_back(m_unknownId);
      break;
    }
    ids.push_back(found);
    start = foundEnd;
  }
  TokenTrie::countSteps(steps);
}

std::optional<std::int32_t> WordPieceModel::tokenToId(std::string_view token) const {
  const auto entry = m_vocabulary.find(token);
  if (entry == m_vocabulary.end()) return std::nullopt;
  return entry->second;
}

std::optional<std::string_view> WordPieceModel::idToToken(std::int32_t id) const {
  const auto entry = m_tokens.find(id);
  if (entry == m_tokens.end()) return std::nullopt;
  return entry->second;
}

}  // namespace mindloom::platform::tokenizers::detail
