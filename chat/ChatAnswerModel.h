#pragma once

#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/languagemodel/LLMChatMessage.h"

class QObject;

namespace mindloom {

class LocalLLMStrategy;

// What the chat pipeline needs of the language model: the streamed answer to a conversation
// grounded in a context (empty: none), as LocalLLMStrategy::chatStream gives it. Tests script
// answers behind the same interface. Main thread only.
class ChatAnswerModel {
 public:
  struct Handler {
    std::function<void(const std::string& chunk)> onChunk;
    // The error that ended the answer, or null when it finished.
    std::function<void(std::exception_ptr error)> onEnd;
  };

  virtual ~ChatAnswerModel() = default;

  // Starts the answer and returns at once; never throws, every failure ends the answer. The
  // handler is called on the main thread: each chunk in order, then onEnd exactly once; not
  // at all once `receiver` is destroyed. A stop request through `stop` (made on the main
  // thread) ends the model's generation within one decoding step: no chunk follows it, and the
  // answer ends with onEnd(null), or with the error that came first.
  virtual void streamAnswer(const std::vector<LLMChatMessage>& messages, std::string_view context,
                            QObject* receiver, Handler handler, std::stop_token stop) = 0;
};

// The application's answers: LocalLLMStrategy::chatStream, each piece and the end handed from the
// loader's thread to the main thread.
class LocalLLMStrategyAnswers : public ChatAnswerModel {
 public:
  // `strategy` must outlive the object.
  explicit LocalLLMStrategyAnswers(LocalLLMStrategy& strategy) : m_strategy(strategy) {}

  void streamAnswer(const std::vector<LLMChatMessage>& messages, std::string_view context, QObject* receiver,
                    Handler handler, std::stop_token stop) override;

 private:
  LocalLLMStrategy& m_strategy;
};

}  // namespace mindloom
