#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tokenizers/detail/JsonFields.h"
#include "platform/tokenizers/detail/Regex.h"

namespace mindloom::platform::tokenizers::detail {

// The rewrite of a Replace normalizer or decoder: every match of its pattern, left to right
// and not overlapping, becomes its content. An empty pattern matches nothing.
// Immutable after construction; thread-safe.
class Replacement {
 public:
  // Throws TokenizerError, naming `owner`, for a regular expression PCRE2 does not accept.
  Replacement(const PatternField& pattern, std::string content, std::string_view owner);

  // Rewrites valid UTF-8 `text` in place. Throws TokenizerError when a pattern limit stops
  // the search.
  void apply(std::string& text) const;

 private:
  const std::string m_literal;   // the pattern when it is plain text
  std::optional<Regex> m_regex;  // the pattern when it is a regular expression; set once
  const std::string m_content;
};

}  // namespace mindloom::platform::tokenizers::detail
