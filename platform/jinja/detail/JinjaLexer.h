#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/jinja/ChatTemplateError.h"

namespace mindloom::platform::jinja::detail {

struct JinjaToken {
  enum class Type {
    Text,           // literal output between tags, whitespace control already applied
    VariableBegin,  // {{
    VariableEnd,    // }}
    BlockBegin,     // {%
    BlockEnd,       // %}
    Name,
    String,   // text holds the decoded value
    Integer,  // text holds the digits, underscores removed
    Float,
    Operator,  // text holds the operator: "+", "//", "==", "(", ...
    End,
  };
  Type type;
  std::string text;
  TemplatePosition position;
};

// Splits template source into tokens with the whitespace rules of Hugging Face chat
// templating: trim_blocks (the newline after a block tag or comment is dropped) and
// lstrip_blocks (spaces and tabs before a block tag or comment on its own line are dropped),
// "-" beside a delimiter strips all whitespace on that side and "+" turns lstrip/trim off.
// Line ends are normalised to "\n" and one trailing newline of the source is dropped, as
// Jinja2 does. Comments produce no tokens. The last token is End.
// Throws ChatTemplateError (Syntax) for an unclosed tag, comment or string, or a stray character.
std::vector<JinjaToken> tokenizeJinja(std::string_view source);

}  // namespace mindloom::platform::jinja::detail
