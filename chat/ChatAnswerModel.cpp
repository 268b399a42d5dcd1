/*
 * Turns LocalLLMStrategy's chatStream callbacks, which arrive on the loader's thread, into calls
 * of a ChatAnswerModel handler on the main thread. Each callback posts a closure through
 * onMainThread, bound to the receiver, and the handler sits behind a shared pointer so that every
 * posted closure can still reach it after streamAnswer has returned.
 */
#include "chat/ChatAnswerModel.h"

#include <QPointer>
#include <memory>

#include "platform/async/MainThreadResult.h"
#include "runtime/languagemodel/LocalLLMStrategy.h"

namespace mindloom {

void LocalLLMStrategyAnswers::streamAnswer(const std::vector<LLMChatMessage>& messages,
                                           std::string_view context, QObject* receiver, Handler handler,
                                           std::stop_token stop) {
  const QPointer<QObject> target(receiver);
  // Shared because both callbacks and each closure they post need the handler long after this
  // call.
  const auto shared = std::make_shared<const Handler>(std::move(handler));
  m_strategy.chatStream(
      messages, context,
      {.onPiece =
           [target, shared, stop](std::string_view piece) {
             // The piece is copied into the closure, since the view need not outlive the callback.
             platform::async::onMainThread(target, [shared, stop, chunk = std::string(piece)] {
               // A chunk on its way when the stop was asked for (on the main thread) is dropped.
               if (!stop.stop_requested()) shared->onChunk(chunk);
             });
           },
       .onFinished =
           [target, shared](std::exception_ptr error) {
             platform::async::onMainThread(target, [shared, error] { shared->onEnd(error); });
           }},
      stop);
}

}  // namespace mindloom
