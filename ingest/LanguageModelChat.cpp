#include "ingest/LanguageModelChat.h"

#include <QPointer>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "ingest/AnalysisError.h"
#include "runtime/LocalLLMStrategy.h"

namespace mindloom {
namespace {

// The answer as it arrives on the strategy's thread, for the waiting worker.
struct Answer {
  std::mutex mutex;
  std::condition_variable_any arrived;
  // Guarded by mutex:
  QString text;
  std::exception_ptr error;
  bool ended = false;
  bool abandoned = false;  // the worker stopped waiting: the answer is not to be started
  // Used on the strategy's thread only.
  QPointer<LLMChatStream> stream;
};

}  // namespace

std::string LocalLLMStrategyChat::chat(const std::vector<LLMChatMessage>& messages,
                                       const std::string& context, std::stop_token stop) {
  if (stop.stop_requested()) throw AnalysisError::cancelledByUser();
  auto answer = std::make_shared<Answer>();
  QMetaObject::invokeMethod(
      &m_strategy,
      [answer, messages, context, &strategy = m_strategy] {
        {
          std::lock_guard lock(answer->mutex);
          if (answer->abandoned) return;
        }
        LLMChatStream* stream = strategy.chatStream(messages, QString::fromStdString(context));
        answer->stream = stream;
        QObject::connect(stream, &LLMChatStream::chunkReceived, stream, [answer](const QString& chunk) {
          std::lock_guard lock(answer->mutex);
          answer->text += chunk;
        });
        const auto end = [answer](std::exception_ptr error) {
          std::lock_guard lock(answer->mutex);
          answer->error = std::move(error);
          answer->ended = true;
          answer->arrived.notify_all();
        };
        QObject::connect(stream, &LLMChatStream::finished, stream, [end] { end(nullptr); });
        QObject::connect(stream, &LLMChatStream::failed, stream, [end, stream] { end(stream->error()); });
      },
      Qt::QueuedConnection);

  std::unique_lock lock(answer->mutex);
  if (!answer->arrived.wait(lock, stop, [&] { return answer->ended; })) {
    answer->abandoned = true;
    // Nobody waits for the rest of the answer: the generation stops within a decoding step.
    QMetaObject::invokeMethod(
        &m_strategy,
        [answer] {
          if (answer->stream) answer->stream->cancel();
        },
        Qt::QueuedConnection);
    throw AnalysisError::cancelledByUser();
  }
  if (answer->error) std::rethrow_exception(answer->error);
  return answer->text.toStdString();
}

}  // namespace mindloom
