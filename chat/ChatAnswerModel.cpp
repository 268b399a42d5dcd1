#include "chat/ChatAnswerModel.h"

#include <memory>

#include "runtime/LocalLLMStrategy.h"

namespace mindloom {

void LocalLLMStrategyAnswers::streamAnswer(const std::vector<LLMChatMessage>& messages,
                                           const QString& context, QObject* receiver, Handler handler) {
  LLMChatStream* stream = m_strategy.chatStream(messages, context);
  const auto shared = std::make_shared<Handler>(std::move(handler));
  QObject::connect(stream, &LLMChatStream::chunkReceived, receiver,
                   [shared](const QString& chunk) { shared->onChunk(chunk); });
  QObject::connect(stream, &LLMChatStream::finished, receiver, [shared] { shared->onEnd(nullptr); });
  // The stream deletes itself only after this signal, so its error is still there.
  QObject::connect(stream, &LLMChatStream::failed, receiver,
                   [shared, stream] { shared->onEnd(stream->error()); });
}

}  // namespace mindloom
