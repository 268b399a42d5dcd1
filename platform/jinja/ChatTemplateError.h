#pragma once

#include <stdexcept>
#include <string>

namespace mindloom::platform::jinja {

// Where in a template's text something is: 1-based line and column (columns count
// characters, not bytes).
struct TemplatePosition {
  int line = 1;
  int column = 1;
};

// The one error type of chat templates and their template language. what() says what went
// wrong and, except for a missing template, where:
//   MissingTemplate  "The model has no chat template"
//   Syntax           "Chat template syntax error at line <l>, column <c>: <message>"
//   Render           "Chat template error at line <l>, column <c>: <message>"
//   Raised           "Chat template error at line <l>, column <c>: <message of raise_exception>"
//   LimitExceeded    "Chat template error at line <l>, column <c>: <which limit>"
class ChatTemplateError : public std::runtime_error {
 public:
  enum class Kind { MissingTemplate, Syntax, Render, Raised, LimitExceeded };

  static ChatTemplateError missingTemplate() {
    return ChatTemplateError(Kind::MissingTemplate, "The model has no chat template", {}, {0, 0});
  }
  static ChatTemplateError at(Kind kind, TemplatePosition position, const std::string& message) {
    const std::string prefix = kind == Kind::Syntax ? "Chat template syntax error" : "Chat template error";
    return ChatTemplateError(kind,
                             prefix + " at line " + std::to_string(position.line) + ", column " +
                                 std::to_string(position.column) + ": " + message,
                             message, position);
  }

  Kind kind() const noexcept { return m_kind; }
  // The message without the position; for Raised, exactly the template's own text.
  const std::string& message() const noexcept { return m_message; }
  // Line and column 0 for a missing template.
  TemplatePosition position() const noexcept { return m_position; }

 private:
  ChatTemplateError(Kind kind, const std::string& description, std::string message, TemplatePosition position)
      : std::runtime_error(description), m_kind(kind), m_message(std::move(message)), m_position(position) {}

  Kind m_kind;
  std::string m_message;
  TemplatePosition m_position;
};

}  // namespace mindloom::platform::jinja
