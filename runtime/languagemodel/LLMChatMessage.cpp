/*
 * Maps message roles to and from their raw texts. Hashes a message from its id, the role's raw
 * text and its content, which are the three fields the defaulted operator== compares.
 */
#include "runtime/languagemodel/LLMChatMessage.h"

namespace mindloom {

std::string_view rawValue(LLMChatMessage::MessageRole role) {
  switch (role) {
    case LLMChatMessage::MessageRole::User:
      return "user";
    case LLMChatMessage::MessageRole::Assistant:
      return "assistant";
    case LLMChatMessage::MessageRole::Tool:
      return "tool";
  }
  return "user";  // unreachable: every role is listed above
}

std::optional<LLMChatMessage::MessageRole> messageRoleFromRawValue(std::string_view text) {
  if (text == "user") return LLMChatMessage::MessageRole::User;
  if (text == "assistant") return LLMChatMessage::MessageRole::Assistant;
  if (text == "tool") return LLMChatMessage::MessageRole::Tool;
  return std::nullopt;
}

}  // namespace mindloom

std::size_t std::hash<mindloom::LLMChatMessage>::operator()(
    const mindloom::LLMChatMessage& message) const noexcept {
  std::size_t seed = 0;
  const auto combine = [&seed](std::size_t value) {
    // Each value is mixed with shifted copies of the seed so far, so the same fields combined in
    // another order give another hash; unsigned overflow wraps, which is well defined.
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  };
  combine(std::hash<mindloom::platform::Uuid>{}(message.id));
  combine(std::hash<std::string_view>{}(mindloom::rawValue(message.role)));
  combine(std::hash<std::string>{}(message.content));
  return seed;
}
