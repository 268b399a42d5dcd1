#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Uuid.h"

namespace mindloom {

// One message of a conversation handed to the language-model layer. Not persisted; the chat
// history keeps its own records.
struct LLMChatMessage {
  enum class MessageRole { User, Assistant, Tool };

  platform::Uuid id;  // chosen by the creator; identifies the message
  MessageRole role = MessageRole::User;
  std::string content;  // empty while an answer has not started

  bool operator==(const LLMChatMessage&) const = default;
};

// "user", "assistant", "tool".
std::string_view rawValue(LLMChatMessage::MessageRole role);
// Exactly one of the three raw texts (case-sensitive); none for any other text.
std::optional<LLMChatMessage::MessageRole> messageRoleFromRawValue(std::string_view text);

}  // namespace mindloom

// Hashes the id, then the role's raw text, then the content, so that equal messages hash alike.
template <>
struct std::hash<mindloom::LLMChatMessage> {
  std::size_t operator()(const mindloom::LLMChatMessage& message) const noexcept;
};
