#include "app/HomeViewModel.h"

#include <fmt/format.h>

#include <QCoroTask>

#include "app/SidebarViewModel.h"
#include "model/ChatHistoryStore.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/base/ByteCountFormatter.h"
#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"
#include "runtime/startup/AppInitializer.h"
#include "runtime/startup/DownloadPromptModel.h"
#include "runtime/startup/ModelFetchMonitor.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;
using platform::desktop::toQUuid;
using platform::qtcore::toQString;

namespace {

// Assigns and tells whether the value changed.
template <typename T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

HomeViewModel::HomeViewModel(KnowledgeBaseManager& knowledgeBases, ChatHistoryStore& chatHistory,
                             AppInitializer& appInitializer, BrowserServices* browser,
                             ChatScreenServices* chat, ModelFetchMonitor* modelFetches, QObject* parent)
    : QObject(parent),
      m_knowledgeBases(knowledgeBases),
      m_chatHistory(chatHistory),
      m_appInitializer(appInitializer),
      m_browser(browser),
      m_chat(chat),
      m_modelFetches(modelFetches),
      m_sidebar(new SidebarViewModel(*this, knowledgeBases, chatHistory, appInitializer, this)) {
  // Each piece the window lays over it is announced as a whole: the values of the overlay and
  // the alert come from the coordinator's flow or from a model fetch, whichever shows.
  connect(&m_appInitializer, &AppInitializer::downloadReported, this, &HomeViewModel::apply);
  if (m_modelFetches) {
    for (const auto changed : {&ModelFetchMonitor::isDownloadingChanged, &ModelFetchMonitor::progressChanged,
                               &ModelFetchMonitor::statusChanged})
      connect(m_modelFetches, changed, this, &HomeViewModel::downloadOverlayChanged);
    for (const auto changed : {&ModelFetchMonitor::showErrorChanged, &ModelFetchMonitor::errorMessageChanged})
      connect(m_modelFetches, changed, this, &HomeViewModel::downloadAlertChanged);
  }
}

HomeViewModel::~HomeViewModel() = default;

// ---- Navigation and router

void HomeViewModel::setNavigationMode(NavigationMode mode) {
  if (m_navigationMode == mode) return;
  const QString oldKey = detailKey();
  m_navigationMode = std::move(mode);
  emit navigationModeChanged();
  // A screen is rebuilt only for a new key, so the key announces only real changes.
  if (detailKey() != oldKey) emit detailKeyChanged();
  emit detailChanged();
}

void HomeViewModel::setSelectedKnowledgeBase(std::optional<KnowledgeBaseMetadata> knowledgeBase) {
  m_selectedKnowledgeBase = std::move(knowledgeBase);
}

HomeViewModel::DetailScreen HomeViewModel::detailScreen() const {
  switch (m_navigationMode.value.index()) {
    case 0:
      return DetailScreen::NewChat;
    case 1:
      return DetailScreen::StoredChat;
    case 2:
      return DetailScreen::Search;
    default:
      return DetailScreen::KnowledgeBase;
  }
}

// The identity of the screen: a new chat by its fresh identifier, a knowledge base by its id
// (whatever else of the record changed), a stored chat and search by their kind alone, so
// that choosing another stored chat reloads the screen in place.
QString HomeViewModel::detailKey() const {
  struct Key {
    QString operator()(const NavigationMode::Chat& chat) const { return u"chat:"_s + toQString(chat.id); }
    QString operator()(const NavigationMode::ChatSession&) const { return u"chatSession"_s; }
    QString operator()(const NavigationMode::Search&) const { return u"search"_s; }
    QString operator()(const NavigationMode::KnowledgeBase& knowledgeBase) const {
      return u"knowledgeBase:"_s + toQString(knowledgeBase.record.id);
    }
  };
  return std::visit(Key{}, m_navigationMode.value);
}

QUuid HomeViewModel::detailSessionId() const {
  const auto* session = std::get_if<NavigationMode::ChatSession>(&m_navigationMode.value);
  return session ? toQUuid(session->id) : QUuid();
}

QUuid HomeViewModel::detailKnowledgeBaseId() const {
  const auto* knowledgeBase = std::get_if<NavigationMode::KnowledgeBase>(&m_navigationMode.value);
  return knowledgeBase ? toQUuid(knowledgeBase->record.id) : QUuid();
}

QString HomeViewModel::detailTitle() const {
  struct Title {
    const ChatHistoryStore& chatHistory;
    QString operator()(const NavigationMode::Chat&) const { return u"New Chat"_s; }
    QString operator()(const NavigationMode::ChatSession& session) const {
      const ChatSession* stored = chatHistory.session(session.id);
      return stored ? toQString(stored->title()) : QString();
    }
    QString operator()(const NavigationMode::Search&) const { return u"Search"_s; }
    QString operator()(const NavigationMode::KnowledgeBase& knowledgeBase) const {
      return toQString(knowledgeBase.record.name);
    }
  };
  return std::visit(Title{m_chatHistory}, m_navigationMode.value);
}

// ---- Download prompt

QString HomeViewModel::downloadPromptMessage() const {
  return m_downloadPromptModel ? downloadPromptMessage(*m_downloadPromptModel) : QString();
}

QString HomeViewModel::downloadPromptMessage(const DownloadPromptModel& promptModel) {
  // The total is the bytes the model lines list. (Taking it from the model's memory need
  // showed one model with two different sizes.)
  std::int64_t totalBytes = 0;
  if (promptModel.llmModel) totalBytes += promptModel.llmModel->fileSizeBytes;
  // The settings page rates such a machine "Poor" and the log says it cannot run the model;
  // the prompt does not offer the download as if it could.
  const QString fit = promptModel.deviceCanRunModel ? QString() : kDeviceCannotRunModel + u"\n\n"_s;
  return u"Your device needs to download the following AI models to use the app:\n\n"_s +
         toQString(promptModel.promptText()) + u"\n\nTotal size: "_s +
         toQString(platform::ByteCountFormatter(platform::ByteCountFormatter::Gigabytes).string(totalBytes)) +
         u"\nDownload time depends on your network speed.\n\n"_s + fit + u"Do you want to continue?"_s;
}

void HomeViewModel::acceptDownload() {
  // The task runs to its first suspension inside this call, raising the download flag before
  // it closes the prompt; nobody awaits it, the overlay shows its progress.
  QCoro::Task<bool> download = m_appInitializer.startDownload();
}

void HomeViewModel::declineDownload() { m_appInitializer.declineDownload(); }

void HomeViewModel::apply(const DownloadFlowReport& report) {
  using Phase = DownloadFlowReport::Phase;
  const auto modelText = [&report](const char* step) { return toQString(step + report.modelName); };
  bool overlayChanged = false;
  bool alertChanged = false;
  const auto showOverlay = [&](double progress, std::optional<QString> status) {
    overlayChanged |= assign(m_flowProgress, progress);
    if (status) overlayChanged |= assign(m_flowStatus, std::move(*status));
  };
  const auto showError = [&](QString message) {
    alertChanged |= assign(m_flowErrorMessage, std::move(message));
    alertChanged |= assign(m_flowShowsError, true);
  };
  switch (report.phase) {
    case Phase::PromptNeeded:
      m_downloadPromptModel = report.promptModel;
      m_showDownloadPrompt = true;
      emit downloadPromptChanged();  // the record has no equality
      break;
    case Phase::PromptClosed:
      if (assign(m_showDownloadPrompt, false)) emit downloadPromptChanged();
      break;
    case Phase::Started:
      overlayChanged |= assign(m_flowIsDownloading, true);
      showOverlay(0.0, u"Preparing download..."_s);
      break;
    case Phase::Fetching:
      showOverlay(0.0, modelText("Downloading LLM Model: "));
      break;
    case Phase::Transferring:
      // A fraction of 0 keeps the line the transfer began with.
      showOverlay(report.fraction,
                  report.fraction * 100 > 0
                      ? std::optional(toQString(fmt::format("Downloading LLM Model: {} ({:.1f}%)",
                                                            report.modelName, report.fraction * 100)))
                      : std::nullopt);
      break;
    case Phase::Loading:
      showOverlay(0.95, modelText("Loading LLM Model: "));
      break;
    case Phase::Completed:
      showOverlay(1.0, u"Download Complete"_s);
      break;
    case Phase::Cancelled:
      showOverlay(0.0, u"Download Cancelled"_s);
      showError(QString::fromUtf8(AppInitializer::kDownloadCancelledMessage));
      break;
    case Phase::Failed:
      showOverlay(0.0, u"Download Failed"_s);
      showError(toQString(AppInitializer::downloadErrorMessageFor(report.error)));
      break;
    case Phase::Ended:
      overlayChanged |= assign(m_flowIsDownloading, false);
      break;
  }
  if (overlayChanged) emit downloadOverlayChanged();
  if (alertChanged) emit downloadAlertChanged();
}

// ---- Overlay

// The coordinator's flow owns the overlay while it runs; otherwise a model fetch may show.
bool HomeViewModel::showsModelFetch() const {
  return m_modelFetches && m_modelFetches->isDownloading() && !m_flowIsDownloading;
}

bool HomeViewModel::isDownloadingModels() const { return m_flowIsDownloading || showsModelFetch(); }

double HomeViewModel::downloadProgress() const {
  return showsModelFetch() ? m_modelFetches->progress() : m_flowProgress;
}

QString HomeViewModel::downloadStatus() const {
  return showsModelFetch() ? m_modelFetches->status() : m_flowStatus;
}

void HomeViewModel::cancelDownload() {
  if (showsModelFetch())
    m_modelFetches->cancel();
  else
    m_appInitializer.cancelDownload();
}

// ---- Error alert

bool HomeViewModel::showsModelFetchError() const {
  return m_modelFetches && m_modelFetches->showError() && !m_flowShowsError;
}

bool HomeViewModel::showDownloadError() const { return m_flowShowsError || showsModelFetchError(); }

void HomeViewModel::setShowDownloadError(bool show) {
  if (assign(m_flowShowsError, show)) emit downloadAlertChanged();
  if (m_modelFetches && !show) m_modelFetches->setShowError(false);
}

QString HomeViewModel::downloadErrorMessage() const {
  return showsModelFetchError() ? m_modelFetches->errorMessage() : m_flowErrorMessage;
}

void HomeViewModel::dismissDownloadError() { setShowDownloadError(false); }

void HomeViewModel::openSettings() { emit settingsRequested(); }

}  // namespace mindloom
