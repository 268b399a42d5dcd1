#include "chat/ChatAnswerModel.h"

#include <QPointer>
#include <functional>
#include <memory>

#include "runtime/LocalLLMStrategy.h"

namespace mindloom {

void LocalLLMStrategyAnswers::streamAnswer(const std::vector<LLMChatMessage>& messages,
                                           const QString& context, QObject* receiver, Handler handler,
                                           std::stop_token stop) {
  LLMChatStream* stream = m_strategy.chatStream(messages, context);
  // The stop cancels the stream for as long as it lives; the callback goes with the stream's
  // connections when it deletes itself.
  const QPointer<LLMChatStream> target(stream);
  const auto cancel = std::make_shared<std::stop_callback<std::function<void()>>>(
      std::move(stop), std::function<void()>([target] {
        if (target) target->cancel();
      }));
  QObject::connect(stream, &QObject::destroyed, [cancel] {});
  const auto shared = std::make_shared<Handler>(std::move(handler));
  QObject::connect(stream, &LLMChatStream::chunkReceived, receiver,
                   [shared](const QString& chunk) { shared->onChunk(chunk); });
  QObject::connect(stream, &LLMChatStream::finished, receiver, [shared] { shared->onEnd(nullptr); });
  // The stream deletes itself only after this signal, so its error is still there.
  QObject::connect(stream, &LLMChatStream::failed, receiver,
                   [shared, stream] { shared->onEnd(stream->error()); });
}

}  // namespace mindloom
