#include "platform/tokenizers/detail/UnigramModel.h"

#include <algorithm>
#include <limits>

#include "platform/tokenizers/detail/JsonFields.h"

namespace mindloom::platform::tokenizers::detail {
namespace {

// SentencePiece's penalty below the least likely piece for a character it cannot cover.
constexpr double kUnknownPenalty = 10.0;

std::size_t codePointLength(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  return byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
}

// The best way found so far to cut the piece up to one byte position.
struct LatticeNode {
  double score = -std::numeric_limits<double>::infinity();
  std::int32_t id = -1;     // token ending here; -1 while unreachable
  std::uint32_t start = 0;  // where that token starts
};

}  // namespace

UnigramModel::UnigramModel(const Json& config) {
  const Json& vocabulary = requiredField(config, "vocab", "Unigram model");
  if (!vocabulary.is_array()) throw TokenizerError("Unigram model \"vocab\" is not a list");
  if (vocabulary.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw TokenizerError("Unigram model vocabulary is too large");
  m_vocabulary.reserve(vocabulary.size());
  m_scores.reserve(vocabulary.size());
  m_tokens.reserve(vocabulary.size());
  double minimumScore = std::numeric_limits<double>::infinity();
  for (const Json& entry : vocabulary) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      throw TokenizerError(
          fmt::format("Unigram model vocabulary entry {} is not a [piece, score] pair", m_scores.size()));
    const std::string& token = entry[0].get_ref<const std::string&>();
    const double score = entry[1].get<double>();
    // The first of duplicates wins; a later one still names the same text.
    const auto entryOfToken = m_vocabulary.emplace(token, static_cast<std::int32_t>(m_scores.size())).first;
    m_tokens.push_back(entryOfToken->first);
    m_scores.push_back(score);
    minimumScore = std::min(minimumScore, score);
  }
  m_trie = TokenTrie(m_vocabulary);
  m_unknownScore = (m_scores.empty() ? 0.0 : minimumScore) - kUnknownPenalty;
  const Json& unknown = requiredField(config, "unk_id", "Unigram model");
  if (!unknown.is_number_integer() || unknown.get<std::int64_t>() < 0 ||
      unknown.get<std::int64_t>() >= static_cast<std::int64_t>(m_scores.size()))
    throw TokenizerError("Unigram model \"unk_id\" is not an id of its vocabulary");
  m_unknownId = static_cast<std::int32_t>(unknown.get<std::int64_t>());
  m_byteFallback = boolField(config, "byte_fallback", false, "Unigram model");
}

void UnigramModel::tokenize(std::string_view piece, std::vector<std::int32_t>& ids) const {
  // One lattice per thread, reused: tokenizing a word allocates nothing once it has grown.
  thread_local std::vector<LatticeNode> lattice;
  lattice.assign(piece.size() + 1, LatticeNode{});
  lattice[0].score = 0.0;

  std::uint64_t steps = 0;
  for (std::size_t start = 0; start < piece.size(); start += codePointLength(piece[start])) {
    if (lattice[start].id < 0 && start != 0) continue;  // no cut reaches here
    const std::size_t characterEnd = std::min(piece.size(), start + codePointLength(piece[start]));
    bool coversCharacter = false;
    // Entries are whole UTF-8 text, so every entry the walk meets ends at a character boundary.
    TokenTrie::Node node = TokenTrie::kRoot;
    for (std::size_t end = start; end < piece.size();) {
      node = m_trie.child(node, piece[end++]);
      if (node == TokenTrie::kNoNode) break;
      ++steps;
      const std::int32_t id = m_trie.id(node);
      if (id < 0) continue;
      const double score = lattice[start].score + m_scores[static_cast<std::size_t>(id)];
      if (lattice[end].id < 0 || score > lattice[end].score)
        lattice[end] = LatticeNode{score, id, static_cast<std::uint32_t>(start)};
      coversCharacter |= end == characterEnd;
    }
    if (!coversCharacter) {
      const double score = lattice[start].score + m_unknownScore;
      if (lattice[characterEnd].id < 0 || score > lattice[characterEnd].score)
        lattice[characterEnd] = LatticeNode{score, m_unknownId, static_cast<std::uint32_t>(start)};
    }
  }
  TokenTrie::countSteps(steps);

  // Walk back from the end; the tokens come out last first.
  const std::size_t firstId = ids.size();
  thread_local std::vector<std::uint32_t> starts;
  starts.clear();
  for (std::size_t end = piece.size(); end > 0; end = lattice[end].start) {
    const std::int32_t id = lattice[end].id;
    const bool unknown = id == m_unknownId;
    if (unknown && ids.size() > firstId && ids.back() == m_unknownId) {
      starts.back() = lattice[end].start;  // neighbouring unknowns become one token
      continue;
    }
    ids.push_back(id);
    starts.push_back(lattice[end].start);
  }
  std::reverse(ids.begin() + static_cast<std::ptrdiff_t>(firstId), ids.end());
  if (!m_byteFallback) return;

  // Replace each unknown token with the byte tokens of the text it stands for.
  std::reverse(starts.begin(), starts.end());
  thread_local std::vector<std::int32_t> expanded;
  expanded.clear();
  for (std::size_t i = firstId; i < ids.size(); ++i) {
    if (ids[i] != m_unknownId) {
      expanded.push_back(ids[i]);
      continue;
    }
    const std::size_t begin = starts[i - firstId];
    const std::size_t end = i + 1 < ids.size() ? starts[i + 1 - firstId] : piece.size();
    const std::size_t before = expanded.size();
    for (std::size_t offset = begin; offset < end; ++offset) {
      const auto byteToken = tokenToId(fmt::format("<0x{:02X}>", static_cast<unsigned char>(piece[offset])));
      if (!byteToken) {
        expanded.resize(before);
        expanded.push_back(m_unknownId);
        break;
      }
      expanded.push_back(*byteToken);
    }
  }
  ids.resize(firstId);
  ids.insert(ids.end(), expanded.begin(), expanded.end());
}

std::optional<std::int32_t> UnigramModel::tokenToId(std::string_view token) const {
  const auto entry = m_vocabulary.find(token);
  if (entry == m_vocabulary.end()) return std::nullopt;
  return entry->second;
}

std::optional<std::string_view> UnigramModel::idToToken(std::int32_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= m_tokens.size()) return std::nullopt;
  return m_tokens[static_cast<std::size_t>(id)];
}

}  // namespace mindloom::platform::tokenizers::detail
