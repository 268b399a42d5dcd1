/*
 * Runs one answer as a chain of asynchronous steps whose results come back on the main thread.
 * start picks the mode and, with knowledge bases, runs keyword extraction on the worker pool;
 * searchKeywords runs one search per keyword there; buildContextAndStream ranks the hits and
 * builds the context; streamAnswer hands the conversation to the answer model. Each continuation
 * checks the stop source first, so a stop turns any later step into finishGeneration. A run ends
 * in finishGeneration or handleGenerationError, which settle the stored record and emit ended.
 */
#include "chat/ChatGeneration.h"

#include <spdlog/logger.h>

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "chat/ChatAnswerModel.h"
#include "chat/ChatContext.h"
#include "chat/ChatService.h"
#include "chat/KBToolService.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/async/MainThreadResult.h"
#include "platform/base/ErrorDescription.h"
#include "platform/base/Graphemes.h"
#include "platform/base/Logging.h"
#include "platform/base/UnicodeTrim.h"
#include "platform/qtcore/QtText.h"
#include "runtime/device/DeviceDetector.h"
#include "runtime/languagemodel/MLXError.h"

namespace mindloom {

using platform::characterCount;
using platform::describe;

ChatGeneration::ChatGeneration(const Services& services, Request request, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_request(std::move(request)),
      m_logger(platform::makeLogger("ziz.mindloom.chat", "view")),
      m_session(m_request.session),
      m_answerRecord(m_request.answerRecord) {}

// The answer model stops calling the handler once this receiver is destroyed, so no end signal
// follows destruction.
ChatGeneration::~ChatGeneration() { m_stop.request_stop(); }

void ChatGeneration::stop() {
  // Ignored before start, after the end and when a stop was already asked for, so the stop is
  // logged only once.
  if (!m_isRunning || m_stop.stop_requested()) return;
  m_logger->info("ChatView: stopping the answer");
  m_stop.request_stop();
}

// ---- The sequence

void ChatGeneration::start() {
  m_isRunning = true;
  // A deleted conversation's answer has nowhere to go: the model stops at once.
  if (m_session) connect(m_session, &QObject::destroyed, this, [this] { stop(); });
  // The mode follows what the user ticked, not what is left of it: a question about ticked
  // knowledge bases that have all been deleted must say so, not be answered without them.
  m_directMode = m_request.selectedKnowledgeBaseIds.empty();
  // A ticked knowledge base deleted since is left out of the search; with none left the search
  // tool fails with its "No knowledge base selected".
  for (const KnowledgeBaseMetadata& knowledgeBase : m_services.knowledgeBases->knowledgeBases()) {
    // Walking the registry rather than the ticked list drops deleted ids and keeps the registry's
    // order.
    const auto& ticked = m_request.selectedKnowledgeBaseIds;
    if (std::find(ticked.begin(), ticked.end(), knowledgeBase.id) != ticked.end())
      m_knowledgeBaseIds.push_back(knowledgeBase.id);
  }
  if (m_directMode) {
    m_logger->info("ChatView: Mode 1 - Direct chat, no KB selected");
    // An empty context: no passages and no kNoResultText.
    streamAnswer({});
    return;
  }
  emit statusChanged(kAnalyzingStatus);
  // The task captures copies of the service pointer, the question and a stop token, never `this`,
  // so the worker thread touches no member.
  platform::async::onMainThread(
      QtConcurrent::run([service = m_services.chatService, question = m_request.question,
                         stop = m_stop.get_token()] { return service->extractKeywords(question, stop); }),
      this,
      [this](std::string keywordText) {
        // A stop that came while keywords were being extracted ends the run here, with nothing
        // streamed, instead of searching.
        if (m_stop.stop_requested()) return finishGeneration();
        searchKeywords(keywordText);
      },
      [this](std::exception_ptr error) {
        // With a stop asked for, even an error ends as a finish rather than a failure.
        if (m_stop.stop_requested()) return finishGeneration();
        handleGenerationError(error);
      });
}

void ChatGeneration::searchKeywords(const std::string& keywordText) {
  emit statusChanged(kSearchingStatus);
  const std::vector<std::string> keywords = ChatService::splitKeywords(keywordText);
  // No keywords skips the search; the context is then kNoResultText, and an empty hit list is
  // still published.
  if (keywords.empty()) return buildContextAndStream({});
  // The registry as it is now: the tool searches the ids among its knowledge bases.
  platform::async::onMainThread(
      QtConcurrent::run([tool = m_services.searchTool, keywords, ids = m_knowledgeBaseIds,
                         knowledgeBases = m_services.knowledgeBases->knowledgeBases()] {
        std::vector<SearchResult> hits;
        for (const std::string& keyword : keywords) {
          // Each keyword asks for kHitsPerKeyword hits; repeats across keywords stay here and are
          // dropped in keepBestHits.
          std::vector<SearchResult> found = tool->search(keyword, ids, knowledgeBases, kHitsPerKeyword);
          hits.insert(hits.end(), std::make_move_iterator(found.begin()),
                      std::make_move_iterator(found.end()));
        }
        return hits;
      }),
      this,
      [this](std::vector<SearchResult> hits) {
        if (m_stop.stop_requested()) return finishGeneration();
        buildContextAndStream(hits);
      },
      [this](std::exception_ptr error) {
        if (m_stop.stop_requested()) return finishGeneration();
        handleGenerationError(error);
      });
}

void ChatGeneration::buildContextAndStream(const std::vector<SearchResult>& found) {
  const std::vector<SearchResult> hits = keepBestHits(found);
  emit searchResultsChanged(hits);
  emit statusChanged(kGeneratingStatus);

  std::optional<std::int64_t> memory;
  // With no detector or no capability, the memory stays unknown and the budget is 8000.
  if (m_services.deviceDetector && m_services.deviceDetector->currentCapability())
    memory = m_services.deviceDetector->currentCapability()->totalMemoryGB;
  const std::size_t budget = ChatContext::maxContextLength(memory);
  if (!hits.empty()) {
    if (memory)
      m_logger->info("ChatView: memory {}GB, maxContextLength: {}", *memory, budget);
    else
      m_logger->info("ChatView: memory unknown, using default maxContextLength: {}", budget);
  }
  const ChatContext context = ChatContext::build(hits, budget);
  if (context.truncated)
    m_logger->info("ChatView: context truncated at {} results, length: {}", context.entryCount,
                   context.runningLength);
  m_logger->info("ChatView: context built, length: {}, calling chatStream...", characterCount(context.text));
  streamAnswer(context.text);
}

void ChatGeneration::streamAnswer(std::string_view context) {
  std::vector<LLMChatMessage> messages = m_request.history;
  // The question goes last, as a new user message with a fresh id, after the shown history.
  messages.push_back({Uuid::random(), LLMChatMessage::MessageRole::User, m_request.question});
  // The stored answer follows the stream; its store writes it at intervals, not per chunk.
  if (m_answerRecord) m_answerRecord->setStreaming(true);
  // This object is the receiver, so both callbacks come on the main thread and stop with its
  // destruction.
  m_services.answers->streamAnswer(messages, context, this,
                                   {[this](const std::string& chunk) { appendChunk(chunk); },
                                    [this](std::exception_ptr error) {
                                      // A stopped stream also ends with a null error, unless an
                                      // error came first.
                                      if (error)
                                        handleGenerationError(error);
                                      else
                                        finishGeneration();
                                    }},
                                   m_stop.get_token());
  m_logger->info("ChatView: stream obtained, starting to consume...");
}

void ChatGeneration::appendChunk(const std::string& chunk) {
  // The pre-increment numbers chunks from 1, so the final count equals the chunks received.
  m_logger->info("ChatView: received chunk #{}, length: {}", ++m_chunkCount, characterCount(chunk));
  m_answer += chunk;
  if (m_answerRecord) m_answerRecord->appendContent(chunk);
  emit chunkAppended(chunk);
}

void ChatGeneration::finishGeneration() {
  if (m_directMode)
    m_logger->info("ChatView: stream finished, total chunks: {}", m_chunkCount);
  else
    m_logger->info("ChatView: stream finished, total chunks: {}, content length: {}", m_chunkCount,
                   characterCount(m_answer));
  m_isRunning = false;
  // A stopped answer keeps what streamed, also nothing: the empty-answer text would blame a
  // model that was never let finish.
  const bool empty = m_answer.empty() && !m_stop.stop_requested();
  if (m_answerRecord) {
    m_answerRecord->setContent(empty ? std::string(kEmptyAnswerText) : m_answer);
    m_answerRecord->setStreaming(false);
  }
  // The signal and the stored record carry the same text.
  emit finished(empty ? QString(kEmptyAnswerText) : platform::qtcore::toQString(m_answer));
  end();
}

void ChatGeneration::handleGenerationError(const std::exception_ptr& error) {
  m_isRunning = false;
  const bool modelNotReady = isModelNotReady(error);
  const QString description = modelNotReady ? QString() : platform::qtcore::toQString(describe(error));
  // A model that is not ready gets the fixed guidance text and an empty description; any other
  // error gets the prefix followed by its description.
  const QString text = modelNotReady ? QString(kModelNotReadyText) : kFailurePrefix + description;
  // The log keeps the real description even when the model is not ready.
  m_logger->error("ChatView: generation failed: {}", describe(error));
  // What streamed before the failure is replaced, in the store too.
  if (m_answerRecord) {
    m_answerRecord->setContent(text.toStdString());
    m_answerRecord->setStreaming(false);
  }
  emit failed(text, modelNotReady, description);
  end();
}

void ChatGeneration::end() { emit ended(); }

// ---- Rules

std::vector<SearchResult> ChatGeneration::keepBestHits(std::vector<SearchResult> hits) {
  // Repeats are dropped before sorting, so the first hit of each id in keyword order is the one
  // kept. Example: 3 keywords with 5 hits each, 12 of them distinct, keep 10.
  KBToolService::dropRepeatedIds(hits);
  KBToolService::sortBySimilarity(hits);
  if (hits.size() > kKeptHits) hits.resize(kKeptHits);
  return hits;
}

bool ChatGeneration::isModelNotReady(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the exception's type is tested; any type other than MLXError counts as
    // ready.
    std::rethrow_exception(error);
  } catch (const MLXError& mlxError) {
    return mlxError.kind() == MLXError::Kind::ModelNotLoaded ||
           mlxError.kind() == MLXError::Kind::ModelNotConfigured;
  } catch (...) {
    return false;
  }
}

}  // namespace mindloom
