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
    m_firstBytes[token.normalized].set(static_cast<unsigned char>(token.content[0]));
    m_tokens.push_back(std::move(token));
  }
  // Equal contents are put side by side (in file order) so that a trie entry, which holds one
  // index per content, reaches all of them.
  std::stable_sort(m_tokens.begin(), m_tokens.end(), [](const Token& a, const Token& b) {
    return a.content.size() != b.content.size() ? a.content.size() > b.content.size() : a.content < b.content;
  });
  TokenIds firstOfContent[2];
  for (std::size_t index = 0; index < m_tokens.size(); ++index) {
    m_indexOfId.emplace(m_tokens[index].id, index);
    firstOfContent[m_tokens[index].normalized].emplace(m_tokens[index].content,
                                                       static_cast<std::int32_t>(index));
  }
  for (const bool normalized : {false, true}) m_trie[normalized] = TokenTrie(firstOfContent[normalized]);
}

bool AddedTokens::anyHoldsWhiteSpace() const {
  return std::any_of(m_tokens.begin(), m_tokens.end(), [](const Token& token) {
    return token.content.find_first_of(" \t\n\v\f\r") != std::string::npos;
  });
}

std::optional<AddedTokens::Match> AddedTokens::findNext(std::string_view text, std::size_t from,
                                                        bool normalized) const {
  const std::bitset<256>& firstBytes = m_firstBytes[normalized];
  if (firstBytes.none()) return std::nullopt;
  const TokenTrie& trie = m_trie[normalized];
  // The tokens that start at one place, shortest first: indices of their first tokens.
  thread_local std::vector<std::int32_t> found;
  std::uint64_t steps = 0;
  for (std::size_t at = from; at < text.size(); ++at) {
    if (!firstBytes.test(static_cast<unsigned char>(text[at]))) continue;
    found.clear();
    TokenTrie::Node node = TokenTrie::kRoot;
    for (std::size_t end = at; end < text.size();) {
      node = trie.child(node, text[end++]);
      if (node == TokenTrie::kNoNode) break;
      ++steps;
      if (trie.id(node) >= 0) found.push_back(trie.id(node));
    }
    for (auto first = found.rbegin(); first != found.rend(); ++first) {
      for (auto index = static_cast<std::size_t>(*first);
           index < m_tokens.size() &&
           m_tokens[index].content == m_tokens[static_cast<std::size_t>(*first)].content;
           ++index) {
        const Token& token = m_tokens[index];
        if (token.normalized != normalized) continue;
        const std::size_t end = at + token.content.size();
        if (token.singleWord) {
          if (at > 0 && isWordCharacter(codePointBefore(text, at))) continue;
          std::size_t after = end;
          if (end < text.size() && isWordCharacter(nextCodePoint(text, after))) continue;
        }
        Match match{at, end, token.id};
        if (token.leftStrip)
          while (match.begin > from && u_isUWhiteSpace(codePointBefore(text, match.begin)))
            match.begin =
                static_cast<std::size_t>(match.begin - U8_LENGTH(codePointBefore(text, match.begin)));
        if (token.rightStrip) {
          for (std::size_t next = match.end; match.end < text.size(); match.end = next)
            if (!u_isUWhiteSpace(nextCodePoint(text, next))) break;
        }
        TokenTrie::countSteps(steps);
        return match;
      }
    }
  }
  TokenTrie::countSteps(steps);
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
