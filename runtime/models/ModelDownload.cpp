// The download side of ModelManager: one chat model at a time from the model hub into the
// local model cache, with retries, progress and the record of downloaded models.

#include <spdlog/logger.h>

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/async/MainThreadResult.h"
#include "platform/base/JsonCoding.h"
#include "platform/hub/HubClient.h"
#include "platform/hub/HubEndpoint.h"
#include "platform/hub/HubError.h"
#include "runtime/models/ModelManager.h"
#include "runtime/models/ModelManagerError.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using platform::Json;

constexpr int kDownloadAttempts = 5;
constexpr std::chrono::milliseconds kRetryWaitStep{3000};  // the wait after attempt n is n steps

// Only a failure that a later attempt may get past is worth the waits; a 404, an unsafe file
// name or a cancel would only come back, minutes later.
bool isWorthRetrying(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::hub::HubError& hubError) {
    return hubError.isTransient();
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---- Published state

void ModelManager::setIsDownloading(bool isDownloading) {
  if (m_isDownloading == isDownloading) return;
  m_isDownloading = isDownloading;
  emit isDownloadingChanged();
}

void ModelManager::setCurrentDownload(std::optional<std::string> modelId) {
  if (m_currentDownload == modelId) return;
  m_currentDownload = std::move(modelId);
  emit currentDownloadChanged();
}

void ModelManager::setDownloadError(std::optional<std::string> description) {
  if (m_downloadError == description) return;
  m_downloadError = std::move(description);
  emit downloadErrorChanged();
}

void ModelManager::setDownloadStatusEntry(const std::string& modelId, ModelStatus status) {
  const auto found = m_downloadStatus.find(modelId);
  if (found != m_downloadStatus.end() && found->second == status) return;
  m_downloadStatus[modelId] = status;
  emit downloadStatusChanged();
}

void ModelManager::formatProgress(const std::string& modelId, double fraction) {
  m_downloadProgress[modelId] = fraction;
  emit downloadProgressChanged();
  m_logger->debug("Download progress: {:.1f}%", fraction * 100);
}

// ---- Download

QCoro::Task<> ModelManager::downloadModel(LLMModel model, std::stop_token cancel) {
  // The single-download rule needs no lock: it is checked and set on the main thread, in one
  // turn, before the first suspension.
  if (m_isDownloading) throw ModelManagerError(ModelManagerError::Kind::DownloadInProgress);
  setIsDownloading(true);
  setCurrentDownload(model.id);
  setDownloadStatusEntry(model.id, ModelStatus::Downloading);
  formatProgress(model.id, 0.0);
  setDownloadError(std::nullopt);
  m_logger->info("📥 Starting download for model: {}", model.displayName);
  m_logger->info("   HuggingFace Repo: {}", model.id);
  m_logger->info("   Model ID: {}", model.id);

  std::exception_ptr lastError;
  std::string lastDescription;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    m_logger->info("Download attempt {}/{}", attempt, kDownloadAttempts);
    std::optional<fs::path> folder;
    try {
      // The transfer outlives no manager: downloadModel, which owns `this`, awaits it. Its
      // progress reports are handed to the main thread; those still queued when the manager
      // goes are dropped.
      QFuture<void> transfer = platform::async::onMainThread(
          QtConcurrent::run([endpoint = m_endpoint, downloadBase = m_cachesFolder, modelId = model.id, cancel,
                             manager = QPointer(this)] {
            platform::hub::HubClient client({.endpoint = platform::hub::hubEndpointFromEnvironment(endpoint),
                                             .downloadBase = downloadBase});
            const std::vector<std::string> patterns(std::begin(kModelFilePatterns),
                                                    std::end(kModelFilePatterns));
            return client.snapshot(
                modelId, kModelRevision, patterns,
                [manager, modelId](double fraction) {
                  platform::async::onMainThread(
                      manager, [manager, modelId, fraction] { manager->formatProgress(modelId, fraction); });
                },
                cancel);
          }),
          this, [&folder](fs::path snapshot) { folder = std::move(snapshot); });
      co_await transfer;
    } catch (const std::exception& error) {
      lastError = std::current_exception();
      lastDescription = error.what();
    } catch (...) {
      lastError = std::current_exception();
      lastDescription.clear();
    }

    if (folder) {
      m_logger->info("   Target Directory: {}", folder->string());
      LLMModel downloaded = model;
      downloaded.isDownloaded = true;
      downloaded.localPath = *folder;
      downloaded.lastUpdated = platform::currentTimestamp();
      std::erase_if(m_downloadedModels, [&](const LLMModel& entry) { return entry.id == model.id; });
      m_downloadedModels.push_back(std::move(downloaded));
      emit downloadedModelsChanged();
      saveDownloadedModels();
      setDownloadStatusEntry(model.id, ModelStatus::Downloaded);
      m_logger->info("✅ Successfully downloaded model to: {}", folder->string());
      setIsDownloading(false);
      setCurrentDownload(std::nullopt);
      co_return;
    }

    m_logger->error("Download attempt {}/{} failed: {}", attempt, kDownloadAttempts, lastDescription);
    if (!isWorthRetrying(lastError)) break;
    if (attempt < kDownloadAttempts) {
      const auto wait = kRetryWaitStep * attempt;
      m_logger->info("Waiting {:f} seconds before retry...", std::chrono::duration<double>(wait).count());
      QCoro::Task<> pause = m_sleep(wait, cancel);
      co_await pause;
    }
  }

  setDownloadStatusEntry(model.id, ModelStatus::Error);
  setDownloadError(lastDescription);
  if (isWorthRetrying(lastError))
    m_logger->error("All {} download attempts failed: {}", kDownloadAttempts,
                    lastDescription.empty() ? std::string("Unknown Error") : lastDescription);
  else
    m_logger->error("Download failed and will not be retried: {}",
                    lastDescription.empty() ? std::string("Unknown Error") : lastDescription);
  setIsDownloading(false);
  setCurrentDownload(std::nullopt);
  std::rethrow_exception(lastError);
}

void ModelManager::saveDownloadedModels() {
  std::string text;
  try {
    text = Json(m_downloadedModels).dump();
  } catch (const Json::exception& error) {  // text that is not UTF-8 cannot be encoded
    m_logger->error("Failed to save downloaded models: {}", error.what());
    return;
  }
  if (!m_userDefaults.setText(kDownloadedModelsKey, text))
    m_logger->error("Failed to save downloaded models: cannot write {}", m_userDefaults.file().string());
}

}  // namespace mindloom
