#pragma once

// What the chat tests share: a vector search and language-model answers that the test
// scripts, and the services of the chat pipeline over a temporary documents folder (a real
// registry, graph stores and chat history).

#include <QCoreApplication>
#include <QFuture>
#include <QPointer>
#include <QTest>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "chat/ChatAnswerModel.h"
#include "chat/ChatPipeline.h"
#include "chat/ChatService.h"
#include "chat/KBToolService.h"
#include "model/ChatHistoryStore.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/ScriptedCompletion.h"
#include "tests/fixtures/TemporaryFolder.h"

// QString values in test failures as text, not as arrays of 16-bit units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace mindloom::testing {

template <typename T>
T await(QFuture<T> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return future.result();
}
inline void await(QFuture<void> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A vector search whose hits the test gives per query and knowledge base; records every call.
// Thread-safe: the search tool calls it from its threads.
class ScriptedVectorSearch {
 public:
  struct Call {
    std::string query;
    Uuid knowledgeBaseId;
    std::int64_t numResults;
    std::optional<double> threshold;
  };
  using Hits = std::vector<SemblantKitManager::SearchHit>;

  // Hits of (query, knowledge base); the store's refusal of numResults below 1 as the store
  // words it.
  KBToolService::VectorSearch function() {
    return [this](const std::string& query, const KnowledgeBaseMetadata& knowledgeBase,
                  std::int64_t numResults, std::optional<double> threshold) {
      std::function<Hits(const std::string&, const KnowledgeBaseMetadata&)> answer;
      {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({query, knowledgeBase.id, numResults, threshold});
        answer = hits;
      }
      if (numResults < 1)
        throw std::invalid_argument("Invalid input: numResults must be greater than 0, got " +
                                    std::to_string(numResults));
      return answer ? answer(query, knowledgeBase) : Hits{};
    };
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  std::vector<std::string> queries() const {
    std::vector<std::string> texts;
    for (const Call& call : calls()) texts.push_back(call.query);
    return texts;
  }

  // Set before the code under test runs.
  std::function<Hits(const std::string& query, const KnowledgeBaseMetadata& knowledgeBase)> hits;

 private:
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
};

// Answers the test writes chunk by chunk: each request becomes a stream that stays open until
// the test ends it, or until it is asked to stop, when it ends from the event loop as the
// model's stream does. Main thread only, as the application's answers are.
class ScriptedAnswers : public ChatAnswerModel {
 public:
  struct Request {
    std::vector<LLMChatMessage> messages;
    QString context;
    QPointer<QObject> receiver;
    Handler handler;
    std::stop_token stop;
    std::shared_ptr<std::stop_callback<std::function<void()>>> onStop;
    bool ended = false;
  };

  void streamAnswer(const std::vector<LLMChatMessage>& messages, std::string_view context, QObject* receiver,
                    Handler handler, std::stop_token stop) override {
    const std::size_t index = m_requests.size();
    m_requests.push_back({messages, QString::fromUtf8(context.data(), static_cast<qsizetype>(context.size())),
                          receiver, std::move(handler), stop, nullptr});
    m_requests.back().onStop = std::make_shared<std::stop_callback<std::function<void()>>>(
        stop, std::function<void()>([this, index] {
          // Dropped with the receiver, which is gone when the stop came from its destruction.
          if (!m_requests[index].receiver) return;
          QMetaObject::invokeMethod(
              m_requests[index].receiver.data(),
              [this, index] {
                if (Request& request = m_requests[index]; request.receiver && !request.ended) {
                  request.ended = true;
                  request.handler.onEnd(nullptr);
                }
              },
              Qt::QueuedConnection);
        }));
  }

  const std::vector<Request>& requests() const { return m_requests; }
  // Waits (running the event loop) until `count` requests have come.
  bool waitForRequests(std::size_t count) {
    return QTest::qWaitFor([&] { return m_requests.size() >= count; }, 10'000);
  }
  // The latest request's stream.
  void chunk(const QString& text) {
    if (Request& request = m_requests.back(); request.receiver && !request.ended)
      request.handler.onChunk(text.toStdString());
  }
  void finish() { end(nullptr); }
  // Ends the stream with the error, or finishes it when the error is null.
  void end(std::exception_ptr error) {
    if (Request& request = m_requests.back(); request.receiver && !request.ended) {
      request.ended = true;
      request.handler.onEnd(std::move(error));
    }
  }
  template <typename Error>
  void fail(Error error) {
    end(std::make_exception_ptr(std::move(error)));
  }

 private:
  std::vector<Request> m_requests;
};

// The chat pipeline's services over a temporary documents folder: the registry, graph stores
// and chat history are the real ones; the vector search, the keyword model and the answers
// are scripted.
class ChatServices {
 public:
  ChatServices()
      : m_registry(m_documents.path(), {}),
        m_searchTool({m_vectorSearch.function(), &m_graphStores,
                      [this](const Uuid& id) { return m_registry.databaseURL(id); }}),
        m_keywordModel([this](const LLMRequest& request, std::stop_token stop) {
          {
            std::lock_guard lock(m_keywordMutex);
            m_keywordRequests.push_back(request.messages);
          }
          if (holdKeywordModel) holdKeywordModel(stop);
          return keywordAnswer(request.messages.back().content);
        }),
        m_chatService(m_keywordModel),
        m_chatHistory(std::make_unique<ChatHistoryStore>(historyFile())) {}

  // Knowledge bases named as given, registered in that order.
  KnowledgeBaseMetadata createKnowledgeBase(const std::string& name) {
    return await(m_registry.createKnowledgeBase(name));
  }
  void deleteKnowledgeBase(const KnowledgeBaseMetadata& knowledgeBase) {
    await(m_registry.deleteKnowledgeBase(knowledgeBase));
  }
  void addNode(const KnowledgeBaseMetadata& knowledgeBase, const GraphNode& node) {
    m_graphStores.store(m_registry.databaseURL(knowledgeBase.id))->addNode(node);
  }
  ChatPipeline& pipeline(DeviceDetector* deviceDetector = nullptr) {
    if (!m_pipeline)
      m_pipeline = std::make_unique<ChatPipeline>(
          ChatGeneration::Services{&m_registry, &m_chatService, &m_searchTool, &m_answers, deviceDetector});
    return *m_pipeline;
  }
  std::filesystem::path historyFile() const { return m_documents / ChatHistoryStore::kFileName; }
  // Closes the chat history and opens it again from its file.
  void reopenChatHistory() {
    m_chatHistory.reset();
    m_chatHistory = std::make_unique<ChatHistoryStore>(historyFile());
  }
  std::size_t keywordRequestCount() const {
    std::lock_guard lock(m_keywordMutex);
    return m_keywordRequests.size();
  }

  KnowledgeBaseManager& registry() { return m_registry; }
  KBToolService& searchTool() { return m_searchTool; }
  ChatHistoryStore& chatHistory() { return *m_chatHistory; }
  ScriptedVectorSearch& vectorSearch() { return m_vectorSearch; }
  ScriptedAnswers& answers() { return m_answers; }

  // The keyword model's answer to a question (called on a worker thread); set before use.
  // Called first by the keyword model (on a worker thread) with its stop token, when set: a
  // test holds the model there.
  std::function<void(std::stop_token stop)> holdKeywordModel;
  std::function<std::string(const std::string& question)> keywordAnswer = [](const std::string&) {
    return std::string("keyword");
  };

 private:
  TemporaryFolder m_documents;
  KnowledgeGraphStoreCache m_graphStores;
  KnowledgeBaseManager m_registry;
  ScriptedVectorSearch m_vectorSearch;
  KBToolService m_searchTool;
  mutable std::mutex m_keywordMutex;
  std::vector<std::vector<LLMMessage>> m_keywordRequests;
  ScriptedCompletion m_keywordModel;
  ChatService m_chatService;
  ScriptedAnswers m_answers;
  std::unique_ptr<ChatHistoryStore> m_chatHistory;
  std::unique_ptr<ChatPipeline> m_pipeline;
};

}  // namespace mindloom::testing
