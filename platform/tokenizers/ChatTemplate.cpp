#include "platform/tokenizers/ChatTemplate.h"

namespace mindloom::platform::tokenizers {
namespace {

using jinja::ChatTemplateError;
using jinja::JinjaRenderOptions;

using OrderedJson = nlohmann::ordered_json;

const std::string& requireTemplate(const std::optional<std::string>& source) {
  if (!source || source->empty()) throw ChatTemplateError::missingTemplate();
  return *source;
}

// A special token is written either as its text or as an added-token object.
std::optional<std::string> specialToken(const nlohmann::json& config, const char* key) {
  const auto found = config.find(key);
  if (found == config.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_object()) {
    const auto content = found->find("content");
    if (content != found->end() && content->is_string()) return content->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> templateText(const nlohmann::json& config) {
  const auto found = config.find("chat_template");
  if (found == config.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_array()) {
    for (const auto& named : *found) {
      if (!named.is_object()) continue;
      const auto name = named.find("name");
      const auto text = named.find("template");
      if (name != named.end() && *name == "default" && text != named.end() && text->is_string()) {
        return text->get<std::string>();
      }
    }
  }
  return std::nullopt;
}

OrderedJson contentJson(const ChatContent& content) {
  if (content.isNone()) return nullptr;
  if (content.isText()) return content.text();
  OrderedJson parts = OrderedJson::array();
  for (const ChatContentPart& part : content.parts()) {
    if (part.type == ChatContentPart::Type::Image) {
      parts.push_back({{"type", "image"}});
    } else {
      parts.push_back({{"type", "text"}, {"text", part.text}});
    }
  }
  return parts;
}

OrderedJson messageJson(const ChatMessage& message) {
  OrderedJson json = {{"role", message.role}, {"content", contentJson(message.content)}};
  if (message.reasoningContent) json["reasoning_content"] = *message.reasoningContent;
  if (!message.toolCalls.empty()) {
    OrderedJson calls = OrderedJson::array();
    for (const ChatToolCall& call : message.toolCalls) {
      OrderedJson json = OrderedJson::object();
      if (call.id) json["id"] = *call.id;
      json["type"] = "function";
      json["function"] = {{"name", call.name}, {"arguments", call.arguments}};
      calls.push_back(std::move(json));
    }
    json["tool_calls"] = std::move(calls);
  }
  if (message.toolCallId) json["tool_call_id"] = *message.toolCallId;
  return json;
}

}  // namespace

ChatTemplate::ChatTemplate(const std::optional<std::string>& source, std::optional<std::string> bosToken,
                           std::optional<std::string> eosToken)
    : m_template(requireTemplate(source)), m_bosToken(std::move(bosToken)), m_eosToken(std::move(eosToken)) {}

ChatTemplate ChatTemplate::fromTokenizerConfig(const nlohmann::json& config) {
  if (!config.is_object()) throw ChatTemplateError::missingTemplate();
  return ChatTemplate(templateText(config), specialToken(config, "bos_token"),
                      specialToken(config, "eos_token"));
}

ChatPrompt ChatTemplate::render(const ChatTemplateInput& input, const JinjaRenderOptions& options) const {
  OrderedJson context = OrderedJson::object();
  if (m_bosToken) context["bos_token"] = *m_bosToken;
  if (m_eosToken) context["eos_token"] = *m_eosToken;
  if (input.extraContext.is_object()) {
    for (const auto& [name, value] : input.extraContext.items()) context[name] = value;
  }
  OrderedJson messages = OrderedJson::array();
  for (const ChatMessage& message : input.messages) messages.push_back(messageJson(message));
  context["messages"] = std::move(messages);
  context["tools"] = input.tools ? *input.tools : OrderedJson();
  context["add_generation_prompt"] = input.addGenerationPrompt;

  ChatPrompt prompt;
  prompt.text = m_template.render(context, options);
  prompt.startsWithBos = m_bosToken && !m_bosToken->empty() && prompt.text.starts_with(*m_bosToken);
  return prompt;
}

}  // namespace mindloom::platform::tokenizers
