/*
 * Keeps the sidebar's two row models and its alert text in step with the knowledge-base registry,
 * the chat history and the home view's navigation mode. Change signals from those services reload
 * the rows, and every reload and every mode change reapplies the selection. Gated actions go
 * through runGated, which holds isCheckingModel true while the start-up coordinator's
 * ensureModelReady answer is pending. Creation and deletion report failures by replacing the error
 * message; showNotice appends to it and dismissError clears it.
 */
#include "app/SidebarViewModel.h"

#include <QCoroTask>

#include "app/ChatSessionListModel.h"
#include "app/HomeViewModel.h"
#include "app/KnowledgeBaseListModel.h"
#include "model/ChatHistoryStore.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/async/MainThreadResult.h"
#include "platform/base/ErrorDescription.h"
#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"
#include "runtime/startup/AppInitializer.h"

namespace mindloom {

using platform::desktop::fromQUuid;

SidebarViewModel::SidebarViewModel(HomeViewModel& home, KnowledgeBaseManager& knowledgeBases,
                                   ChatHistoryStore& chatHistory, AppInitializer& appInitializer,
                                   QObject* parent)
    : QObject(parent),
      m_home(home),
      m_knowledgeBases(knowledgeBases),
      m_chatHistory(chatHistory),
      m_appInitializer(appInitializer),
      m_knowledgeBaseRows(new KnowledgeBaseListModel(this)),
      m_chatSessionRows(new ChatSessionListModel(this)) {
  connect(&m_knowledgeBases, &KnowledgeBaseManager::knowledgeBasesChanged, this,
          &SidebarViewModel::reloadKnowledgeBases);
  connect(&m_chatHistory, &ChatHistoryStore::sessionsChanged, this, &SidebarViewModel::reloadChatSessions);
  // An open failure changes both the failure text and whether History shows, since showsHistory
  // also counts a failure.
  connect(&m_chatHistory, &ChatHistoryStore::openFailureChanged, this, [this] {
    emit historyFailureChanged();
    emit showsHistoryChanged();
  });
  connect(&m_home, &HomeViewModel::navigationModeChanged, this, &SidebarViewModel::updateSelection);
  // Fills both row models now, because the services may already hold records before any change
  // signal arrives.
  reloadKnowledgeBases();
  reloadChatSessions();
}

SidebarViewModel::~SidebarViewModel() = default;

// True with at least one stored chat row, or with a non-empty open failure, so an unreadable
// history still shows.
bool SidebarViewModel::showsHistory() const {
  return m_chatSessionRows->rowCount() > 0 || !m_chatHistory.openFailure().empty();
}

QString SidebarViewModel::historyFailure() const {
  return platform::qtcore::toQString(m_chatHistory.openFailure());
}

// Emits only on a real change, so writing the same value back notifies nobody.
void SidebarViewModel::setShowCreateKBSheet(bool show) {
  if (m_showCreateKBSheet == show) return;
  m_showCreateKBSheet = show;
  emit showCreateKBSheetChanged();
}

void SidebarViewModel::setNewKBName(const QString& name) {
  if (m_newKBName == name) return;
  m_newKBName = name;
  emit newKBNameChanged();
}

void SidebarViewModel::setIsCheckingModel(bool checking) {
  if (m_isCheckingModel == checking) return;
  m_isCheckingModel = checking;
  emit isCheckingModelChanged();
}

// ---- Gate

void SidebarViewModel::runGated(std::function<void()> action) {
  if (m_isCheckingModel) return;  // its buttons are disabled while a check runs
  setIsCheckingModel(true);
  // The answer may come after the window has gone (the prompt waits for the user); it then
  // reaches nobody.
  QCoro::connect(m_appInitializer.ensureModelReady(), this, [this, action = std::move(action)](bool ready) {
    // Cleared before the action runs, so an action that starts another gated check is not ignored.
    setIsCheckingModel(false);
    if (ready) action();
  });
}

void SidebarViewModel::requestCreateKnowledgeBase() {
  runGated([this] { setShowCreateKBSheet(true); });
}

void SidebarViewModel::openSearch() {
  runGated([this] { m_home.setNavigationMode({NavigationMode::Search{}}); });
}

void SidebarViewModel::startNewChat() {
  runGated([this] { m_home.setNavigationMode(NavigationMode::newChat()); });
}

// ---- Create sheet

void SidebarViewModel::createKnowledgeBase() {
  // An empty name returns without creating anything or closing the sheet.
  if (!canCreateKnowledgeBase()) return;
  // Its row appears when the registry publishes it; only a failure comes back here.
  platform::async::onMainThread(
      m_knowledgeBases.createKnowledgeBase(m_newKBName.toStdString()), this,
      [](const KnowledgeBaseMetadata&) {},
      [this](const std::exception_ptr& failure) {
        showError(kCreateFailedText, platform::describeForUser(failure, m_knowledgeBases.metadataURL()));
      });
  // The sheet closes before creation finishes; m_newKBName is kept, so the sheet reopens with the
  // last typed name.
  setShowCreateKBSheet(false);
}

void SidebarViewModel::cancelCreateKnowledgeBase() {
  setShowCreateKBSheet(false);
  setNewKBName(QString());
}

// ---- Rows

void SidebarViewModel::selectKnowledgeBase(const QUuid& id) {
  // An id no longer among the rows selects nothing; the mode carries the whole record, so it is
  // compared on all its fields.
  if (const auto record = m_knowledgeBaseRows->record(fromQUuid(id)))
    m_home.setNavigationMode({NavigationMode::KnowledgeBase{*record}});
}

void SidebarViewModel::selectChatSession(const QUuid& id) {
  if (const ChatSession* session = m_chatHistory.session(fromQUuid(id)))
    m_home.setNavigationMode({NavigationMode::ChatSession{session->id()}});
}

void SidebarViewModel::deleteKnowledgeBase(const QUuid& id) {
  const std::optional<KnowledgeBaseMetadata> record = m_knowledgeBaseRows->record(fromQUuid(id));
  if (!record) return;
  // The removal of its files goes on in the background; nothing here waits for it. A list that
  // cannot be saved without it keeps it, and the screens stay as they are.
  try {
    m_knowledgeBases.deleteKnowledgeBase(*record);
  } catch (...) {
    showError(kDeleteFailedText,
              platform::describeForUser(std::current_exception(), m_knowledgeBases.metadataURL()));
    return;
  }
  const auto* shown = std::get_if<NavigationMode::KnowledgeBase>(&m_home.navigationMode().value);
  const auto& selected = m_home.selectedKnowledgeBase();
  // Compared by id alone, so a renamed record still matches; both the shown mode and the home
  // view's selected knowledge base fall back when either names the deleted one.
  if ((shown && shown->record.id == record->id) || (selected && selected->id == record->id)) {
    m_home.setSelectedKnowledgeBase(std::nullopt);
    m_home.setNavigationMode(NavigationMode::newChat());
  }
}

void SidebarViewModel::deleteChatSession(const QUuid& id) {
  ChatSession* session = m_chatHistory.session(fromQUuid(id));
  if (!session) return;
  const auto* shown = std::get_if<NavigationMode::ChatSession>(&m_home.navigationMode().value);
  try {
    m_chatHistory.remove(session);
  } catch (...) {
    showError(kChatDeleteFailedText, m_chatHistory.describeForUser(std::current_exception()));
    return;
  }
  // Only the chat being shown falls back to a new chat; deleting any other leaves the detail area
  // alone.
  if (shown && shown->id == fromQUuid(id)) m_home.setNavigationMode(NavigationMode::newChat());
}

void SidebarViewModel::openSettings() { m_home.openSettings(); }

void SidebarViewModel::windowActivated() { m_chatHistory.reopen(); }

void SidebarViewModel::showNotice(const QString& text) {
  // Appends with a blank line between texts, so a second launch notice joins the first: notices A
  // and B give "A", a blank line, then "B".
  m_errorMessage = m_errorMessage.isEmpty() ? text : m_errorMessage + QStringLiteral("\n\n") + text;
  emit errorMessageChanged();
}

void SidebarViewModel::dismissError() {
  if (m_errorMessage.isEmpty()) return;
  m_errorMessage.clear();
  emit errorMessageChanged();
}

void SidebarViewModel::showError(const char* text, const std::string& description) {
  // Replaces whatever the alert showed, a pending notice included, unlike showNotice.
  m_errorMessage = QString::fromUtf8(text) + platform::qtcore::toQString(description);
  emit errorMessageChanged();
}

// ---- Rows from the services

void SidebarViewModel::reloadKnowledgeBases() {
  // Reapplied after the reset so the selection follows the new rows.
  m_knowledgeBaseRows->reset(m_knowledgeBases.knowledgeBases());
  updateSelection();
}

void SidebarViewModel::reloadChatSessions() {
  // Compared before and after the reset, so showsHistoryChanged fires only when going between no
  // rows and some rows; an open failure keeps it true either way.
  const bool showed = showsHistory();
  m_chatSessionRows->reset(m_chatHistory.sessions());
  updateSelection();
  if (showed != showsHistory()) emit showsHistoryChanged();
}

// Maps the mode to at most one selected row per list: a knowledge-base mode selects by whole
// record, a chat-session mode by id, and any other mode clears both.
void SidebarViewModel::updateSelection() {
  const NavigationMode& mode = m_home.navigationMode();
  const auto* knowledgeBase = std::get_if<NavigationMode::KnowledgeBase>(&mode.value);
  m_knowledgeBaseRows->setSelection(knowledgeBase ? std::optional(knowledgeBase->record) : std::nullopt);
  const auto* session = std::get_if<NavigationMode::ChatSession>(&mode.value);
  m_chatSessionRows->setSelection(session ? std::optional(session->id) : std::nullopt);
}

}  // namespace mindloom
