#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QUuid>
#include <optional>

#include "app/NavigationMode.h"
#include "app/SidebarViewModel.h"
#include "model/KnowledgeBaseMetadata.h"
#include "runtime/startup/DownloadPromptModel.h"

namespace mindloom {

class AppInitializer;
class BrowserServices;
class ChatScreenServices;
class ChatHistoryStore;
class KnowledgeBaseManager;
class ModelFetchMonitor;
struct DownloadFlowReport;

// The main window's root: its navigation state and the router that picks the detail screen
// for it, and the three pieces the start-up coordinator drives over the window: the download
// prompt, the download progress overlay and the download-error alert, whose values and texts
// it makes from the coordinator's reports. The overlay and the alert also show the model
// fetches the vector store makes by itself (ModelFetchMonitor) while the coordinator's
// download flow does not use them. The sidebar (its child) writes the navigation state; the
// window shows what the properties say.
//
// Main thread only. The services must outlive it, and it must exist before the coordinator's
// first report.
class HomeViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  Q_MOC_INCLUDE("browser/BrowserServices.h")
  Q_MOC_INCLUDE("chat/ChatScreenServices.h")
  Q_PROPERTY(mindloom::SidebarViewModel* sidebar READ sidebar CONSTANT)
  // What the knowledge-base screen is given; without it (null) that screen is a placeholder.
  Q_PROPERTY(mindloom::BrowserServices* browser READ browser CONSTANT)
  // What the chat and search screens are given; without it (null) they are placeholders.
  Q_PROPERTY(mindloom::ChatScreenServices* chat READ chat CONSTANT)

  // ---- Router: a new detailKey asks for a fresh screen of detailScreen's kind; while the key
  // stays, the screen stays and is handed the new arguments.
  Q_PROPERTY(DetailScreen detailScreen READ detailScreen NOTIFY detailChanged)
  Q_PROPERTY(QString detailKey READ detailKey NOTIFY detailKeyChanged)
  Q_PROPERTY(QUuid detailSessionId READ detailSessionId NOTIFY detailChanged)
  Q_PROPERTY(QUuid detailKnowledgeBaseId READ detailKnowledgeBaseId NOTIFY detailChanged)
  Q_PROPERTY(QString detailTitle READ detailTitle NOTIFY detailChanged)

  // ---- Download prompt: shown while true; either button answers the coordinator, which
  // closes it.
  Q_PROPERTY(bool showDownloadPrompt READ showDownloadPrompt NOTIFY downloadPromptChanged)
  // Empty when the coordinator has no prompt model: the prompt then has no message.
  Q_PROPERTY(QString downloadPromptMessage READ downloadPromptMessage NOTIFY downloadPromptChanged)

  // ---- Progress overlay, shown while a download runs.
  Q_PROPERTY(bool isDownloadingModels READ isDownloadingModels NOTIFY downloadOverlayChanged)
  // The download's fraction; the bar shows a value outside 0 to 1 as empty or full.
  Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadOverlayChanged)
  Q_PROPERTY(QString downloadStatus READ downloadStatus NOTIFY downloadOverlayChanged)

  // ---- Download-error alert: shown while true; its "OK" writes false.
  Q_PROPERTY(
      bool showDownloadError READ showDownloadError WRITE setShowDownloadError NOTIFY downloadAlertChanged)
  Q_PROPERTY(QString downloadErrorMessage READ downloadErrorMessage NOTIFY downloadAlertChanged)

 public:
  // The four screens of the detail area; chats new and stored share the chat screen type but
  // never a screen.
  enum class DetailScreen { NewChat, StoredChat, Search, KnowledgeBase };
  Q_ENUM(DetailScreen)

  // Starts on a new chat with a fresh identifier. `browser`, `chat` and `modelFetches`, when
  // given, must outlive it.
  HomeViewModel(KnowledgeBaseManager& knowledgeBases, ChatHistoryStore& chatHistory,
                AppInitializer& appInitializer, BrowserServices* browser = nullptr,
                ChatScreenServices* chat = nullptr, ModelFetchMonitor* modelFetches = nullptr,
                QObject* parent = nullptr);
  ~HomeViewModel() override;

  SidebarViewModel* sidebar() const { return m_sidebar; }
  BrowserServices* browser() const { return m_browser; }
  ChatScreenServices* chat() const { return m_chat; }

  // ---- Navigation (written by the sidebar)

  const NavigationMode& navigationMode() const { return m_navigationMode; }
  void setNavigationMode(NavigationMode mode);
  // Shared with the sidebar; no screen reads it. Cleared when its knowledge base is deleted.
  const std::optional<KnowledgeBaseMetadata>& selectedKnowledgeBase() const {
    return m_selectedKnowledgeBase;
  }
  void setSelectedKnowledgeBase(std::optional<KnowledgeBaseMetadata> knowledgeBase);

  DetailScreen detailScreen() const;
  QString detailKey() const;
  QUuid detailSessionId() const;
  QUuid detailKnowledgeBaseId() const;
  QString detailTitle() const;

  // ---- Prompt, overlay, alert

  bool showDownloadPrompt() const { return m_showDownloadPrompt; }
  QString downloadPromptMessage() const;
  // The prompt's "Download": starts the coordinator's download flow, which raises the
  // download flag before it closes the prompt. Returns at once.
  Q_INVOKABLE void acceptDownload();
  // The prompt's "Cancel" (and Escape): the coordinator records the refusal and closes the
  // prompt.
  Q_INVOKABLE void declineDownload();

  bool isDownloadingModels() const;
  double downloadProgress() const;
  QString downloadStatus() const;
  // The overlay's "Cancel Download": the coordinator's download while its flow runs, else the
  // model fetch the overlay shows.
  Q_INVOKABLE void cancelDownload();

  bool showDownloadError() const;
  void setShowDownloadError(bool show);
  QString downloadErrorMessage() const;
  // The alert's "OK": clears the coordinator's error and the model fetch's.
  Q_INVOKABLE void dismissDownloadError();

  // The prompt's message for `promptModel`: the introduction, its model lines, the total of
  // the files' sizes in gigabytes (the same bytes as the model lines), kDeviceCannotRunModel
  // when the device cannot run the model, and the closing question.
  static QString downloadPromptMessage(const DownloadPromptModel& promptModel);
  static inline const QString kDeviceCannotRunModel = QStringLiteral(
      "This computer has less than the 4 GB of memory that a local model needs, so the "
      "model may not run here.");

  // The settings window, from the sidebar's link or the standard settings shortcut.
  Q_INVOKABLE void openSettings();

 signals:
  void detailKeyChanged();
  void detailChanged();
  // The navigation mode changed, whether or not the screen stays.
  void navigationModeChanged();
  // The prompt's flag or message may have changed.
  void downloadPromptChanged();
  // The overlay's flag, fraction or status line may have changed.
  void downloadOverlayChanged();
  // The alert's flag or message may have changed.
  void downloadAlertChanged();
  void settingsRequested();

 private:
  bool showsModelFetch() const;
  bool showsModelFetchError() const;
  // Turns a report of the coordinator into the prompt's, the overlay's and the alert's values.
  void apply(const DownloadFlowReport& report);

  KnowledgeBaseManager& m_knowledgeBases;
  ChatHistoryStore& m_chatHistory;
  AppInitializer& m_appInitializer;
  BrowserServices* const m_browser;
  ChatScreenServices* const m_chat;
  ModelFetchMonitor* const m_modelFetches;
  NavigationMode m_navigationMode = NavigationMode::newChat();
  std::optional<KnowledgeBaseMetadata> m_selectedKnowledgeBase;
  SidebarViewModel* m_sidebar;  // child

  // The coordinator's prompt and download flow, as its reports left them.
  bool m_showDownloadPrompt = false;
  std::optional<DownloadPromptModel> m_downloadPromptModel;  // set with the first prompt, never cleared
  bool m_flowIsDownloading = false;
  double m_flowProgress = 0.0;
  QString m_flowStatus;
  bool m_flowShowsError = false;
  QString m_flowErrorMessage;
};

}  // namespace mindloom
