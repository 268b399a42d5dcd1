#pragma once

#include <QCoroTask>
#include <QObject>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/models/CancellableSleep.h"
#include "runtime/models/ModelCatalog.h"
#include "runtime/models/ModelConfigurationScheme.h"
#include "runtime/models/UserDefaults.h"

namespace spdlog {
class logger;
}

namespace mindloom {

// The file patterns a model download fetches from a hub repository: configuration and
// tokenizer files, safetensors weights, SentencePiece models and vocabularies.
inline constexpr const char* kModelFilePatterns[] = {"*.json", "*.safetensors", "*.model", "*.txt"};
// The repository revision every download fetches.
inline constexpr std::string_view kModelRevision = "main";

// Keeps the application's model configuration and the state of its local models: the scheme
// in force (stored as JSON under "CurrentModelScheme" in the user defaults), whether a model's
// folder in the local model cache (<caches>/models/<owner>/<name>) is complete, the disk space
// downloaded models take, and the download of one chat model at a time from the model hub,
// with its progress and status per model identifier.
//
// Main thread only: the properties change there and nowhere else. Folder checks and the
// settings file run on the main thread; a download's transfers run on the worker pool and
// their progress comes back to the main thread one report at a time. No operation throws
// except downloadModel; failures are log lines and false or zero results.
using DownloadProgressMap = std::map<std::string, double>;     // model id -> fraction 0.0 to 1.0
using DownloadStatusMap = std::map<std::string, ModelStatus>;  // model id -> state of its download

class ModelManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)

 public:
  struct SchemeModels {
    bool llm = false;
    bool embedding = false;
    bool ocr = false;
    friend bool operator==(const SchemeModels&, const SchemeModels&) = default;
  };
  struct StorageUsage {
    std::int64_t usedBytes = 0;
    std::int64_t freeBytes = 0;
  };

  // Uses the application folders and settings file as they are now (AppPaths), reads the hub
  // endpoint setting and the stored scheme. Waits between download attempts with `sleep`.
  explicit ModelManager(SleepFunction sleep = {}, QObject* parent = nullptr);
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;
  ~ModelManager() override;

  // Each value below is announced by the signal named after it (downloadedModelsChanged, ...).
  // Chat models downloaded by this process; not restored at start.
  const std::vector<LLMModel>& downloadedModels() const { return m_downloadedModels; }
  // Nothing adds to these two; they exist for the settings page.
  const std::vector<EmbeddingModel>& downloadedEmbeddingModels() const { return m_downloadedEmbeddingModels; }
  const std::vector<OCRModel>& downloadedOCRModels() const { return m_downloadedOCRModels; }
  const std::optional<ModelConfigurationScheme>& currentScheme() const { return m_currentScheme; }
  const DownloadProgressMap& downloadProgress() const { return m_downloadProgress; }
  const DownloadStatusMap& downloadStatus() const { return m_downloadStatus; }
  bool isDownloading() const { return m_isDownloading; }
  const std::optional<std::string>& currentDownload() const { return m_currentDownload; }
  // The description of the error that ended the last failed download; cleared when one starts.
  const std::optional<std::string>& downloadError() const { return m_downloadError; }
  const std::optional<std::string>& preferredModelId() const { return m_preferredModelId; }
  const std::optional<std::string>& preferredEmbeddingModelId() const { return m_preferredEmbeddingModelId; }
  // The configured hub address (the HubEndpoint setting or the public hub), before
  // MINDLOOM_HUB_ENDPOINT and validation apply at each download attempt.
  const std::string& endpoint() const { return m_endpoint; }

  // ---- Scheme

  // Publishes `scheme`, then stores it under "CurrentModelScheme". A scheme that cannot be
  // encoded or stored stays published and is logged ("Failed to save current scheme: ...").
  void setCurrentScheme(const ModelConfigurationScheme& scheme);
  // Publishes the stored scheme. With none stored, or one that does not decode, the current
  // scheme stays as it is and the reason is logged; the stored value is left in place.
  void loadCurrentScheme();
  // Applies the built-in preset, the same on every machine, whatever was in force.
  void autoConfigureScheme();
  // Sets the scheme's isLLMDownloaded, publishes and stores it; logs and does nothing
  // without a scheme.
  void updateSchemeDownloadStatus(bool isLLMDownloaded);

  // ---- Local model cache

  // <caches>/models/<owner>/<name>, or none for an identifier that is no hub repository
  // identifier (such a text from a damaged settings file must not become a path).
  std::optional<std::filesystem::path> localFolder(std::string_view modelId) const;
  // validateModelFolder (ModelFolderValidation.h) with this manager's log.
  bool validateModelDirectory(const std::filesystem::path& folder, bool requireWeights = true) const;
  // Whether the folders of the scheme's chat, embedding and OCR models are valid; false for a
  // model the built-in catalog does not list, and all false without a scheme.
  SchemeModels checkSchemeModels() const;
  // Whether the scheme's chat model folder is valid. Corrects and stores the scheme's
  // isLLMDownloaded flag when it disagrees with the folder.
  bool isCurrentSchemeLLMReady();
  // Allocated bytes of the local model cache as it is on disk (<caches>/models: every model
  // folder, partial transfers included, whichever launch downloaded them; 0 when it cannot be
  // walked whole), and the free bytes of the volume holding the documents folder (0 when
  // unknown). Walks the folder on every call.
  StorageUsage storageUsage() const;

  // ---- Download (ModelDownload.cpp)

  // Downloads the model's repository (kModelFilePatterns at kModelRevision) into its local
  // folder, publishing progress and status under the model's id. Up to five attempts, waiting
  // 3, 6, 9 and 12 s after the first four failures; only a failure that may pass on retry
  // (HubError::isTransient: network, time-out, HTTP 5xx and 429) is retried, any other ends
  // the download at once. A stop of `cancel` cuts a wait short and stops the transfers, which
  // then fail as cancelled. On success the model is recorded in downloadedModels and stored
  // under "DownloadedModels".
  // Throws ModelManagerError (DownloadInProgress) at once while a download runs, changing
  // nothing; after the last failed attempt, that attempt's own error (HubError, usually).
  QCoro::Task<> downloadModel(LLMModel model, std::stop_token cancel = {});
  // Stores downloadedModels as a JSON array under "DownloadedModels"; logs a failure.
  void saveDownloadedModels();
  // Sets the progress entry of `modelId` to `fraction` (0.0 to 1.0).
  void formatProgress(const std::string& modelId, double fraction);

 signals:
  void downloadedModelsChanged();
  void currentSchemeChanged();
  void downloadProgressChanged();
  void downloadStatusChanged();
  void isDownloadingChanged();
  void currentDownloadChanged();
  void downloadErrorChanged();

 private:
  void publishScheme(std::optional<ModelConfigurationScheme> scheme);
  // Encodes and stores the scheme; the error text when that fails.
  std::optional<std::string> storeScheme(const ModelConfigurationScheme& scheme);
  void setIsDownloading(bool isDownloading);
  void setCurrentDownload(std::optional<std::string> modelId);
  void setDownloadError(std::optional<std::string> description);
  void setDownloadStatusEntry(const std::string& modelId, ModelStatus status);

  const std::shared_ptr<spdlog::logger> m_logger;
  const SleepFunction m_sleep;
  UserDefaults m_userDefaults;
  const std::filesystem::path m_cachesFolder;
  const std::filesystem::path m_documentsFolder;
  const std::string m_endpoint;

  std::vector<LLMModel> m_downloadedModels;
  std::vector<EmbeddingModel> m_downloadedEmbeddingModels;
  std::vector<OCRModel> m_downloadedOCRModels;
  std::optional<ModelConfigurationScheme> m_currentScheme;
  DownloadProgressMap m_downloadProgress;
  DownloadStatusMap m_downloadStatus;
  bool m_isDownloading = false;
  std::optional<std::string> m_currentDownload;
  std::optional<std::string> m_downloadError;
  std::optional<std::string> m_preferredModelId;
  std::optional<std::string> m_preferredEmbeddingModelId;
};

}  // namespace mindloom
