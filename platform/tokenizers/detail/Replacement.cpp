#include "platform/tokenizers/detail/Replacement.h"

namespace mindloom::platform::tokenizers::detail {

Replacement::Replacement(const PatternField& pattern, std::string content, std::string_view owner)
    : m_literal(pattern.literal ? pattern.text : std::string()), m_content(std::move(content)) {
  if (!pattern.literal) m_regex.emplace(pattern.text, /*literal=*/false, owner);
}

void Replacement::apply(std::string& text) const {
  std::string result;
  std::size_t copied = 0;
  if (m_regex) {
    std::vector<Regex::Match> matches;
    m_regex->findAll(text, matches);
    if (matches.empty()) return;
    for (const Regex::Match& match : matches) {
      result.append(text, copied, match.begin - copied);
      result += m_content;
      copied = match.end;
    }
  } else {
    if (m_literal.empty()) return;
    std::size_t at = text.find(m_literal);
    if (at == std::string::npos) return;
    for (; at != std::string::npos; at = text.find(m_literal, copied)) {
      result.append(text, copied, at - copied);
      result += m_content;
      copied = at + m_literal.size();
    }
  }
  result.append(text, copied, std::string::npos);
  text = std::move(result);
}

}  // namespace mindloom::platform::tokenizers::detail
