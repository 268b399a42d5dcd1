#include "platform/tokenizers/detail/BpeModel.h"

#include <algorithm>
#include <limits>
#include <queue>

#include "platform/tokenizers/detail/JsonFields.h"

namespace mindloom::platform::tokenizers::detail {
namespace {

std::int32_t validId(const Json& id, std::string_view token) {
  if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
      id.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
    throw TokenizerError(fmt::format("BPE model token '{}' has no valid id", token));
  return static_cast<std::int32_t>(id.get<std::int64_t>());
}

// The two halves of merge number `rank`, in either stored form.
std::pair<std::string_view, std::string_view> mergeHalves(const Json& entry, std::size_t rank) {
  if (entry.is_string()) {
    const std::string_view text = entry.get_ref<const std::string&>();
    const std::size_t space = text.find(' ');
    if (space != std::string_view::npos && text.find(' ', space + 1) == std::string_view::npos)
      return {text.substr(0, space), text.substr(space + 1)};
  } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
    return {entry[0].get_ref<const std::string&>(), entry[1].get_ref<const std::string&>()};
  }
  throw TokenizerError(fmt::format("BPE model merge {} is not \"a b\" or [\"a\", \"b\"]", rank + 1));
}

// Optional text settings: absent, null and "" all mean none.
std::string optionalText(const Json& config, const char* key) {
  const auto field = config.find(key);
  if (field == config.end() || field->is_null()) return {};
  if (!field->is_string()) throw TokenizerError(fmt::format("BPE model \"{}\" is not a string", key));
  return field->get<std::string>();
}

}  // namespace

BpeModel::BpeModel(const Json& config) {
  const Json& vocabulary = requiredField(config, "vocab", "BPE model");
  if (!vocabulary.is_object()) throw TokenizerError("BPE model \"vocab\" is not an object");
  m_vocabulary.reserve(vocabulary.size());
  m_tokens.reserve(vocabulary.size());
  for (const auto& [token, id] : vocabulary.items()) {
    const std::int32_t value = validId(id, token);
    const auto [entry, inserted] = m_vocabulary.emplace(token, value);
    m_tokens.emplace(value, entry->first);
    m_maxId = std::max(m_maxId, value);
  }

  m_continuingPrefix = optionalText(config, "continuing_subword_prefix");
  m_wordSuffix = optionalText(config, "end_of_word_suffix");

  const Json& merges = requiredField(config, "merges", "BPE model");
  if (!merges.is_array()) throw TokenizerError("BPE model \"merges\" is not a list");
  m_merges.reserve(merges.size());
  std::string joined;
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto [left, right] = mergeHalves(merges[rank], rank);
    // The right half carries the continuation prefix, which the joined token has only once.
    joined.assign(left).append(!m_continuingPrefix.empty() && right.starts_with(m_continuingPrefix)
                                   ? right.substr(m_continuingPrefix.size())
                                   : right);
    const auto leftId = m_vocabulary.find(left);
    const auto rightId = m_vocabulary.find(right);
    const auto resultId = m_vocabulary.find(std::string_view(joined));
    if (leftId == m_vocabulary.end() || rightId == m_vocabulary.end() || resultId == m_vocabulary.end())
      throw TokenizerError(fmt::format("BPE model merge {} ('{} {}') uses a token outside the vocabulary",
                                       rank + 1, left, right));
    m_merges.insert_or_assign(pairKey(leftId->second, rightId->second),
                              Merge{static_cast<std::uint32_t>(rank), resultId->second});
  }

  m_byteFallback = boolField(config, "byte_fallback", false, "BPE model");
  m_fuseUnknown = boolField(config, "fuse_unk", false, "BPE model");
  m_ignoreMerges = boolField(config, "ignore_merges", false, "BPE model");
  for (int byte = 0; byte < 256; ++byte) {
    const auto entry = m_vocabulary.find(std::string_view(fmt::format("<0x{:02X}>", byte)));
    m_byteIds[static_cast<std::size_t>(byte)] = entry == m_vocabulary.end() ? -1 : entry->second;
  }
  if (const std::string unknown = optionalText(config, "unk_token"); !unknown.empty()) {
    const auto entry = m_vocabulary.find(std::string_view(unknown));
    if (entry == m_vocabulary.end())
      throw TokenizerError(fmt::format("BPE model unk_token '{}' is not in the vocabulary", unknown));
    m_unknownId = entry->second;
  }
}

void BpeModel::tokenize(std::string_view piece, std::vector<std::int32_t>& ids) const {
  if (m_ignoreMerges) {
    if (const auto whole = m_vocabulary.find(piece); whole != m_vocabulary.end()) {
      ids.push_back(whole->second);
      return;
    }
  }
  if (piece.size() > kMaxCachedPieceBytes) {
    merge(piece, ids);
    return;
  }
  {
    std::lock_guard lock(m_cacheMutex);
    if (const auto cached = m_cache.find(piece); cached != m_cache.end()) {
      ids.insert(ids.end(), cached->second.begin(), cached->second.end());
      return;
    }
  }
  const std::size_t first = ids.size();
  merge(piece, ids);
  std::vector<std::int32_t> result(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
  std::lock_guard lock(m_cacheMutex);
  if (m_cache.size() >= kMaxCachedPieces) m_cache.clear();  // a crude bound; words recur soon enough
  m_cache.emplace(std::string(piece), std::move(result));
}

void BpeModel::merge(std::string_view piece, std::vector<std::int32_t>& ids) const {
  // The piece as a doubly linked list of symbols, so a merge unlinks its right half in O(1).
  struct Symbol {
    std::int32_t id;
    std::int32_t previous;  // index, -1 at the start
    std::int32_t next;      // index, -1 at the end
    bool unknown;
  };
  std::vector<Symbol> symbols;
  symbols.reserve(piece.size());
  const auto append = [&](std::int32_t id, bool unknown) {
    const auto index = static_cast<std::int32_t>(symbols.size());
    if (index > 0) symbols.back().next = index;
    symbols.push_back({id, index - 1, -1, unknown});
  };
  std::string affixed;  // a character with the prefix or suffix its place in the piece asks for
  for (std::size_t offset = 0; offset < piece.size();) {
    const std::size_t start = offset;
    nextCodePoint(piece, offset);
    std::string_view character = piece.substr(start, offset - start);
    const bool prefixed = start > 0 && !m_continuingPrefix.empty();
    const bool suffixed = offset == piece.size() && !m_wordSuffix.empty();
    if (prefixed || suffixed) {
      affixed.assign(prefixed ? m_continuingPrefix : std::string()).append(character);
      if (suffixed) affixed.append(m_wordSuffix);
      character = affixed;
    }
    if (const auto entry = m_vocabulary.find(character); entry != m_vocabulary.end()) {
      append(entry->second, false);
      continue;
    }
    if (m_byteFallback && std::all_of(character.begin(), character.end(), [&](char byte) {
          return m_byteIds[static_cast<unsigned char>(byte)] >= 0;
        })) {
      for (const char byte : character) append(m_byteIds[static_cast<unsigned char>(byte)], false);
      continue;
    }
    if (!m_unknownId) continue;
    if (m_fuseUnknown && !symbols.empty() && symbols.back().unknown) continue;
    append(*m_unknownId, true);
  }

  struct Candidate {
    std::uint32_t rank;
    std::int32_t left;  // symbol indices of the pair
    std::int32_t right;
    std::int32_t leftId;  // the ids when queued; a merge since makes the candidate stale
    std::int32_t rightId;
    std::int32_t result;
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : left > other.left;  // lowest rank, then leftmost
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  const auto offer = [&](std::int32_t left) {
    if (left < 0) return;
    const std::int32_t right = symbols[static_cast<std::size_t>(left)].next;
    if (right < 0) return;
    const std::int32_t leftId = symbols[static_cast<std::size_t>(left)].id;
    const std::int32_t rightId = symbols[static_cast<std::size_t>(right)].id;
    const auto merge = m_merges.find(pairKey(leftId, rightId));
    if (merge != m_merges.end())
      queue.push({merge->second.rank, left, right, leftId, rightId, merge->second.result});
  };
  for (std::size_t index = 0; index + 1 < symbols.size(); ++index) offer(static_cast<std::int32_t>(index));

  while (!queue.empty()) {
    const Candidate candidate = queue.top();
    queue.pop();
    Symbol& left = symbols[static_cast<std::size_t>(candidate.left)];
    if (left.next != candidate.right || left.id != candidate.leftId) continue;
    Symbol& right = symbols[static_cast<std::size_t>(candidate.right)];
    if (right.id != candidate.rightId) continue;
    left.id = candidate.result;
    left.unknown = false;
    left.next = right.next;
    if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].previous = candidate.left;
    right.id = -1;  // unlinked: no candidate can match it again
    offer(left.previous);
    offer(candidate.left);
  }
  for (std::int32_t index = symbols.empty() ? -1 : 0; index >= 0;
       index = symbols[static_cast<std::size_t>(index)].next)
    ids.push_back(symbols[static_cast<std::size_t>(index)].id);
}

std::optional<std::int32_t> BpeModel::tokenToId(std::string_view token) const {
  const auto entry = m_vocabulary.find(token);
  if (entry == m_vocabulary.end()) return std::nullopt;
  return entry->second;
}

std::optional<std::string_view> BpeModel::idToToken(std::int32_t id) const {
  const auto entry = m_tokens.find(id);
  if (entry == m_tokens.end()) return std::nullopt;
  return entry->second;
}

}  // namespace mindloom::platform::tokenizers::detail
