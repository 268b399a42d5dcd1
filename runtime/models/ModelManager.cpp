/*
 * Keeps the current model scheme and checks the local model cache. A scheme change goes through
 * publishScheme, which emits currentSchemeChanged only when the value differs. It is then encoded
 * as JSON into the user defaults. The constructor loads the stored scheme. Folder checks turn a
 * model id into its cache folder and validate the files there. isCurrentSchemeLLMReady writes that
 * result back into the stored isLLMDownloaded flag. Storage figures come from lstat over the cache
 * and statvfs on the documents volume.
 */
#include "runtime/models/ModelManager.h"

#include <spdlog/logger.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

#include "platform/base/Logging.h"
#include "platform/files/AppPaths.h"
#include "platform/hub/HubClient.h"
#include "platform/hub/HubEndpoint.h"
#include "runtime/models/ModelFolderValidation.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Allocated bytes of everything under `folder`, without following symlinks; none when the
// folder cannot be walked or any item's size cannot be read.
std::optional<std::int64_t> allocatedBytes(const fs::path& folder) {
  std::error_code error;
  std::int64_t total = 0;
  fs::recursive_directory_iterator items(folder, fs::directory_options::none, error);
  // increment(error) reports failures through `error` instead of throwing; the loop stops at the
  // first one, and the check after the loop turns it into none.
  for (; !error && items != fs::recursive_directory_iterator(); items.increment(error)) {
    struct stat info {};
    // lstat measures a symlink itself rather than its target, matching the iterator, which does
    // not descend into linked folders.
    if (::lstat(items->path().c_str(), &info) != 0) return std::nullopt;
    total += static_cast<std::int64_t>(info.st_blocks) * 512;  // st_blocks counts 512-byte units
  }
  if (error) return std::nullopt;
  return total;
}

std::int64_t freeBytes(const fs::path& folder) {
  struct statvfs info {};
  // A folder statvfs cannot query reports 0 free bytes rather than an error.
  if (::statvfs(folder.c_str(), &info) != 0) return 0;
  // f_bavail counts blocks available to unprivileged users in f_frsize units, e.g. 1,000,000
  // blocks of 4096 bytes gives 4,096,000,000 bytes.
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

}  // namespace

// ---- Construction

ModelManager::ModelManager(SleepFunction sleep, QObject* parent)
    : QObject(parent),
      m_logger(platform::makeLogger("ziz.mindloom.modelmanager", "download")),
      m_sleep(sleep ? std::move(sleep) : SleepFunction(sleepFor)),
      m_userDefaults(platform::files::AppPaths::settingsFile()),
      m_cachesFolder(platform::files::AppPaths::cachesFolder()),
      m_documentsFolder(platform::files::AppPaths::documentsFolder()),
      m_endpoint(hubEndpointSetting(m_userDefaults)) {
  loadCurrentScheme();
}

ModelManager::~ModelManager() = default;

// ---- Scheme

void ModelManager::publishScheme(std::optional<ModelConfigurationScheme> scheme) {
  // Equal values, including two nones, emit nothing, so republishing an unchanged scheme does not
  // wake listeners.
  if (m_currentScheme == scheme) return;
  m_currentScheme = std::move(scheme);
  emit currentSchemeChanged();
}

std::optional<std::string> ModelManager::storeScheme(const ModelConfigurationScheme& scheme) {
  std::string text;
  try {
    text = Json(scheme).dump();
  } catch (const Json::exception& error) {  // text that is not UTF-8 cannot be encoded
    return error.what();
  }
  if (!m_userDefaults.setText(kCurrentModelSchemeKey, text))
    return "cannot write " + m_userDefaults.file().string();
  return std::nullopt;
}

void ModelManager::setCurrentScheme(const ModelConfigurationScheme& scheme) {
  // Publishing comes first, so listeners see the new scheme even when the write below fails.
  publishScheme(scheme);
  if (const auto failure = storeScheme(scheme)) {
    m_logger->error("Failed to save current scheme: {}", *failure);
    return;
  }
  m_logger->info("Current scheme set to: {}", displayName(scheme.scheme));
}

void ModelManager::loadCurrentScheme() {
  const std::optional<std::string> stored = m_userDefaults.text(kCurrentModelSchemeKey);
  if (!stored) {
    m_logger->info("No saved model scheme found");
    return;
  }
  try {
    // Text that fails to parse, or JSON that does not convert to a scheme, lands in the catch and
    // leaves the published scheme unchanged.
    publishScheme(Json::parse(*stored).get<ModelConfigurationScheme>());
  } catch (const Json::exception& error) {
    m_logger->error("Failed to load current scheme: {}", error.what());
    return;
  }
  // m_currentScheme has a value here: publishScheme either stored the decoded scheme or found it
  // equal to the one already held.
  m_logger->info("Loaded scheme: {}", displayName(m_currentScheme->scheme));
}

void ModelManager::autoConfigureScheme() {
  const ModelConfigurationScheme& preset = ModelConfigurationScheme::defaultScheme();
  m_logger->info("Auto-configuring scheme: {}", displayName(preset.scheme));
  m_logger->info("  LLM: {}", preset.llmModelId);
  m_logger->info("  Embedding: {}", preset.embeddingModelId);
  m_logger->info("  OCR: {}", preset.ocrModelId);
  setCurrentScheme(preset);
}

void ModelManager::updateSchemeDownloadStatus(bool isLLMDownloaded) {
  if (!m_currentScheme) {
    m_logger->error("updateSchemeDownloadStatus: No current scheme to update");
    return;
  }
  // A copy with the flag changed; when the flag already matches, publishScheme emits nothing, but
  // the scheme is still stored.
  ModelConfigurationScheme updated = *m_currentScheme;
  updated.isLLMDownloaded = isLLMDownloaded;
  publishScheme(updated);
  if (const auto failure = storeScheme(updated)) {
    m_logger->error("Failed to save updated scheme: {}", *failure);
    return;
  }
  m_logger->info("Updated scheme download status: isLLMDownloaded = {}", isLLMDownloaded);
}

// ---- Local model cache

std::optional<fs::path> ModelManager::localFolder(std::string_view modelId) const {
  // Rejecting the id before any path is built keeps text like "../x" from naming a folder outside
  // the cache.
  if (!platform::hub::isValidRepositoryId(modelId)) return std::nullopt;
  // The hub client owns the cache layout; asking it keeps the two from drifting apart.
  const platform::hub::HubClient layout(
      {.endpoint = std::string(platform::hub::kPublicHubEndpoint), .downloadBase = m_cachesFolder});
  // The client is built only to ask for the folder under m_cachesFolder; nothing is fetched.
  return layout.localFolder(modelId);
}

bool ModelManager::validateModelDirectory(const fs::path& folder, bool requireWeights) const {
  return validateModelFolder(folder, requireWeights, *m_logger);
}

ModelManager::SchemeModels ModelManager::checkSchemeModels() const {
  // A default SchemeModels is all false.
  if (!m_currentScheme) return {};
  auto isValid = [this](const auto& model) {
    // None here means the scheme's id is not in the built-in catalog, so that model counts as
    // invalid.
    if (!model) return false;
    const auto folder = localFolder(model->id);
    return folder && validateModelDirectory(*folder);
  };
  return {isValid(m_currentScheme->llmModel()), isValid(m_currentScheme->embeddingModel()),
          isValid(m_currentScheme->ocrModel())};
}

bool ModelManager::isCurrentSchemeLLMReady() {
  if (!m_currentScheme) {
    m_logger->info("isCurrentSchemeLLMReady: No current scheme");
    return false;
  }
  const auto folder = localFolder(m_currentScheme->llmModelId);
  const bool folderValid = folder && validateModelDirectory(*folder);
  // The folder wins over the stored flag: flagged downloaded but invalid stores false, and valid
  // but unflagged stores true.
  if (m_currentScheme->isLLMDownloaded && !folderValid) {
    m_logger->error("LLM model marked as downloaded but files missing, updating status");
    updateSchemeDownloadStatus(false);
  } else if (!m_currentScheme->isLLMDownloaded && folderValid) {
    updateSchemeDownloadStatus(true);
  }
  return folderValid;
}

ModelManager::StorageUsage ModelManager::storageUsage() const {
  StorageUsage usage;
  // The folders on disk, not the models this launch downloaded: the settings page would
  // otherwise show nothing used after every restart while gigabytes of models sit in the cache.
  std::error_code error;
  const fs::path modelsFolder = m_cachesFolder / "models";
  // A missing cache folder leaves usedBytes at 0, and so does a walk that fails partway.
  if (fs::is_directory(modelsFolder, error)) usage.usedBytes = allocatedBytes(modelsFolder).value_or(0);
  usage.freeBytes = freeBytes(m_documentsFolder);
  return usage;
}

}  // namespace mindloom
