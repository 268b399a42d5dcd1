/*
 * Parses the source once at construction into an immutable body. Each render builds its own
 * variables from the JSON context and its own renderer, so calls share only the read-only parse.
 */
#include "platform/jinja/JinjaTemplate.h"

#include "platform/jinja/detail/JinjaParser.h"
#include "platform/jinja/detail/JinjaRenderer.h"

namespace mindloom::platform::jinja {

struct JinjaTemplate::Parsed {
  detail::JinjaBody body;
};

JinjaTemplate::JinjaTemplate(std::string_view source)
    : m_parsed(std::make_unique<const Parsed>(Parsed{detail::parseJinja(source)})) {}

JinjaTemplate::~JinjaTemplate() = default;
JinjaTemplate::JinjaTemplate(JinjaTemplate&&) noexcept = default;
JinjaTemplate& JinjaTemplate::operator=(JinjaTemplate&&) noexcept = default;

std::string JinjaTemplate::render(const nlohmann::ordered_json& context,
                                  const JinjaRenderOptions& options) const {
  detail::JinjaDict variables;
  // A context that is not an object gives no variables, so every name is undefined.
  if (context.is_object()) {
    for (const auto& [name, value] : context.items())
      variables.set(name, detail::JinjaValue::fromJson(value));
  }
  // The clock is read once per render when options.now is unset.
  detail::JinjaRenderer renderer(options.limits, options.now.value_or(std::chrono::system_clock::now()));
  return renderer.render(m_parsed->body, variables);
}

}  // namespace mindloom::platform::jinja
