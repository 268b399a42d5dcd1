#include "runtime/LocalLLMStrategy.h"

#include <spdlog/logger.h>

#include <QCoreApplication>
#include <QPointer>
#include <QPromise>
#include <algorithm>

#include "platform/base/ErrorDescription.h"
#include "platform/base/Logging.h"
#include "runtime/MLXLLMLoader.h"

namespace mindloom {
namespace {

constexpr std::int64_t kMaxTokens = 1024;
constexpr float kTemperature = 0.6f;
constexpr float kTopP = 0.95f;

}  // namespace

QString LLMChatStream::errorDescription() const {
  return m_error ? QString::fromStdString(platform::describe(m_error)) : QString();
}

void LLMChatStream::cancel() {
  if (m_ended) return;
  // Chunks the worker queued before it saw the stop are still on their way; they are dropped.
  m_cancelled = true;
  m_stop.request_stop();
}

void LLMChatStream::deliverChunk(const QString& chunk) {
  if (!m_ended && !m_cancelled) emit chunkReceived(chunk);
}

void LLMChatStream::deliverEnd(std::exception_ptr error) {
  if (m_ended) return;
  m_ended = true;
  m_error = std::move(error);
  if (m_error)
    emit failed();
  else
    emit finished();
  deleteLater();
}

const std::string& LocalLLMStrategy::knowledgeBaseSystemPrompt() {
  static const std::string prompt =
      "You are a Q&A assistant based on a professional knowledge base. Your task is to answer user questions "
      "based "
      "on the provided [Known Information].\n"
      "\n"
      "### Behavior Guidelines:\n"
      "1. **Faithful to Source**: Only use content from [Known Information] to answer. Strictly prohibited "
      "from "
      "adding any knowledge or common sense outside the known information.\n"
      "2. **Reject Hallucination**: If the user's question cannot be found in [Known Information], or if the "
      "information is insufficient to make a judgment, directly reply: \"Sorry, no relevant information "
      "found in the "
      "existing knowledge base.\", do not attempt to fabricate.\n"
      "3. **Citation Source**: If the answer consists of multiple information fragments, briefly state which "
      "content "
      "was referenced at the end of the answer.\n"
      "4. **Stay Concise**: Do not use meaningless opening remarks (such as \"According to the information "
      "you "
      "provided...\"), get straight to the point.\n"
      "\n"
      "### Known Information:\n";
  return prompt;
}

LocalLLMStrategy::LocalLLMStrategy(MLXLLMLoader& loader, DeviceDetector* deviceDetector,
                                   ModelManager* modelManager, MLXInferenceEngine* inferenceEngine,
                                   QObject* parent)
    : QObject(parent),
      m_loader(loader),
      m_deviceDetector(deviceDetector),
      m_modelManager(modelManager),
      m_inferenceEngine(inferenceEngine),
      m_logger(platform::makeLogger("ziz.mindloom.localllm", "strategy")) {}

LLMChatStream* LocalLLMStrategy::chatStream(const std::vector<LLMChatMessage>& messages,
                                            const QString& context) {
  std::vector<LLMMessageMap> request;
  request.push_back({{"role", "system"},
                     {"content", context.isEmpty() ? std::string(kPlainSystemPrompt)
                                                   : knowledgeBaseSystemPrompt() + context.toStdString()}});
  for (const LLMChatMessage& message : messages)
    request.push_back({{"role", message.role == LLMChatMessage::MessageRole::User ? "user" : "assistant"},
                       {"content", message.content}});
  // Counts and lengths only: the messages are the user's questions and documents.
  m_logger->info("chatStream: {} messages, context length: {}", request.size(), context.size());

  auto* stream = new LLMChatStream(this);
  // Weak, and read only on the main thread: the consumer may be gone when a piece arrives.
  const QPointer<LLMChatStream> target(stream);
  const auto logger = m_logger;
  auto chunkCount = std::make_shared<std::int64_t>(0);  // touched by the worker thread only

  m_logger->info("chatStream: starting detached task, calling MLXLLMLoader...");
  m_loader.generateStream(std::move(request), std::nullopt, kMaxTokens, kTemperature, kTopP,
                          {.onPiece =
                               [logger, target, chunkCount](const std::string& piece) {
                                 const QString chunk = QString::fromStdString(piece);
                                 logger->info("chatStream: received chunk #{}, length: {}", ++*chunkCount,
                                              chunk.size());
                                 QMetaObject::invokeMethod(
                                     QCoreApplication::instance(),
                                     [target, chunk] {
                                       if (target) target->deliverChunk(chunk);
                                     },
                                     Qt::QueuedConnection);
                               },
                           .onFinished =
                               [logger, target, chunkCount](std::exception_ptr error) {
                                 if (error)
                                   logger->error("chatStream: error - {}", platform::describe(error));
                                 else
                                   logger->info("chatStream: stream finished, total chunks: {}", *chunkCount);
                                 QMetaObject::invokeMethod(
                                     QCoreApplication::instance(),
                                     [target, error] {
                                       if (target) target->deliverEnd(error);
                                     },
                                     Qt::QueuedConnection);
                               }},
                          stream->m_stop.get_token());
  m_logger->info("chatStream: source stream obtained, starting to consume...");
  return stream;
}

QFuture<QString> LocalLLMStrategy::chat(const std::vector<LLMChatMessage>& messages, const QString& context) {
  auto promise = std::make_shared<QPromise<QString>>();
  auto answer = std::make_shared<QString>();
  promise->start();
  QFuture<QString> future = promise->future();
  LLMChatStream* stream = chatStream(messages, context);
  connect(stream, &LLMChatStream::chunkReceived, stream,
          [answer](const QString& chunk) { answer->append(chunk); });
  connect(stream, &LLMChatStream::finished, stream, [promise, answer] {
    promise->addResult(*answer);
    promise->finish();
  });
  connect(stream, &LLMChatStream::failed, stream, [promise, stream] {
    promise->setException(stream->error());
    promise->finish();
  });
  return future;
}

}  // namespace mindloom
