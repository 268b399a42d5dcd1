#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/jinja/ChatTemplateError.h"
#include "platform/jinja/JinjaTemplate.h"

namespace mindloom::platform::tokenizers {

// A call of a tool that an assistant message made.
struct ChatToolCall {
  std::string name;
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"; the template decides what others mean
  std::string content;
  std::vector<ChatToolCall> toolCalls;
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
// on, as Hugging Face's apply_chat_template does. The template sees `messages` (each with
// "role", "content" and, when there are tool calls, "tool_calls" as a list of
// {"type": "function", "function": {"name", "arguments"}}), `tools`, `add_generation_prompt`,
// `bos_token` and `eos_token` (when the model has them) and the extra context.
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
