#pragma once

#include <QObject>
#include <QString>
#include <optional>

#include "runtime/DownloadPromptModel.h"

namespace mindloom {

// What the window shows of the chat model's download: the download prompt and the model it
// offers, the progress overlay's flag, fraction and status line, and the download-error alert.
// The start-up coordinator (AppInitializer) writes every value as its sequences go; the window
// binds to the properties and writes the two flags back when the prompt or the alert closes,
// which the coordinator's waits observe. Setters compare, then assign and notify.
//
// Main thread only.
class ModelDownloadState : public QObject {
  Q_OBJECT
  // True asks the window to show the download prompt; the window writes false when it closes.
  Q_PROPERTY(bool showDownloadPrompt READ showDownloadPrompt WRITE setShowDownloadPrompt NOTIFY
                 showDownloadPromptChanged)
  Q_PROPERTY(bool isDownloadingModels READ isDownloadingModels NOTIFY isDownloadingModelsChanged)
  Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
  Q_PROPERTY(QString downloadStatus READ downloadStatus NOTIFY downloadStatusChanged)
  // True asks the window to show downloadErrorMessage; its "OK" writes false.
  Q_PROPERTY(bool showDownloadError READ showDownloadError WRITE setShowDownloadError NOTIFY
                 showDownloadErrorChanged)
  Q_PROPERTY(QString downloadErrorMessage READ downloadErrorMessage NOTIFY downloadErrorMessageChanged)

 public:
  explicit ModelDownloadState(QObject* parent = nullptr) : QObject(parent) {}
  ModelDownloadState(const ModelDownloadState&) = delete;
  ModelDownloadState& operator=(const ModelDownloadState&) = delete;

  bool showDownloadPrompt() const { return m_showDownloadPrompt; }
  void setShowDownloadPrompt(bool show);
  // What the prompt offers; set before the prompt shows and never cleared. Every assignment is
  // announced by downloadPromptModelChanged (the record has no equality).
  const std::optional<DownloadPromptModel>& downloadPromptModel() const { return m_downloadPromptModel; }
  void setDownloadPromptModel(DownloadPromptModel model);
  bool isDownloadingModels() const { return m_isDownloadingModels; }
  void setIsDownloadingModels(bool value);
  double downloadProgress() const { return m_downloadProgress; }
  void setDownloadProgress(double value);
  const QString& downloadStatus() const { return m_downloadStatus; }
  void setDownloadStatus(const QString& value);
  bool showDownloadError() const { return m_showDownloadError; }
  void setShowDownloadError(bool show);
  const QString& downloadErrorMessage() const { return m_downloadErrorMessage; }
  void setDownloadErrorMessage(const QString& value);

 signals:
  void showDownloadPromptChanged();
  void downloadPromptModelChanged();
  void isDownloadingModelsChanged();
  void downloadProgressChanged();
  void downloadStatusChanged();
  void showDownloadErrorChanged();
  void downloadErrorMessageChanged();

 private:
  bool m_showDownloadPrompt = false;
  std::optional<DownloadPromptModel> m_downloadPromptModel;
  bool m_isDownloadingModels = false;
  double m_downloadProgress = 0.0;
  QString m_downloadStatus;
  bool m_showDownloadError = false;
  QString m_downloadErrorMessage;
};

}  // namespace mindloom
