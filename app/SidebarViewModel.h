#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <string>

#include "app/ChatSessionListModel.h"
#include "app/KnowledgeBaseListModel.h"

namespace mindloom {

class AppInitializer;
class ChatHistoryStore;
class HomeViewModel;
class KnowledgeBaseManager;

// The main window's left column: the knowledge bases (with the create sheet and deletion),
// search and new chats, the stored chats (with deletion) and the settings link. It writes the
// window's navigation mode through its HomeViewModel. Creating a knowledge base, searching and
// starting a new chat first pass the model-ready gate, which may take the user through the
// download prompt; opening an existing knowledge base or chat does not.
//
// Main thread only. Created by HomeViewModel; the services must outlive it.
class SidebarViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home view")
  Q_PROPERTY(mindloom::KnowledgeBaseListModel* knowledgeBases READ knowledgeBases CONSTANT)
  Q_PROPERTY(mindloom::ChatSessionListModel* chatSessions READ chatSessions CONSTANT)
  // The "History" section is shown only while some chat is stored, or while the chat history
  // could not be read.
  Q_PROPERTY(bool showsHistory READ showsHistory NOTIFY showsHistoryChanged)
  // Why the chat history could not be read (ChatHistoryStore::openFailure), shown in the History
  // section under kHistoryUnreadableTitle and above kHistoryUnreadableHint, so that a history
  // that is there is not taken for none; empty when it was read.
  Q_PROPERTY(QString historyFailure READ historyFailure NOTIFY historyFailureChanged)
  Q_PROPERTY(QString historyUnreadableTitle READ historyUnreadableTitle CONSTANT)
  Q_PROPERTY(QString historyUnreadableHint READ historyUnreadableHint CONSTANT)
  // True while the model-ready gate runs; the three gated buttons are disabled meanwhile.
  Q_PROPERTY(bool isCheckingModel READ isCheckingModel NOTIFY isCheckingModelChanged)
  Q_PROPERTY(bool showCreateKBSheet READ showCreateKBSheet WRITE setShowCreateKBSheet NOTIFY
                 showCreateKBSheetChanged)
  Q_PROPERTY(QString newKBName READ newKBName WRITE setNewKBName NOTIFY newKBNameChanged)
  // "Create" is enabled for any name that is not empty, blanks included.
  Q_PROPERTY(bool canCreateKnowledgeBase READ canCreateKnowledgeBase NOTIFY newKBNameChanged)
  // The "Error" alert: a knowledge base or chat that could not be created or deleted, and why,
  // or a notice of the launch (showNotice); shown while hasErrorMessage, closed by dismissError().
  Q_PROPERTY(bool hasErrorMessage READ hasErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

 public:
  // The "Error" alert's texts, each followed by the failure's description.
  static constexpr const char* kCreateFailedText = "The knowledge base could not be created: ";
  static constexpr const char* kDeleteFailedText = "The knowledge base could not be deleted: ";
  static constexpr const char* kChatDeleteFailedText = "The chat could not be deleted: ";
  static constexpr const char* kHistoryUnreadableTitle = "The chat history could not be read";
  static constexpr const char* kHistoryUnreadableHint = "It is read again when you come back to this window.";

  SidebarViewModel(HomeViewModel& home, KnowledgeBaseManager& knowledgeBases, ChatHistoryStore& chatHistory,
                   AppInitializer& appInitializer, QObject* parent = nullptr);
  ~SidebarViewModel() override;

  KnowledgeBaseListModel* knowledgeBases() const { return m_knowledgeBaseRows; }
  ChatSessionListModel* chatSessions() const { return m_chatSessionRows; }
  bool showsHistory() const;
  QString historyFailure() const;
  QString historyUnreadableTitle() const { return QString::fromUtf8(kHistoryUnreadableTitle); }
  QString historyUnreadableHint() const { return QString::fromUtf8(kHistoryUnreadableHint); }
  bool isCheckingModel() const { return m_isCheckingModel; }
  bool showCreateKBSheet() const { return m_showCreateKBSheet; }
  void setShowCreateKBSheet(bool show);
  const QString& newKBName() const { return m_newKBName; }
  void setNewKBName(const QString& name);
  bool canCreateKnowledgeBase() const { return !m_newKBName.isEmpty(); }
  bool hasErrorMessage() const { return !m_errorMessage.isEmpty(); }
  const QString& errorMessage() const { return m_errorMessage; }

  // ---- Gated actions: each returns at once; the action runs when the gate answers true.

  // The create button: then the create sheet opens.
  Q_INVOKABLE void requestCreateKnowledgeBase();
  // "Search": then the search screen shows.
  Q_INVOKABLE void openSearch();
  // "New Chat +": then a new chat with a fresh identifier shows.
  Q_INVOKABLE void startNewChat();

  // ---- Create sheet

  // "Create": creates a knowledge base named exactly as typed, and closes the sheet without
  // waiting for it; the typed name stays for the next opening. Its row appears once it is
  // saved; when it cannot be, the "Error" alert says why (kCreateFailedText).
  Q_INVOKABLE void createKnowledgeBase();
  // "Cancel": closes the sheet and empties the name.
  Q_INVOKABLE void cancelCreateKnowledgeBase();

  // ---- Rows (not gated)

  Q_INVOKABLE void selectKnowledgeBase(const QUuid& id);
  Q_INVOKABLE void selectChatSession(const QUuid& id);
  // Deletes at once, with no confirmation; when the detail area shows it, it switches to a
  // new chat. What cannot be deleted on disk stays, and the "Error" alert says why.
  Q_INVOKABLE void deleteKnowledgeBase(const QUuid& id);
  Q_INVOKABLE void deleteChatSession(const QUuid& id);

  Q_INVOKABLE void openSettings();
  // The main window became active again, the user back from elsewhere (where a disk may have
  // been freed, a folder made writable): a chat history that could not be read is read again.
  Q_INVOKABLE void windowActivated();
  // Shows `text` in the "Error" alert until the user closes it, below what the alert shows
  // already: for what the launch found and the user must not miss (a file that could not be
  // read and was set aside).
  void showNotice(const QString& text);
  // The "Error" alert's "OK" (and any other way of closing it).
  Q_INVOKABLE void dismissError();

 signals:
  void showsHistoryChanged();
  void historyFailureChanged();
  void isCheckingModelChanged();
  void showCreateKBSheetChanged();
  void newKBNameChanged();
  void errorMessageChanged();

 private:
  // Asks the start-up coordinator whether the chat model is ready and runs `action` on true.
  // Ignored while a check runs.
  void runGated(std::function<void()> action);
  void setIsCheckingModel(bool checking);
  void reloadKnowledgeBases();
  void reloadChatSessions();
  void updateSelection();
  // `description`: the failure as the user is told (platform::describeForUser).
  void showError(const char* text, const std::string& description);

  HomeViewModel& m_home;
  KnowledgeBaseManager& m_knowledgeBases;
  ChatHistoryStore& m_chatHistory;
  AppInitializer& m_appInitializer;
  KnowledgeBaseListModel* const m_knowledgeBaseRows;  // child
  ChatSessionListModel* const m_chatSessionRows;      // child
  bool m_isCheckingModel = false;
  bool m_showCreateKBSheet = false;
  QString m_newKBName;
  QString m_errorMessage;
};

}  // namespace mindloom
