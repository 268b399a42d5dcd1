#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/ChatMessageListModel.h"
#include "chat/KnowledgeBaseSelectionModel.h"
#include "chat/SearchResultListModel.h"
#include "model/ChatSession.h"
#include "model/SearchResult.h"

namespace spdlog {
class logger;
}

namespace mindloom {

class ChatGeneration;
class ChatHistoryStore;
class ChatPipeline;
class KnowledgeBaseManager;

// The chat screen's state and operations: the conversation shown, the question being typed,
// the ticked knowledge bases, the hits of the last knowledge-base question, and the alerts.
// Sending a question stores it with an empty answer in the chat history (creating the
// conversation on the first question) and has the chat pipeline answer it; the answer's
// status texts and chunks arrive here on the main thread, in order, each applied to the
// message with the answer's id. One answer at a time per screen and per conversation: a
// question sent while one is being generated is refused.
//
// A screen shows one conversation at a time; loading another leaves a running answer running
// (it goes on into its own conversation, and this screen stays busy until it ends). A screen
// that loads a conversation whose answer is still being generated elsewhere follows that answer.
//
// Main thread only. The services must outlive it.
class ChatViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home view")

  Q_PROPERTY(mindloom::ChatMessageListModel* messages READ messages CONSTANT)
  Q_PROPERTY(QString inputMessage READ inputMessage WRITE setInputMessage NOTIFY inputMessageChanged)
  // The send button: something typed (blanks count) and no answer being generated.
  Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
  // The registered knowledge bases, ticked as selectedKnowledgeBaseIds says.
  Q_PROPERTY(mindloom::KnowledgeBaseSelectionModel* knowledgeBases READ knowledgeBases CONSTANT)
  // May hold ids of knowledge bases deleted while ticked. A question still runs with the
  // knowledge bases as long as one is ticked: it searches those still registered, and fails
  // with the search tool's "No knowledge base selected" when none is.
  Q_PROPERTY(QList<QUuid> selectedKnowledgeBaseIds READ selectedKnowledgeBaseIdList NOTIFY
                 selectedKnowledgeBaseIdsChanged)
  // The conversation shown; null for a new chat until its first question.
  Q_PROPERTY(QUuid currentSessionId READ currentSessionId NOTIFY currentSessionChanged)
  Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
  // True while a stored conversation's messages are being read for loadSession.
  Q_PROPERTY(bool isLoadingSession READ isLoadingSession NOTIFY isLoadingSessionChanged)
  // The "Error" alert: shown while hasErrorMessage; dismissError() closes it.
  Q_PROPERTY(bool hasErrorMessage READ hasErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(mindloom::SearchResultListModel* searchResults READ searchResults CONSTANT)
  // The hit whose detail sheet is open (the roles of SearchResultListModel as keys); empty
  // when none.
  Q_PROPERTY(QVariantMap selectedResult READ selectedResult NOTIFY selectedResultChanged)
  Q_PROPERTY(bool hasSelectedResult READ hasSelectedResult NOTIFY selectedResultChanged)
  // Renewed after every streamed chunk: the message list scrolls to its end on each change.
  Q_PROPERTY(QUuid scrollTrigger READ scrollTrigger NOTIFY scrollTriggerChanged)
  // The "Model Not Ready" alert; closing it writes false.
  Q_PROPERTY(bool showModelNotDownloadedAlert READ showModelNotDownloadedAlert WRITE
                 setShowModelNotDownloadedAlert NOTIFY showModelNotDownloadedAlertChanged)

 public:
  // The title of a conversation: the first 20 characters of its first question, then "...".
  static constexpr std::size_t kTitleCharacters = 20;
  static constexpr const char* kInvalidKnowledgeBasesText =
      " knowledge base(s) have become invalid (deleted)";
  // A stored conversation whose messages cannot be read: this line and the error's description
  // on standard output, and the "Error" alert with kLoadFailedText.
  static constexpr const char* kFetchFailedLine = "Failed to fetch session: ";
  static constexpr const char* kLoadFailedText = "Failed to load session";
  // The "Error" alert when the chat history cannot be written, followed by the failure's
  // description: a question that cannot be stored is not sent, and an answer or a selection that
  // cannot be is kept on screen only.
  static constexpr const char* kSaveFailedText = "The chat could not be saved: ";

  // A new chat: nothing shown, nothing ticked.
  ChatViewModel(KnowledgeBaseManager& knowledgeBases, ChatHistoryStore& chatHistory, ChatPipeline& pipeline,
                QObject* parent = nullptr);
  ~ChatViewModel() override;

  ChatMessageListModel* messages() const { return m_messages; }
  const QString& inputMessage() const { return m_inputMessage; }
  void setInputMessage(const QString& text);
  bool canSend() const { return !m_inputMessage.isEmpty() && !m_isGenerating; }
  KnowledgeBaseSelectionModel* knowledgeBases() const { return m_knowledgeBaseRows; }
  const std::vector<Uuid>& selectedKnowledgeBaseIds() const { return m_selectedKnowledgeBaseIds; }
  QList<QUuid> selectedKnowledgeBaseIdList() const;
  ChatSession* currentSession() const { return m_currentSession; }
  QUuid currentSessionId() const;
  bool isGenerating() const { return m_isGenerating; }
  bool isLoadingSession() const { return m_isLoadingSession; }
  bool hasErrorMessage() const { return m_errorMessage.has_value(); }
  QString errorMessage() const { return m_errorMessage.value_or(QString()); }
  SearchResultListModel* searchResults() const { return m_searchResults; }
  QVariantMap selectedResult() const;
  bool hasSelectedResult() const { return m_selectedResult.has_value(); }
  const QUuid& scrollTrigger() const { return m_scrollTrigger; }
  bool showModelNotDownloadedAlert() const { return m_showModelNotDownloadedAlert; }
  void setShowModelNotDownloadedAlert(bool show);

  // Sends the typed question (trimmed): it and an empty answer are stored and appear at once,
  // the input empties, and the pipeline answers. Does nothing for a question that is empty once
  // trimmed, or while an answer is being generated on this screen or for this conversation.
  // When they cannot be stored nothing is sent: the input keeps the question and the "Error"
  // alert says why (kSaveFailedText).
  Q_INVOKABLE void sendMessage();
  // Shows the stored conversation with this id, oldest message first, and ticks its knowledge
  // bases that are still registered; when some are not, the "Error" alert says how many. Null:
  // a new chat (nothing shown, nothing ticked). An unknown id changes nothing. The hits, the
  // input and the error stay. The messages are read on a worker thread (isLoadingSession
  // meanwhile) and the conversation shows once they are; a later load, or a new chat, goes
  // before it. When the stored messages cannot be read, nothing changes but the "Error" alert,
  // which says kLoadFailedText; loading it again reads it again.
  Q_INVOKABLE void loadSession(const QUuid& sessionId);
  // A knowledge base's checkbox; a stored conversation stores the new selection at once.
  Q_INVOKABLE void setKnowledgeBaseSelected(const QUuid& knowledgeBaseId, bool selected);
  // Opens the detail sheet of a row of searchResults; closes it.
  Q_INVOKABLE void selectResult(int row);
  Q_INVOKABLE void clearSelectedResult();
  // The "Error" alert's "OK" (and any other way of closing it).
  Q_INVOKABLE void dismissError();
  // "Open Settings" of the "Model Not Ready" alert: closes it and asks for the settings window.
  Q_INVOKABLE void openSettings();

  static std::string conversationTitle(std::string_view question);

 signals:
  void inputMessageChanged();
  void canSendChanged();
  void selectedKnowledgeBaseIdsChanged();
  void currentSessionChanged();
  void isGeneratingChanged();
  void isLoadingSessionChanged();
  void errorMessageChanged();
  void selectedResultChanged();
  void scrollTriggerChanged();
  void showModelNotDownloadedAlertChanged();
  // For the settings window (the application answers it).
  void settingsRequested();

 private:
  // Applies the generation's texts to the message with its id; `started` when this screen
  // started it, which then also owns its hits and alerts.
  void watch(ChatGeneration* generation, bool started);
  void updateIsGenerating();
  void setSelection(std::vector<Uuid> selection);
  void setCurrentSession(ChatSession* session);
  void setErrorMessage(std::optional<QString> message);
  void setIsLoadingSession(bool loading);
  // The read conversation on screen, with its knowledge bases ticked.
  void showSession(ChatSession* session);
  // Follows the answer still being generated for the conversation shown by another screen.
  void followRunningGeneration();

  KnowledgeBaseManager& m_knowledgeBases;
  ChatHistoryStore& m_chatHistory;
  ChatPipeline& m_pipeline;
  const std::shared_ptr<spdlog::logger> m_logger;
  ChatMessageListModel* const m_messages;                  // child
  KnowledgeBaseSelectionModel* const m_knowledgeBaseRows;  // child
  SearchResultListModel* const m_searchResults;            // child
  QString m_inputMessage;
  std::vector<Uuid> m_selectedKnowledgeBaseIds;  // in the order ticked
  QPointer<ChatSession> m_currentSession;        // its store may delete it
  bool m_isGenerating = false;
  bool m_isLoadingSession = false;
  quint64 m_sessionLoads = 0;  // the latest load; a read that finishes after a later one is dropped
  std::optional<QString> m_errorMessage;
  std::optional<SearchResult> m_selectedResult;
  QUuid m_scrollTrigger = QUuid::createUuid();
  bool m_showModelNotDownloadedAlert = false;
  // The answer this screen started, and the one of the conversation shown when another screen
  // started it. The pipeline deletes them once they have ended.
  QPointer<ChatGeneration> m_startedGeneration;
  QPointer<ChatGeneration> m_followedGeneration;
};

}  // namespace mindloom
