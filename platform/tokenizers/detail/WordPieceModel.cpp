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

// The start of the code point that ends just before `offset`.
std::size_t previousBoundary(std::string_view text, std::size_t offset) {
  do --offset;
  while (offset > 0 && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80);
  return offset;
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
    m_maxTokenBytes = std::max(m_maxTokenBytes, token.size());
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
}

void WordPieceModel::tokenize(std::string_view piece, std::vector<std::int32_t>& ids) const {
  if (codePointCount(piece) > m_maxInputCharacters) {
    ids.push_back(m_unknownId);
    return;
  }
  const std::size_t firstId = ids.size();
  std::string candidate;  // prefix + a tail of the word; reused so lookups do not allocate
  candidate.reserve(m_continuingPrefix.size() + piece.size());
  for (std::size_t start = 0; start < piece.size();) {
    // No entry is longer than the longest one, so longer tails need not be looked up.
    std::size_t end = std::min(piece.size(), start + m_maxTokenBytes);
    while (end < piece.size() && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) --end;
    std::optional<std::int32_t> found;
    while (end > start) {
      const std::string_view tail = piece.substr(start, end - start);
      TokenIds::const_iterator entry;
      if (start == 0) {
        entry = m_vocabulary.find(tail);
      } else {
        candidate.assign(m_continuingPrefix);
        candidate.append(tail);
        entry = m_vocabulary.find(std::string_view(candidate));
      }
      if (entry != m_vocabulary.end()) {
        found = entry->second;
        break;
      }
      end = previousBoundary(piece, end);
    }
    if (!found) {  // one uncovered stretch makes the whole word unknown
      ids.resize(firstId);
      ids.push_back(m_unknownId);
      return;
    }
    ids.push_back(*found);
    start = end;
  }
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
