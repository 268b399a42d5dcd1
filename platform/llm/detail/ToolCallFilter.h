#pragma once

// Private to platform/llm: how LanguageModel tells tool calls in generated text apart.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/llm/LanguageModel.h"

namespace mindloom::platform::llm::detail {

inline constexpr std::string_view kToolCallOpen = "<tool_call>";
inline constexpr std::string_view kToolCallClose = "</tool_call>";

// Splits generated text into plain text and the tool calls written between the markers. Text
// that might be the start of a marker is held back until the next piece tells.
class ToolCallFilter {
 public:
  explicit ToolCallFilter(const LanguageModelHandler& handler) : m_handler(handler) {}

  void feed(std::string_view piece) {
    m_buffer += piece;
    while (true) {
      if (!m_inCall) {
        const std::size_t open = m_buffer.find(kToolCallOpen);
        if (open == std::string::npos) {
          const std::size_t keep = partialMarkerLength(m_buffer, kToolCallOpen);
          emitText(m_buffer.substr(0, m_buffer.size() - keep));
          m_buffer.erase(0, m_buffer.size() - keep);
          return;
        }
        emitText(m_buffer.substr(0, open));
        m_buffer.erase(0, open + kToolCallOpen.size());
        m_inCall = true;
      }
      const std::size_t close = m_buffer.find(kToolCallClose);
      if (close == std::string::npos) return;
      finishCall(m_buffer.substr(0, close));
      m_buffer.erase(0, close + kToolCallClose.size());
      m_inCall = false;
    }
  }

  // An unclosed call at the end of the answer was not a call: it goes out as text.
  void finish() {
    emitText((m_inCall ? std::string(kToolCallOpen) : std::string()) + m_buffer);
    m_buffer.clear();
    m_inCall = false;
  }

 private:
  using OrderedJson = nlohmann::ordered_json;

  static std::size_t partialMarkerLength(std::string_view text, std::string_view marker) {
    for (std::size_t length = std::min(text.size(), marker.size() - 1); length > 0; --length)
      if (text.ends_with(marker.substr(0, length))) return length;
    return 0;
  }

  void emitText(const std::string& text) {
    if (!text.empty() && m_handler.onText) m_handler.onText(text);
  }

  // A body that is not {"name": text, ...} was not a call the caller can run: it stays text.
  void finishCall(const std::string& body) {
    const OrderedJson call = OrderedJson::parse(body, nullptr, false);
    const auto name = call.is_object() ? call.find("name") : call.end();
    if (call.is_discarded() || !call.is_object() || name == call.end() || !name->is_string()) {
      emitText(std::string(kToolCallOpen) + body + std::string(kToolCallClose));
      return;
    }
    LanguageModelToolCall toolCall{.name = name->get<std::string>()};
    if (const auto arguments = call.find("arguments"); arguments != call.end())
      toolCall.argumentsJson = arguments->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    if (m_handler.onToolCall) m_handler.onToolCall(toolCall);
  }

  const LanguageModelHandler& m_handler;
  std::string m_buffer;
  bool m_inCall = false;
};

}  // namespace mindloom::platform::llm::detail
