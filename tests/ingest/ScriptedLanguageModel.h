#pragma once

// A language model whose answers the test writes: the entity request (its prompt starts with
// "### Task") and the relation request (it starts with "/no_think") each get the answer of a
// function of the text the prompt carries. Records every request. Thread-safe.

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ingest/LanguageModelChat.h"

namespace mindloom::testing {

class ScriptedLanguageModel : public LanguageModelChat {
 public:
  struct Request {
    std::vector<LLMChatMessage> messages;
    std::string context;
  };
  using Answer = std::function<std::string(const std::string& prompt)>;

  std::string chat(const std::vector<LLMChatMessage>& messages, const std::string& context,
                   std::stop_token) override {
    Answer answer;
    {
      std::lock_guard lock(m_mutex);
      m_requests.push_back({messages, context});
      const std::string& prompt = messages.empty() ? std::string() : messages.front().content;
      answer = prompt.starts_with("/no_think") ? relationAnswer : entityAnswer;
    }
    if (!answer) throw std::runtime_error("no answer scripted");
    return answer(messages.front().content);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> texts;
    for (const Request& request : requests()) texts.push_back(request.messages.front().content);
    return texts;
  }

  // Set before the code under test runs.
  Answer entityAnswer;
  Answer relationAnswer;

 private:
  mutable std::mutex m_mutex;
  std::vector<Request> m_requests;
};

}  // namespace mindloom::testing
