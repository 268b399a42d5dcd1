#include "ingest/LanguageModelChat.h"

#include "ingest/AnalysisError.h"
#include "runtime/languagemodel/LocalLLMStrategy.h"

namespace mindloom {

std::string LocalLLMStrategyChat::chat(const std::vector<LLMChatMessage>& messages,
                                       const std::string& context, std::stop_token stop) {
  if (stop.stop_requested()) throw AnalysisError::cancelledByUser();
  std::string answer = m_strategy.chat(messages, context, stop);
  // The stop cut the answer short (or ended the wait for the model's load): it is not an answer.
  if (stop.stop_requested()) throw AnalysisError::cancelledByUser();
  return answer;
}

}  // namespace mindloom
