#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/jinja/ChatTemplateError.h"
#include "platform/jinja/JinjaTemplate.h"

namespace mindloom::platform::tokenizers {

// A call of a tool that an assistant message made.
struct ChatToolCall {
  std::string name;
  // An object, or its JSON text where a template writes the arguments as they are (DeepSeek).
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  // The call's id, which some templates require (Mistral's are nine letters and digits).
  std::optional<std::string> id = std::nullopt;
};

// One piece of a message whose content is a list, as multimodal templates iterate it:
// {"type": "text", "text": ...} or {"type": "image"}.
struct ChatContentPart {
  enum class Type { Text, Image };
  Type type = Type::Text;
  std::string text;  // of a text part

  static ChatContentPart textPart(std::string text) { return {Type::Text, std::move(text)}; }
  static ChatContentPart image() { return {Type::Image, {}}; }
};

// What a message says: text, the common case, made from a string; none (the template sees
// None), as an assistant message that only calls tools has; or a list of parts.
class ChatContent {
 public:
  // Empty text. From a string implicitly, so that a message is written as {"user", "Hi"}.
  ChatContent() = default;
  ChatContent(std::string text) : m_value(std::move(text)) {}
  ChatContent(const char* text) : m_value(std::string(text)) {}
  static ChatContent none() { return ChatContent(Value(std::in_place_index<0>)); }
  static ChatContent parts(std::vector<ChatContentPart> parts) {
    return ChatContent(Value(std::in_place_index<2>, std::move(parts)));
  }

  bool isNone() const { return m_value.index() == 0; }
  bool isText() const { return m_value.index() == 1; }
  bool isParts() const { return m_value.index() == 2; }
  // Each requires the matching kind.
  const std::string& text() const { return std::get<1>(m_value); }
  const std::vector<ChatContentPart>& parts() const { return std::get<2>(m_value); }

 private:
  using Value = std::variant<std::monostate, std::string, std::vector<ChatContentPart>>;
  explicit ChatContent(Value value) : m_value(std::move(value)) {}

  Value m_value{std::in_place_index<1>};
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"; the template decides what others mean
  ChatContent content;
  // The members below have initializers so that a message may be written {role, content}.
  std::vector<ChatToolCall> toolCalls = {};
  // An assistant message's reasoning, kept apart from its content (Qwen3 writes it in <think>).
  std::optional<std::string> reasoningContent = std::nullopt;
  // A tool message's answer to the call with this id.
  std::optional<std::string> toolCallId = std::nullopt;
};

struct ChatTemplateInput {
  std::vector<ChatMessage> messages;
  // Tool descriptions (a JSON list), given to the template unchanged and in their key order;
  // none gives the template `tools` = None.
  std::optional<nlohmann::ordered_json> tools;
  bool addGenerationPrompt = true;
  // Further template variables, such as {"enable_thinking": false} for Qwen3.
  nlohmann::ordered_json extraContext = nlohmann::ordered_json::object();
};

struct ChatPrompt {
  std::string text;
  // Whether the text already starts with the BOS token's text. The tokenizer then adds no
  // BOS of its own, so that the ids hold exactly one.
  bool startsWithBos = false;
};

// A model's chat template: turns a conversation into the prompt text the model was trained
// on, as Hugging Face's apply_chat_template does. The template sees `messages`, each a dict
// in this order: "role"; "content" (a string, None, or a list of {"type": "text", "text"}
// and {"type": "image"}); "reasoning_content" when there is some; "tool_calls" when there
// are tool calls, as a list of {"id" (when the call has one), "type": "function",
// "function": {"name", "arguments"}}; "tool_call_id" when there is one. It also
// sees `tools`, `add_generation_prompt`, `bos_token` and `eos_token` (when the model has
// them) and the extra context.
//
// Immutable once built: render() may run on several threads at once.
class ChatTemplate {
 public:
  // Throws ChatTemplateError: MissingTemplate when `source` is absent or empty, Syntax when
  // it does not parse.
  ChatTemplate(const std::optional<std::string>& source, std::optional<std::string> bosToken,
               std::optional<std::string> eosToken);

  // The template and special tokens of a tokenizer_config.json: "chat_template" is the text
  // or a list of {"name", "template"} of which "default" is used; "bos_token" and
  // "eos_token" are text, {"content": text} or null.
  // Throws ChatTemplateError: MissingTemplate when the config has no usable template,
  // Syntax when it does not parse.
  static ChatTemplate fromTokenizerConfig(const nlohmann::json& config);

  // Throws ChatTemplateError: Raised when the template rejects the conversation through
  // raise_exception() (for example a role order it does not support), LimitExceeded or
  // Render for a template that fails while rendering.
  ChatPrompt render(const ChatTemplateInput& input, const jinja::JinjaRenderOptions& options = {}) const;

  const std::optional<std::string>& bosToken() const { return m_bosToken; }
  const std::optional<std::string>& eosToken() const { return m_eosToken; }

 private:
  jinja::JinjaTemplate m_template;
  const std::optional<std::string> m_bosToken;
  const std::optional<std::string> m_eosToken;
};

}  // namespace mindloom::platform::tokenizers
