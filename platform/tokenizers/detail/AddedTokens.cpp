#include "platform/tokenizers/detail/AddedTokens.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

#include "platform/tokenizers/detail/JsonFields.h"
#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers::detail {
namespace {

bool isWordCharacter(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) || c == '_' ||
         (U_MASK(u_charType(c)) & (U_GC_M_MASK | U_GC_PC_MASK));
}

UChar32 codePointBefore(std::string_view text, std::size_t offset) {
  UChar32 c;
  std::int32_t position = static_cast<std::int32_t>(offset);
  U8_PREV(text.data(), 0, position, c);
  return c;
}

}  // namespace

AddedTokens::AddedTokens(const Json& list) {
  if (!list.is_array()) throw TokenizerError("\"added_tokens\" is not a list");
  for (const Json& entry : list) {
    if (!entry.is_object()) throw TokenizerError("an added token is not a JSON object");
    const Json& id = requiredField(entry, "id", "added token");
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
        id.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
      throw TokenizerError("an added token has no valid id");
    // Without a "normalized" flag a special token is looked for in the raw text, any other
    // in the normalised text.
    const bool special = boolField(entry, "special", false, "added token");
    Token token{stringField(entry, "content", "added token"),
                static_cast<std::int32_t>(id.get<std::int64_t>()),
                boolField(entry, "single_word", false, "added token"),
                boolField(entry, "lstrip", false, "added token"),
                boolField(entry, "rstrip", false, "added token"),
                boolField(entry, "normalized", !special, "added token"),
                special};
    if (token.content.empty()) continue;  // an empty token would match everywhere
    m_tokens.push_back(std::move(token));
  }
  std::stable_sort(m_tokens.begin(), m_tokens.end(),
                   [](const Token& a, const Token& b) { return a.content.size() > b.content.size(); });
  for (std::size_t index = 0; index < m_tokens.size(); ++index) {
    m_indexOfId.emplace(m_tokens[index].id, index);
    insert(m_tries[m_tokens[index].normalized], index);
  }
}

void AddedTokens::insert(std::vector<TrieNode>& trie, std::size_t tokenIndex) {
  if (trie.empty()) trie.emplace_back();
  std::size_t node = 0;
  for (const char byte : m_tokens[tokenIndex].content) {
    auto& children = trie[node].children;
    const auto key = static_cast<unsigned char>(byte);
    auto child = std::lower_bound(children.begin(), children.end(), key,
                                  [](const auto& entry, unsigned char b) { return entry.first < b; });
    if (child == children.end() || child->first != key) {
      child = children.insert(child, {key, static_cast<std::int32_t>(trie.size())});
      const auto next = static_cast<std::size_t>(child->second);
      trie.emplace_back();  // may move `children`; `next` is already read
      node = next;
    } else {
      node = static_cast<std::size_t>(child->second);
    }
  }
  trie[node].tokens.push_back(tokenIndex);
}

std::optional<AddedTokens::Match> AddedTokens::findNext(std::string_view text, std::size_t from,
                                                        bool normalized) const {
  if (m_tries[normalized].empty()) return std::nullopt;
  for (std::size_t at = from; at < text.size(); ++at)
    if (auto match = matchAt(text, at, from, normalized)) return match;
  return std::nullopt;
}

// The longest token of the kind that starts at `at` and may stand there.
std::optional<AddedTokens::Match> AddedTokens::matchAt(std::string_view text, std::size_t at,
                                                       std::size_t from, bool normalized) const {
  const std::vector<TrieNode>& trie = m_tries[normalized];
  // Nodes whose tokens end inside the text from `at`, shortest first.
  std::vector<std::size_t> ends;
  std::size_t node = 0;
  for (std::size_t offset = at; offset < text.size(); ++offset) {
    const auto& children = trie[node].children;
    const auto key = static_cast<unsigned char>(text[offset]);
    const auto child = std::lower_bound(children.begin(), children.end(), key,
                                        [](const auto& entry, unsigned char b) { return entry.first < b; });
    if (child == children.end() || child->first != key) break;
    node = static_cast<std::size_t>(child->second);
    if (!trie[node].tokens.empty()) ends.push_back(node);
  }
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
    for (const std::size_t index : trie[*end].tokens) {
      const Token& token = m_tokens[index];
      const std::size_t tokenEnd = at + token.content.size();
      if (token.singleWord) {
        if (at > 0 && isWordCharacter(codePointBefore(text, at))) continue;
        std::size_t after = tokenEnd;
        if (tokenEnd < text.size() && isWordCharacter(nextCodePoint(text, after))) continue;
      }
      Match match{at, tokenEnd, token.id};
      if (token.leftStrip)
        while (match.begin > from && u_isUWhiteSpace(codePointBefore(text, match.begin)))
          match.begin = static_cast<std::size_t>(match.begin - U8_LENGTH(codePointBefore(text, match.begin)));
      if (token.rightStrip) {
        for (std::size_t next = match.end; match.end < text.size(); match.end = next)
          if (!u_isUWhiteSpace(nextCodePoint(text, next))) break;
      }
      return match;
    }
  }
  return std::nullopt;
}

std::optional<std::int32_t> AddedTokens::tokenToId(std::string_view content) const {
  for (const Token& token : m_tokens)
    if (token.content == content) return token.id;
  return std::nullopt;
}

const AddedTokens::Token* AddedTokens::tokenWithId(std::int32_t id) const {
  const auto entry = m_indexOfId.find(id);
  return entry == m_indexOfId.end() ? nullptr : &m_tokens[entry->second];
}

std::int32_t AddedTokens::maxTokenId() const {
  std::int32_t max = -1;
  for (const Token& token : m_tokens) max = std::max(max, token.id);
  return max;
}

}  // namespace mindloom::platform::tokenizers::detail
