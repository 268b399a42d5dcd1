#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/jinja/ChatTemplateError.h"

namespace mindloom::platform::jinja {

// What one render may use. A template comes with a downloaded model and is not trusted:
// without these caps nested loops, doubling strings or recursive macros could hang the
// app or exhaust its memory. Exceeding any of them fails the render (LimitExceeded).
struct JinjaLimits {
  // The rendered text, and any one string built on the way.
  std::size_t maxOutputBytes = 16 * 1024 * 1024;
  // Any one list built on the way.
  std::size_t maxListItems = 1024 * 1024;
  // Work: one step per expression or statement evaluated, loop iteration, and 64 bytes or
  // 4 list items copied, searched or compared. A long chat prompt takes some tens of
  // thousands.
  std::uint64_t maxSteps = 4'000'000;
  // Expressions and blocks being evaluated inside each other, macro calls included.
  int maxDepth = 400;
};

struct JinjaRenderOptions {
  JinjaLimits limits;
  // The time strftime_now() formats, in the local time zone; the current time when unset.
  std::optional<std::chrono::system_clock::time_point> now;
};

// A parsed template in the subset of Jinja2 that model chat templates are written in:
// output, if/elif/else, for/else with the loop variable and an item filter, set (also of
// namespace attributes and as a block), macros; Python-like values, operators, slicing,
// string and dict methods; the filters and tests those templates use; the globals
// namespace(), raise_exception() and strftime_now(). Whitespace follows Jinja2 with
// trim_blocks and lstrip_blocks on, as Hugging Face chat templating sets them, so output
// matches it byte for byte.
//
// Immutable once built: render() may run on several threads at once.
class JinjaTemplate {
 public:
  // Throws ChatTemplateError (Syntax) with the line and column of the first error: an
  // unclosed tag or block, an unknown tag, filter or test, nesting beyond the limit.
  explicit JinjaTemplate(std::string_view source);
  ~JinjaTemplate();
  JinjaTemplate(JinjaTemplate&&) noexcept;
  JinjaTemplate& operator=(JinjaTemplate&&) noexcept;
  JinjaTemplate(const JinjaTemplate&) = delete;
  JinjaTemplate& operator=(const JinjaTemplate&) = delete;

  // The text for the variables of `context` (a JSON object; null is Python's None, a
  // missing key is undefined). Throws ChatTemplateError: Raised for raise_exception(),
  // LimitExceeded past a limit, Render for any other error (an undefined value used, a type
  // that does not fit an operation).
  std::string render(const nlohmann::ordered_json& context, const JinjaRenderOptions& options = {}) const;

 private:
  struct Parsed;
  std::unique_ptr<const Parsed> m_parsed;
};

}  // namespace mindloom::platform::jinja
