#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "runtime/models/HubModelFetcher.h"

namespace mindloom {

// What the user sees of the model fetches the vector store makes by itself (the embedding
// model, fetched by the first import): while one transfers, the download overlay shows its
// status line and progress; when one fails, the download-error alert says why.
//
// Main thread only, except report(), which the fetching thread calls; the monitor must outlive
// every fetch that reports to it.
class ModelFetchMonitor : public QObject {
  Q_OBJECT

 public:
  explicit ModelFetchMonitor(QObject* parent = nullptr);

  // Hands a fetch's report to the main thread, where it is published in a later turn.
  void report(const ModelFetchReport& report);
  // Publishes a report at once (main thread).
  void apply(const ModelFetchReport& report);

  // True from a fetch's first Transferring report until it finishes, fails or is stopped.
  bool isDownloading() const { return m_isDownloading; }
  double progress() const { return m_progress; }
  // "Downloading Embedding Model: <repository>", with " (<percent, one decimal>%)" once some
  // bytes are present.
  const QString& status() const { return m_status; }
  // Raised by a failed fetch; the alert's "OK" writes false.
  bool showError() const { return m_showError; }
  void setShowError(bool show);
  // The coordinator's text for the error (AppInitializer::downloadErrorMessageFor).
  const QString& errorMessage() const { return m_errorMessage; }

  // What the overlay's "Cancel Download" does while a fetch shows: `cancel`, set by whoever
  // owns the fetcher. Does nothing while no fetch shows.
  void setCancelAction(std::function<void()> cancel) { m_cancel = std::move(cancel); }
  void cancel();

 signals:
  void isDownloadingChanged();
  void progressChanged();
  void statusChanged();
  void showErrorChanged();
  void errorMessageChanged();

 private:
  void setIsDownloading(bool value);
  void setProgress(double value);
  void setStatus(const QString& value);
  void setErrorMessage(const QString& value);

  std::function<void()> m_cancel;
  bool m_isDownloading = false;
  double m_progress = 0.0;
  QString m_status;
  bool m_showError = false;
  QString m_errorMessage;
};

}  // namespace mindloom
