#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "runtime/languagemodel/LLMChatMessage.h"

namespace mindloom {

class LocalLLMStrategy;

// What the analysis needs of the language model: the whole answer to a conversation, as
// LocalLLMStrategy::chat gives it, for a caller on a worker thread. Tests script the answers
// behind the same interface.
// Implementations are thread-safe; chat() blocks.
class LanguageModelChat {
 public:
  virtual ~LanguageModelChat() = default;

  // The whole answer to `messages` with `context` (empty: no knowledge-base context). Throws
  // the model's error; a stop request through `stop` ends the wait by throwing
  // AnalysisError cancelledByUser.
  virtual std::string chat(const std::vector<LLMChatMessage>& messages, const std::string& context,
                           std::stop_token stop) = 0;
};

// The application's language model: LocalLLMStrategy::chat, which generates on the calling
// worker thread. Never called on the main thread.
class LocalLLMStrategyChat : public LanguageModelChat {
 public:
  // `strategy` must outlive every call.
  explicit LocalLLMStrategyChat(LocalLLMStrategy& strategy) : m_strategy(strategy) {}

  std::string chat(const std::vector<LLMChatMessage>& messages, const std::string& context,
                   std::stop_token stop) override;

 private:
  LocalLLMStrategy& m_strategy;
};

}  // namespace mindloom
