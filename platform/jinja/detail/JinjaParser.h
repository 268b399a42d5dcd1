#pragma once

#include <string_view>

#include "platform/jinja/detail/JinjaAst.h"

namespace mindloom::platform::jinja::detail {

// How deeply blocks may nest inside blocks, and expressions inside expressions. Real chat
// templates stay far below; the cap keeps a hostile template from exhausting the stack
// while it is parsed, rendered or destroyed.
inline constexpr int kMaxJinjaNesting = 128;

// Parses a template into its statements. Unknown tags, filters and tests are reported here,
// as Jinja2 reports them when it compiles a template.
// Throws ChatTemplateError (Syntax) with the line and column of the offending token.
JinjaBody parseJinja(std::string_view source);

}  // namespace mindloom::platform::jinja::detail
