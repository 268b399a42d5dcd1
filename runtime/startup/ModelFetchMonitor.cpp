/*
 * Turns model-fetch reports into the overlay's and alert's properties: report() copies each report
 * onto the main thread, apply() maps its phase onto progress, status, downloading and error state,
 * and each setter emits its signal only when the value changes, so repeated identical reports stay
 * silent.
 */
#include "runtime/startup/ModelFetchMonitor.h"

#include <fmt/format.h>

#include <QPointer>

#include "platform/async/MainThreadResult.h"
#include "platform/qtcore/QtText.h"
#include "runtime/startup/AppInitializer.h"

namespace mindloom {

ModelFetchMonitor::ModelFetchMonitor(QObject* parent) : QObject(parent) {}

// The report is captured by value, so the fetching thread's copy need not outlive the hop.
void ModelFetchMonitor::report(const ModelFetchReport& report) {
  // The monitor outlives every fetch, so the fetching thread may take the weak pointer here.
  platform::async::onMainThread(QPointer(this), [this, report] { apply(report); });
}

void ModelFetchMonitor::apply(const ModelFetchReport& report) {
  switch (report.phase) {
    case ModelFetchReport::Phase::Transferring: {
      setIsDownloading(true);
      setProgress(report.fraction);
      std::string status = "Downloading Embedding Model: " + report.repositoryId;
      // The percent appears only above zero: fraction 0.1234 reads " (12.3%)", fraction 0 has no
      // suffix.
      if (report.fraction * 100 > 0) status += fmt::format(" ({:.1f}%)", report.fraction * 100);
      setStatus(platform::qtcore::toQString(status));
      break;
    }
    case ModelFetchReport::Phase::Finished:
      setProgress(1.0);
      setIsDownloading(false);
      break;
    // Only a failure raises the alert; a stopped fetch just resets progress.
    case ModelFetchReport::Phase::Failed:
      setProgress(0.0);
      setIsDownloading(false);
      setErrorMessage(platform::qtcore::toQString(AppInitializer::downloadErrorMessageFor(report.error)));
      setShowError(true);
      break;
    case ModelFetchReport::Phase::Stopped:
      setProgress(0.0);
      setIsDownloading(false);
      break;
  }
}

void ModelFetchMonitor::cancel() {
  // Nothing happens unless a fetch shows and an action is set.
  if (m_isDownloading && m_cancel) m_cancel();
}

void ModelFetchMonitor::setShowError(bool show) {
  if (m_showError == show) return;
  m_showError = show;
  emit showErrorChanged();
}

void ModelFetchMonitor::setIsDownloading(bool value) {
  if (m_isDownloading == value) return;
  m_isDownloading = value;
  emit isDownloadingChanged();
}

void ModelFetchMonitor::setProgress(double value) {
  if (m_progress == value) return;
  m_progress = value;
  emit progressChanged();
}

void ModelFetchMonitor::setStatus(const QString& value) {
  if (m_status == value) return;
  m_status = value;
  emit statusChanged();
}

void ModelFetchMonitor::setErrorMessage(const QString& value) {
  if (m_errorMessage == value) return;
  m_errorMessage = value;
  emit errorMessageChanged();
}

}  // namespace mindloom
