/*
 * Covers how ModelManager handles the current scheme and the local model cache. It stores the
 * scheme as JSON in the settings file for the next manager to read. It also covers
 * auto-configuration, the stored download flag, chat-model readiness, the mapping of model ids to
 * cache folders, the per-kind check of the scheme's models, storage usage and the hub endpoint
 * setting. Each test runs in temporary app folders, and a new ModelManager is often built mid-test
 * to show that a change was persisted and not only held in memory.
 */
#include "runtime/models/ModelManager.h"

#include <gmock/gmock.h>

#include <QSignalSpy>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/files/AppPaths.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/ScopedEnvironment.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using platform::files::AppPaths;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TemporaryAppFolders;

constexpr const char* kLogger = "ziz.mindloom.modelmanager/download";

// Writes the smallest folder the readiness check accepts: a config.json holding an object and a
// top-level model.safetensors.
void writeModelFolder(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "config.json") << R"({"model_type":"llama"})";
  std::ofstream(folder / "model.safetensors") << "weights";
}

// An id such as owner/name maps to two nested folders under caches/models.
fs::path cachedModelFolder(const std::string& id) { return AppPaths::cachesFolder() / "models" / id; }

// A fresh view of the settings file, so each read sees what the managers last stored.
UserDefaults userDefaults() { return UserDefaults(AppPaths::settingsFile()); }

ModelConfigurationScheme preset() { return ModelConfigurationScheme::defaultScheme(); }

class ModelManagerTest : public ::testing::Test {
 protected:
  // Each test gets its own settings file and caches folder, so a stored scheme never leaks between
  // tests.
  TemporaryAppFolders m_folders;
};

// ---- Scheme storage

TEST_F(ModelManagerTest, WithNoStoredSchemeNoneIsInForce) {
  // With no stored scheme the manager starts without one and logs a single line.
  LogCapture log;
  ModelManager manager;
  EXPECT_EQ(manager.currentScheme(), std::nullopt);
  EXPECT_THAT(log.messages(kLogger), ElementsAre("No saved model scheme found"));
}

TEST_F(ModelManagerTest, TheSchemeIsStoredAsCompactJsonAndReadBackByTheNextManager) {
  ModelConfigurationScheme scheme = preset();
  scheme.scheme = ModelScheme::Professional;
  scheme.enableThinkingMode = true;
  {
    // The first manager lives only in this block; afterwards the scheme must come from storage
    // through a second manager.
    ModelManager manager;
    QSignalSpy changed(&manager, &ModelManager::currentSchemeChanged);
    LogCapture log;
    manager.setCurrentScheme(scheme);
    // Setting the scheme emits currentSchemeChanged once and logs the tier's display name.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(manager.currentScheme(), scheme);
    EXPECT_THAT(log.messages(kLogger), ElementsAre("Current scheme set to: Professional Research"));
  }
  const auto stored = userDefaults().text(kCurrentModelSchemeKey);
  ASSERT_TRUE(stored);
  // The stored text is compact, with keys in alphabetical order and the tier as its raw value.
  EXPECT_EQ(*stored,
            R"({"embeddingModelId":"mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ","enableThinkingMode":true,)"
            R"("isLLMDownloaded":false,"llmModelId":"mlx-community/Meta-Llama-3.1-8B-Instruct-4bit",)"
            R"("ocrModelId":"mlx-community/Llama-3.2-11B-Vision-Instruct-8bit","scheme":"professional"})");

  LogCapture log;
  ModelManager next;
  EXPECT_EQ(next.currentScheme(), scheme);
  EXPECT_THAT(log.messages(kLogger), ElementsAre("Loaded scheme: Professional Research"));
}

TEST_F(ModelManagerTest, AnUnreadableStoredSchemeLeavesNoneInForceAndStaysStored) {
  // Each row stores text the decoder rejects: a missing key, an unknown tier, a wrong type, broken
  // JSON or an array.
  Json withoutFlag = preset();
  withoutFlag.erase("isLLMDownloaded");
  Json unknownTier = preset();
  unknownTier["scheme"] = "balanced";
  Json numberFlag = preset();
  numberFlag["isLLMDownloaded"] = 1;
  const std::pair<const char*, std::string> cases[] = {
      {"a missing key", withoutFlag.dump()},
      {"a tier other than the three", unknownTier.dump()},
      {"a number for a flag", numberFlag.dump()},
      {"text that is not JSON", "{\"scheme\":"},
      {"a JSON array", "[]"},
  };
  for (const auto& [name, stored] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(userDefaults().setText(kCurrentModelSchemeKey, stored));
    LogCapture log;
    ModelManager manager;
    EXPECT_EQ(manager.currentScheme(), std::nullopt);
    EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
                ElementsAre(HasSubstr("Failed to load current scheme: ")));
    // The rejected text stays in storage untouched; loading neither deletes nor replaces it.
    EXPECT_EQ(userDefaults().text(kCurrentModelSchemeKey), stored);
  }
}

TEST_F(ModelManagerTest, AutoConfigurationAppliesThePresetOverAnyScheme) {
  ModelManager manager;
  ModelConfigurationScheme other = preset();
  other.scheme = ModelScheme::Enterprise;
  other.isLLMDownloaded = true;
  manager.setCurrentScheme(other);

  LogCapture log;
  // The preset replaces the scheme even when another tier with the model downloaded was set, and
  // the result is stored, as the next manager shows.
  manager.autoConfigureScheme();
  EXPECT_EQ(manager.currentScheme(), preset());
  EXPECT_THAT(log.messages(kLogger), ElementsAre("Auto-configuring scheme: Maximum Efficiency",
                                                 "  LLM: mlx-community/Meta-Llama-3.1-8B-Instruct-4bit",
                                                 "  Embedding: mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ",
                                                 "  OCR: mlx-community/Llama-3.2-11B-Vision-Instruct-8bit",
                                                 "Current scheme set to: Maximum Efficiency"));
  EXPECT_EQ(ModelManager().currentScheme(), preset());
}

TEST_F(ModelManagerTest, TheDownloadFlagIsUpdatedWithoutASchemeChangeLine) {
  ModelManager manager;
  LogCapture log;
  // Without a scheme the call only logs an error and leaves the scheme unset.
  manager.updateSchemeDownloadStatus(true);
  EXPECT_EQ(manager.currentScheme(), std::nullopt);
  EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
              ElementsAre("updateSchemeDownloadStatus: No current scheme to update"));

  manager.setCurrentScheme(preset());
  log.clear();
  manager.updateSchemeDownloadStatus(true);
  EXPECT_TRUE(manager.currentScheme()->isLLMDownloaded);
  // The flag is set and stored with its own line, and no "Current scheme set to" line is logged.
  EXPECT_THAT(log.messages(kLogger), ElementsAre("Updated scheme download status: isLLMDownloaded = true"));
  EXPECT_TRUE(ModelManager().currentScheme()->isLLMDownloaded);
}

// ---- Readiness of the chat model

TEST_F(ModelManagerTest, ChatModelReadinessFollowsTheFolderAndCorrectsTheStoredFlag) {
  struct Case {
    bool flagged;
    bool folderValid;
    bool ready;
    const char* errorLine;  // or ""
  };
  // Readiness equals whether the cached folder passes the check. The stored flag is then
  // overwritten with that result in both directions: a flag for a missing folder is cleared, and a
  // valid unflagged folder becomes flagged. Only the cleared case logs an error.
  const Case cases[] = {
      {true, true, true, ""},
      {true, false, false, "LLM model marked as downloaded but files missing, updating status"},
      {false, true, true, ""},
      {false, false, false, ""},
  };
  const fs::path folder = cachedModelFolder(preset().llmModelId);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flagged " << c.flagged << ", folder valid " << c.folderValid);
    // The folder is removed first so one written by an earlier row does not count.
    fs::remove_all(folder);
    if (c.folderValid) writeModelFolder(folder);
    ModelConfigurationScheme scheme = preset();
    scheme.isLLMDownloaded = c.flagged;
    ModelManager manager;
    manager.setCurrentScheme(scheme);

    LogCapture log;
    EXPECT_EQ(manager.isCurrentSchemeLLMReady(), c.ready);
    EXPECT_EQ(manager.currentScheme()->isLLMDownloaded, c.ready);
    EXPECT_EQ(ModelManager().currentScheme()->isLLMDownloaded, c.ready);  // stored as well
    if (*c.errorLine) {
      EXPECT_THAT(log.messages(kLogger, spdlog::level::err), ElementsAre(c.errorLine));
    }
  }

  // Removing the settings file leaves the next manager with no scheme, so readiness is false.
  fs::remove(AppPaths::settingsFile());
  ModelManager fresh;
  LogCapture log;
  EXPECT_FALSE(fresh.isCurrentSchemeLLMReady());
  EXPECT_THAT(log.messages(kLogger), ElementsAre("isCurrentSchemeLLMReady: No current scheme"));
}

TEST_F(ModelManagerTest, AModelIdThatCouldLeaveTheCacheIsNeverAFolder) {
  // A complete model right where "models/../escaped" would lead.
  writeModelFolder(AppPaths::cachesFolder() / "escaped");
  ModelConfigurationScheme scheme = preset();
  scheme.llmModelId = "../escaped";
  ModelManager manager;
  manager.setCurrentScheme(scheme);

  // Ids that would climb out of the cache or name an absolute path get no folder, while an
  // owner/name id becomes two nested folders.
  EXPECT_EQ(manager.localFolder("../escaped"), std::nullopt);
  EXPECT_EQ(manager.localFolder("/etc/passwd"), std::nullopt);
  EXPECT_EQ(manager.localFolder("owner/name"), AppPaths::cachesFolder() / "models" / "owner" / "name");
  // Because the id has no folder, the complete model written where it would lead is not ready.
  EXPECT_FALSE(manager.isCurrentSchemeLLMReady());
}

TEST_F(ModelManagerTest, SchemeModelsAreCheckedThroughTheCatalog) {
  ModelManager manager;
  // With no scheme all three flags are false; the flags stand, in order, for the chat, embedding
  // and OCR models.
  EXPECT_EQ(manager.checkSchemeModels(), (ModelManager::SchemeModels{false, false, false}));

  const ModelConfigurationScheme scheme = preset();
  writeModelFolder(cachedModelFolder(scheme.llmModelId));
  writeModelFolder(cachedModelFolder(scheme.embeddingModelId));
  manager.setCurrentScheme(scheme);
  // Only the OCR model's folder is missing, so only the last flag stays false.
  EXPECT_EQ(manager.checkSchemeModels(), (ModelManager::SchemeModels{true, true, false}));

  // A folder on disk does not count for a model the catalog does not list.
  ModelConfigurationScheme unlisted = scheme;
  unlisted.embeddingModelId = "someone/unlisted-embedding";
  writeModelFolder(cachedModelFolder(unlisted.embeddingModelId));
  manager.setCurrentScheme(unlisted);
  // The embedding id's folder is valid, but the catalog does not list the id, so its flag is
  // false.
  EXPECT_EQ(manager.checkSchemeModels(), (ModelManager::SchemeModels{true, false, false}));
}

// The settings page showed 0 bytes after every restart because only the models downloaded by
// the running process were counted, while the cache still held them.
TEST_F(ModelManagerTest, StorageUsageMeasuresTheModelFoldersOnDisk) {
  fs::create_directories(AppPaths::documentsFolder());
  ModelManager manager;
  // Before any model folder exists, usage is zero and not an error.
  EXPECT_EQ(manager.storageUsage().usedBytes, 0);  // no cache folder yet

  // A model of an earlier launch, a partial transfer of another, and a file outside the cache.
  const fs::path llmFolder = cachedModelFolder(preset().llmModelId);
  writeModelFolder(llmFolder);
  std::ofstream(llmFolder / "tokenizer.json") << std::string(10'000, 'x');
  const fs::path partialFolder = cachedModelFolder("someone/half-downloaded");
  fs::create_directories(partialFolder);
  std::ofstream(partialFolder / ".model.safetensors.incomplete") << std::string(20'000, 'y');
  std::ofstream(AppPaths::cachesFolder() / "elsewhere.bin") << std::string(1'000'000, 'z');

  const auto usage = manager.storageUsage();
  // The two files inside model folders add 10,000 + 20,000 = 30,000 bytes before config and
  // weights, so the total is at least that. The 1,000,000-byte file beside the models folder would
  // push it past 500,000 if it were counted.
  EXPECT_GE(usage.usedBytes, 30'000);
  EXPECT_LT(usage.usedBytes, 500'000);  // the file beside the cache is not counted
  // No download happened in this process, so the total comes from the disk and not from the
  // manager's record list.
  EXPECT_TRUE(manager.downloadedModels().empty());
  // Free space is reported alongside and must be positive.
  EXPECT_GT(usage.freeBytes, 0);
}

TEST_F(ModelManagerTest, TheHubEndpointIsASettingWithThePublicHubAsDefault) {
  // With no endpoint stored, the public hub is used; once the setting is written, a new manager
  // reads it.
  EXPECT_EQ(ModelManager().endpoint(), "https://huggingface.co");
  ASSERT_TRUE(userDefaults().setText(kHubEndpointKey, "https://mirror.example.org"));
  EXPECT_EQ(ModelManager().endpoint(), "https://mirror.example.org");
}

}  // namespace
}  // namespace mindloom
