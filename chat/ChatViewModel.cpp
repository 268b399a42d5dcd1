#include "chat/ChatViewModel.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <iostream>

#include "chat/ChatGeneration.h"
#include "chat/ChatPipeline.h"
#include "model/ChatHistoryStore.h"
#include "model/ChatMessage.h"
#include "model/ChatSession.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/async/MainThreadResult.h"
#include "platform/base/ErrorDescription.h"
#include "platform/base/Graphemes.h"
#include "platform/base/Logging.h"
#include "platform/base/UnicodeTrim.h"
#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::desktop::fromQUuid;
using platform::desktop::toQUuid;

namespace {

constexpr const char* kUserRole = "user";
constexpr const char* kAssistantRole = "assistant";

// A stored role as shown; an unexpected one shows as the user's.
LLMChatMessage::MessageRole displayedRole(const std::string& storedRole) {
  return messageRoleFromRawValue(storedRole).value_or(LLMChatMessage::MessageRole::User);
}

}  // namespace

ChatViewModel::ChatViewModel(KnowledgeBaseManager& knowledgeBases, ChatHistoryStore& chatHistory,
                             ChatPipeline& pipeline, QObject* parent)
    : QObject(parent),
      m_knowledgeBases(knowledgeBases),
      m_chatHistory(chatHistory),
      m_pipeline(pipeline),
      m_logger(platform::makeLogger("ziz.mindloom.chat", "view")),
      m_messages(new ChatMessageListModel(this)),
      m_knowledgeBaseRows(new KnowledgeBaseSelectionModel(this)),
      m_searchResults(new SearchResultListModel(this)) {
  m_knowledgeBaseRows->reset(m_knowledgeBases.knowledgeBases());
  connect(&m_knowledgeBases, &KnowledgeBaseManager::knowledgeBasesChanged, this,
          [this] { m_knowledgeBaseRows->reset(m_knowledgeBases.knowledgeBases()); });
  // An answer or a selection that could not be written is shown, but the user must know it
  // will not be there next time.
  connect(&m_chatHistory, &ChatHistoryStore::writeFailed, this,
          [this](const QString& description) { setErrorMessage(kSaveFailedText + description); });
}

ChatViewModel::~ChatViewModel() = default;

// ---- Properties

void ChatViewModel::setInputMessage(const QString& text) {
  if (m_inputMessage == text) return;
  const bool couldSend = canSend();
  m_inputMessage = text;
  emit inputMessageChanged();
  if (canSend() != couldSend) emit canSendChanged();
}

QList<QUuid> ChatViewModel::selectedKnowledgeBaseIdList() const {
  QList<QUuid> ids;
  for (const Uuid& id : m_selectedKnowledgeBaseIds) ids.push_back(toQUuid(id));
  return ids;
}

QUuid ChatViewModel::currentSessionId() const {
  return m_currentSession ? toQUuid(m_currentSession->id()) : QUuid();
}

QVariantMap ChatViewModel::selectedResult() const {
  return m_selectedResult ? SearchResultListModel::toVariantMap(*m_selectedResult) : QVariantMap();
}

void ChatViewModel::setShowModelNotDownloadedAlert(bool show) {
  if (m_showModelNotDownloadedAlert == show) return;
  m_showModelNotDownloadedAlert = show;
  emit showModelNotDownloadedAlertChanged();
}

void ChatViewModel::setSelection(std::vector<Uuid> selection) {
  if (m_selectedKnowledgeBaseIds == selection) return;
  m_selectedKnowledgeBaseIds = std::move(selection);
  m_knowledgeBaseRows->setSelection(m_selectedKnowledgeBaseIds);
  emit selectedKnowledgeBaseIdsChanged();
}

void ChatViewModel::setCurrentSession(ChatSession* session) {
  if (m_currentSession == session) return;
  m_currentSession = session;
  emit currentSessionChanged();
}

void ChatViewModel::setErrorMessage(std::optional<QString> message) {
  if (m_errorMessage == message) return;
  m_errorMessage = std::move(message);
  emit errorMessageChanged();
}

void ChatViewModel::updateIsGenerating() {
  const bool generating = (m_startedGeneration && m_startedGeneration->isRunning()) ||
                          (m_followedGeneration && m_followedGeneration->isRunning());
  if (m_isGenerating == generating) return;
  const bool couldSend = canSend();
  m_isGenerating = generating;
  emit isGeneratingChanged();
  if (canSend() != couldSend) emit canSendChanged();
}

// ---- Sending

std::string ChatViewModel::conversationTitle(std::string_view question) {
  return std::string(platform::characterPrefix(question, kTitleCharacters)) + "...";
}

void ChatViewModel::sendMessage() {
  const std::string input = m_inputMessage.toStdString();
  const std::string question(platform::trimmed(input, platform::TrimSet::WhitespaceAndNewlines));
  if (question.empty()) return;
  // Two answers must never write into one conversation, nor a screen show two at once.
  if (m_isGenerating || (m_currentSession && m_pipeline.runningGeneration(m_currentSession))) {
    m_logger->info("ChatView: question refused, an answer is still being generated");
    return;
  }

  // The question is shown as sent only once it and its answer's record are stored; else the
  // input keeps it and the "Error" alert says why.
  const Uuid questionId = Uuid::random();
  const Uuid placeholderId = Uuid::random();
  ChatSession* session = m_currentSession;
  ChatMessage* answer = nullptr;
  const bool newSession = !session;
  ChatMessage* storedQuestion = nullptr;
  try {
    if (newSession)
      session = m_chatHistory.insert(std::make_unique<ChatSession>(
          Uuid::random(), conversationTitle(question), m_selectedKnowledgeBaseIds));
    storedQuestion = session->addMessage(std::make_unique<ChatMessage>(questionId, kUserRole, question));
    answer = session->addMessage(std::make_unique<ChatMessage>(placeholderId, kAssistantRole, ""));
  } catch (const std::exception& error) {
    m_logger->error("ChatView: question not stored: {}", error.what());
    const std::string description = m_chatHistory.describeForUser(std::current_exception());
    // Undone as far as the file lets it; what stays is a question without its answer.
    try {
      if (newSession && session)
        m_chatHistory.remove(session);
      else if (storedQuestion)
        m_chatHistory.remove(storedQuestion);
    } catch (const std::exception&) {
    }
    setErrorMessage(kSaveFailedText + platform::qtcore::toQString(description));
    return;
  }
  setInputMessage(QString());
  if (newSession) setCurrentSession(session);
  session->setSelectedKnowledgeBaseIDs(m_selectedKnowledgeBaseIds);
  session->setUpdatedAt(currentTimestamp());
  m_messages->append({questionId, LLMChatMessage::MessageRole::User, question});
  m_messages->append({placeholderId, LLMChatMessage::MessageRole::Assistant, std::string()});

  std::vector<LLMChatMessage> history = m_messages->messages();
  history.resize(history.size() - 2);
  ChatGeneration* generation = m_pipeline.createGeneration(
      {session, std::move(history), question, m_selectedKnowledgeBaseIds, placeholderId, answer});
  watch(generation, true);
  generation->start();
  updateIsGenerating();
}

void ChatViewModel::watch(ChatGeneration* generation, bool started) {
  (started ? m_startedGeneration : m_followedGeneration) = generation;
  const Uuid placeholderId = generation->placeholderId();
  m_messages->setGenerating(placeholderId, true);
  // Whether the placeholder shows a status text, which the answer's first chunk replaces; a
  // screen that follows an answer shows it as stored so far, and chunks then add to it.
  auto showsStatus = std::make_shared<bool>(false);
  connect(generation, &ChatGeneration::statusChanged, this,
          [this, placeholderId, showsStatus](const QString& status) {
            m_messages->replaceContent(placeholderId, status);
            *showsStatus = true;
          });
  connect(generation, &ChatGeneration::chunkAppended, this,
          [this, placeholderId, showsStatus, generation](const std::string& chunk) {
            if (*showsStatus)
              m_messages->replaceContent(placeholderId, generation->answer());
            else
              m_messages->appendContent(placeholderId, chunk);
            *showsStatus = false;
            m_scrollTrigger = QUuid::createUuid();
            emit scrollTriggerChanged();
          });
  connect(generation, &ChatGeneration::finished, this, [this, placeholderId](const QString& finalText) {
    updateIsGenerating();
    m_messages->replaceContent(placeholderId, finalText);
  });
  connect(
      generation, &ChatGeneration::failed, this,
      [this, placeholderId, started](const QString& text, bool modelNotReady, const QString& description) {
        updateIsGenerating();
        if (started) {
          m_searchResults->reset({});
          if (modelNotReady)
            setShowModelNotDownloadedAlert(true);
          else
            setErrorMessage(description);
        }
        m_messages->replaceContent(placeholderId, text);
      });
  if (started)
    connect(generation, &ChatGeneration::searchResultsChanged, this,
            [this](const std::vector<SearchResult>& hits) { m_searchResults->reset(hits); });
  connect(generation, &ChatGeneration::ended, this, [this, placeholderId] {
    m_messages->setGenerating(placeholderId, false);
    updateIsGenerating();
  });
  updateIsGenerating();
}

// ---- Loading and the selection

void ChatViewModel::loadSession(const QUuid& sessionId) {
  if (sessionId.isNull()) {
    ++m_sessionLoads;  // a conversation still being read is not shown
    setIsLoadingSession(false);
    setCurrentSession(nullptr);
    m_messages->reset({});
    setSelection({});
    followRunningGeneration();
    return;
  }
  ChatSession* session = m_chatHistory.session(fromQUuid(sessionId));
  if (!session) return;
  const quint64 load = ++m_sessionLoads;
  setIsLoadingSession(true);
  // Its messages are read off the main thread; the screen keeps what it shows until they are.
  platform::async::onMainThread(
      m_chatHistory.readMessages(session), this,
      [this, load, session = QPointer(session)] {
        if (load != m_sessionLoads) return;  // another load came after this one
        setIsLoadingSession(false);
        if (session) showSession(session);
      },
      [this, load](const std::exception_ptr& error) {
        if (load != m_sessionLoads) return;
        setIsLoadingSession(false);
        // A console line of its own, beside the log; the screen keeps what it showed, and the
        // next load of the conversation reads it again.
        std::cout << kFetchFailedLine << platform::describe(error) << std::endl;
        setErrorMessage(QString::fromUtf8(kLoadFailedText));
      });
}

void ChatViewModel::setIsLoadingSession(bool loading) {
  if (m_isLoadingSession == loading) return;
  m_isLoadingSession = loading;
  emit isLoadingSessionChanged();
}

void ChatViewModel::showSession(ChatSession* session) {
  std::vector<LLMChatMessage> shown;
  for (const ChatMessage* message : session->messages())
    shown.push_back({message->id(), displayedRole(message->role()), message->content()});
  setCurrentSession(session);
  m_messages->reset(std::move(shown));

  std::vector<Uuid> saved;
  for (const Uuid& id : session->selectedKnowledgeBaseIDs())
    if (std::find(saved.begin(), saved.end(), id) == saved.end()) saved.push_back(id);
  const auto& registered = m_knowledgeBases.knowledgeBases();
  std::vector<Uuid> kept;
  for (const Uuid& id : saved)
    if (std::any_of(registered.begin(), registered.end(),
                    [&id](const KnowledgeBaseMetadata& knowledgeBase) { return knowledgeBase.id == id; }))
      kept.push_back(id);
  const std::size_t dropped = saved.size() - kept.size();
  setSelection(std::move(kept));
  // The stored list keeps the dropped ids until the next question or checkbox writes it.
  if (dropped > 0) setErrorMessage(QString::number(dropped) + kInvalidKnowledgeBasesText);
  followRunningGeneration();
}

void ChatViewModel::followRunningGeneration() {
  // The answer still being generated for the conversation now shown, when another screen
  // started it: its texts go on arriving here.
  ChatGeneration* running = m_currentSession ? m_pipeline.runningGeneration(m_currentSession) : nullptr;
  if (running == m_startedGeneration) running = nullptr;
  if (m_followedGeneration != running) {
    if (m_followedGeneration) {
      disconnect(m_followedGeneration, nullptr, this, nullptr);
      m_messages->setGenerating(m_followedGeneration->placeholderId(), false);
    }
    m_followedGeneration = nullptr;
    if (running) watch(running, false);
  }
  updateIsGenerating();
}

void ChatViewModel::setKnowledgeBaseSelected(const QUuid& knowledgeBaseId, bool selected) {
  const Uuid id = fromQUuid(knowledgeBaseId);
  std::vector<Uuid> selection = m_selectedKnowledgeBaseIds;
  const auto found = std::find(selection.begin(), selection.end(), id);
  if (selected && found == selection.end()) selection.push_back(id);
  if (!selected && found != selection.end()) selection.erase(found);
  setSelection(std::move(selection));
  // A new chat stores its selection with its first question.
  if (m_currentSession) m_currentSession->setSelectedKnowledgeBaseIDs(m_selectedKnowledgeBaseIds);
}

// ---- The detail sheet and the alerts

void ChatViewModel::selectResult(int row) {
  const auto& results = m_searchResults->results();
  if (row < 0 || static_cast<std::size_t>(row) >= results.size()) return;
  m_selectedResult = results[static_cast<std::size_t>(row)];
  emit selectedResultChanged();
}

void ChatViewModel::clearSelectedResult() {
  if (!m_selectedResult) return;
  m_selectedResult.reset();
  emit selectedResultChanged();
}

void ChatViewModel::dismissError() { setErrorMessage(std::nullopt); }

void ChatViewModel::openSettings() {
  setShowModelNotDownloadedAlert(false);
  emit settingsRequested();
}

}  // namespace mindloom
