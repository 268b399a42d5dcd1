#include "runtime/ModelDownloadState.h"

#include <utility>

namespace mindloom {

void ModelDownloadState::setShowDownloadPrompt(bool show) {
  if (m_showDownloadPrompt == show) return;
  m_showDownloadPrompt = show;
  emit showDownloadPromptChanged();
}

void ModelDownloadState::setDownloadPromptModel(DownloadPromptModel model) {
  m_downloadPromptModel = std::move(model);
  emit downloadPromptModelChanged();
}

void ModelDownloadState::setIsDownloadingModels(bool value) {
  if (m_isDownloadingModels == value) return;
  m_isDownloadingModels = value;
  emit isDownloadingModelsChanged();
}

void ModelDownloadState::setDownloadProgress(double value) {
  if (m_downloadProgress == value) return;
  m_downloadProgress = value;
  emit downloadProgressChanged();
}

void ModelDownloadState::setDownloadStatus(const QString& value) {
  if (m_downloadStatus == value) return;
  m_downloadStatus = value;
  emit downloadStatusChanged();
}

void ModelDownloadState::setShowDownloadError(bool show) {
  if (m_showDownloadError == show) return;
  m_showDownloadError = show;
  emit showDownloadErrorChanged();
}

void ModelDownloadState::setDownloadErrorMessage(const QString& value) {
  if (m_downloadErrorMessage == value) return;
  m_downloadErrorMessage = value;
  emit downloadErrorMessageChanged();
}

}  // namespace mindloom
