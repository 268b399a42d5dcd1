#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstddef>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "model/ChatMessage.h"
#include "model/ChatSession.h"
#include "model/SearchResult.h"
#include "runtime/languagemodel/LLMChatMessage.h"

namespace spdlog {
class logger;
}

namespace mindloom {

class ChatAnswerModel;
class ChatService;
class DeviceDetector;
class KBToolService;
class KnowledgeBaseManager;

// One answer of the chat pipeline, from the question to the stored answer. With ticked
// knowledge bases it asks the model for keywords, searches those of them that are still
// registered once per keyword (5 hits each), keeps the best 10 distinct hits and builds a
// context sized to the installed memory; when every ticked one has been deleted, the first
// search fails with the search tool's "No knowledge base selected". With none ticked (direct
// mode) it asks the model at once. The answer streams into the stored answer record, which then
// holds the final text or the failure text.
//
// Screens follow it through its signals and apply each text to the message whose id is
// placeholderId(), wherever that message is shown. It runs to its end whoever watches: a screen
// that goes or shows another conversation stops nothing. It stops when its conversation is
// deleted, when stop() is called (the application quits) and when it is destroyed: the model
// stops within one decoding step and the answer ends as finished, with what had streamed.
// Main thread only; keyword extraction and the searches run on the worker pool, the answer on
// the model's thread.
class ChatGeneration : public QObject {
  Q_OBJECT

 public:
  struct Services {
    KnowledgeBaseManager* knowledgeBases = nullptr;
    ChatService* chatService = nullptr;
    KBToolService* searchTool = nullptr;
    ChatAnswerModel* answers = nullptr;
    DeviceDetector* deviceDetector = nullptr;  // null: the installed memory is not known
  };

  struct Request {
    ChatSession* session = nullptr;
    // The conversation before the question, as shown.
    std::vector<LLMChatMessage> history;
    std::string question;
    // The ticked knowledge bases: empty for direct mode. Those no longer registered are left
    // out of the searches when it starts.
    std::vector<Uuid> selectedKnowledgeBaseIds;
    // The id of the answer: of the shown placeholder and of the stored answer record.
    Uuid placeholderId;
    ChatMessage* answerRecord = nullptr;
  };

  // What the placeholder shows before the answer's first chunk, in knowledge-base mode.
  static constexpr const char* kAnalyzingStatus = "Analyzing question...";
  static constexpr const char* kSearchingStatus = "Searching knowledge base...";
  static constexpr const char* kGeneratingStatus = "Generating answer...";
  static constexpr const char* kEmptyAnswerText = "No content returned, please retry or switch model.";
  static constexpr const char* kModelNotReadyText =
      "The model is not ready. Please go to Settings > Local LLM to download the required models.";
  static constexpr const char* kFailurePrefix = "Generation failed: ";
  static constexpr std::int64_t kHitsPerKeyword = 5;
  static constexpr std::size_t kKeptHits = 10;

  // The services must outlive the generation. Nothing runs before start().
  ChatGeneration(const Services& services, Request request, QObject* parent = nullptr);
  // Asks a model call still running to stop.
  ~ChatGeneration() override;

  void start();
  // Asks the model to stop: a keyword request or the answer ends within one decoding step, and
  // the generation then finishes with the answer streamed so far (finished(); the stored
  // answer keeps it), without searching or answering any further. Returns at once; the end
  // comes through the event loop. Does nothing once it has ended.
  void stop();
  bool isStopRequested() const { return m_stop.stop_requested(); }

  const Uuid& placeholderId() const { return m_request.placeholderId; }
  ChatSession* session() const { return m_session; }
  // From start() until finished() or failed() is emitted.
  bool isRunning() const { return m_isRunning; }
  // The answer streamed so far (UTF-8).
  const std::string& answer() const { return m_answer; }

  // ---- The rules, for tests

  // The first of each id, sorted by similarity (absent counting 0; stable), the best 10.
  static std::vector<SearchResult> keepBestHits(std::vector<SearchResult> hits);
  // MLXError modelNotLoaded or modelNotConfigured: the model is not there yet.
  static bool isModelNotReady(const std::exception_ptr& error);

 signals:
  // The placeholder's text: a status text (knowledge-base mode only; never stored).
  void statusChanged(const QString& status);
  // The hits the context is built from, best first (knowledge-base mode only).
  void searchResultsChanged(const std::vector<SearchResult>& hits);
  // A chunk of the answer, after the answer (answer()) has grown by it.
  void chunkAppended(const std::string& chunk);
  // The answer is complete and stored: its text, or kEmptyAnswerText for an empty one that was
  // not stopped (a stopped answer is what streamed before the stop, also when that is nothing).
  void finished(const QString& finalText);
  // Keyword extraction, a search or the answer failed; `text` is stored and shown in place of
  // the answer. With a model that is not ready `errorDescription` is empty; else `text` is
  // kFailurePrefix followed by it.
  void failed(const QString& text, bool modelNotReady, const QString& errorDescription);
  // After finished() or failed().
  void ended();

 private:
  void searchKeywords(const std::string& keywordText);
  void buildContextAndStream(const std::vector<SearchResult>& hits);
  void streamAnswer(std::string_view context);
  void appendChunk(const std::string& chunk);
  void finishGeneration();
  void handleGenerationError(const std::exception_ptr& error);
  void end();

  const Services m_services;
  const Request m_request;
  const std::shared_ptr<spdlog::logger> m_logger;
  // The stored records, which their store may delete meanwhile (a deleted conversation).
  const QPointer<ChatSession> m_session;
  const QPointer<ChatMessage> m_answerRecord;
  bool m_directMode = true;
  std::vector<Uuid> m_knowledgeBaseIds;  // ticked and registered, in registry order
  std::string m_answer;                  // UTF-8, as the stored record holds it
  std::int64_t m_chunkCount = 0;
  bool m_isRunning = false;
  // Requested by stop(): the keyword request and the answer's stream end on it.
  std::stop_source m_stop;
};

}  // namespace mindloom
