#pragma once

#include <cstddef>
#include <functional>
#include <variant>

#include "model/KnowledgeBaseMetadata.h"

namespace mindloom {

// What the detail area of the main window shows. A value: the sidebar writes it, the router
// builds the screen for it. Two modes are equal when they are the same case with equal
// payloads; a knowledge base compares on all five fields of its record, so a renamed copy of
// the same knowledge base is another mode.
struct NavigationMode {
  // A new chat, not stored yet; its identifier is fresh for every new chat and is the chat
  // screen's identity.
  struct Chat {
    Uuid id;
    friend bool operator==(const Chat&, const Chat&) = default;
  };
  // A stored chat, by the id of its session.
  struct ChatSession {
    Uuid id;
    friend bool operator==(const ChatSession&, const ChatSession&) = default;
  };
  struct Search {
    friend bool operator==(const Search&, const Search&) = default;
  };
  struct KnowledgeBase {
    KnowledgeBaseMetadata record;
    friend bool operator==(const KnowledgeBase&, const KnowledgeBase&) = default;
  };

  // The cases in their designed order; the index is the case number the hash starts with.
  std::variant<Chat, ChatSession, Search, KnowledgeBase> value;

  // A chat with a freshly generated identifier.
  static NavigationMode newChat() { return {Chat{Uuid::random()}}; }

  friend bool operator==(const NavigationMode&, const NavigationMode&) = default;
};

}  // namespace mindloom

// Consistent with equality: the case number, then the payload (the identifier, or the
// knowledge base's fields in order, its description as a presence flag before the text).
template <>
struct std::hash<mindloom::NavigationMode> {
  std::size_t operator()(const mindloom::NavigationMode& mode) const noexcept;
};
