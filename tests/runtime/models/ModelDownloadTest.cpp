/*
 * Drives ModelManager::downloadModel against a local fixture hub that serves the catalog's first
 * chat model as a tiny repository. Each test checks the cache contents, the manager's status
 * properties, the stored record list, the log lines and the retry waits. The fixture points the
 * endpoint setting at the fixture hub before any manager exists, and each manager waits through a
 * recording sleep so its retry waits can be compared. Failures are injected per file through the
 * hub as HTTP statuses or cut or stalled transfers, and undone from the sleep callback, so a test
 * decides on which attempt the hub answers again. Downloads are awaited through
 * testing::failureOf, which gives the exception the task ended with, or null.
 */
#include <gmock/gmock.h>

#include <QSignalSpy>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/files/AppPaths.h"
#include "platform/hub/HubEndpoint.h"
#include "platform/hub/HubError.h"
#include "runtime/models/ModelManager.h"
#include "runtime/models/ModelManagerError.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/RuntimeTestSupport.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Json;
using platform::files::AppPaths;
using platform::hub::HubError;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FixtureHub;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::RecordingSleep;
using testing::ScopedEnvironment;
using testing::TemporaryAppFolders;

// Logger name under which the manager's download messages are captured.
constexpr const char* kLogger = "ziz.mindloom.modelmanager/download";

// The model every test downloads: the first entry of the chat-model catalog, whose id also names
// the fixture repository.
const LLMModel& catalogModel() { return LLMModel::catalog().front(); }

// Reads a file as raw bytes so it can be compared byte for byte with what the hub served.
std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// A manager whose hub is the fixture hub serving the catalog's chat model as a tiny model.
class ModelDownloadTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the settings file already lives in the temporary
  // app folders when the endpoint is written to it.
  ModelDownloadTest() {
    m_hub.addRepository(catalogModel().id, testing::tinyModelRepositoryFiles());
    UserDefaults(AppPaths::settingsFile()).setText(kHubEndpointKey, m_hub.endpoint());
  }

  // Each manager waits through m_sleep's function, so every retry wait is recorded in
  // m_sleep.waits() and can fire the onWait callback.
  std::unique_ptr<ModelManager> makeManager() { return std::make_unique<ModelManager>(m_sleep.function()); }
  // Where a download of the catalog model must land: the id contains a slash and so becomes nested
  // folders under caches/models.
  fs::path modelFolder() const { return AppPaths::cachesFolder() / "models" / catalogModel().id; }

  // Scopes the hub endpoint environment variable to the fixture, so the endpoint setting written
  // in the constructor is the one in force unless a test sets the variable itself.
  ScopedEnvironment m_noEndpointOverride{platform::hub::kHubEndpointVariable};
  TemporaryAppFolders m_folders;
  FixtureHub m_hub;
  RecordingSleep m_sleep;
};

TEST_F(ModelDownloadTest, ADownloadFillsTheCacheAndRecordsTheModel) {
  auto manager = makeManager();
  QSignalSpy downloading(manager.get(), &ModelManager::isDownloadingChanged);
  LogCapture log;
  // Taken before the download so the recorded lastUpdated can be checked to be no earlier.
  const auto before = platform::currentTimestamp();

  // failureOf returns null only when the download task finished without an exception.
  ASSERT_EQ(testing::failureOf(manager->downloadModel(catalogModel())), nullptr);

  // Only the four patterns are fetched: no README, ONNX or pickle files.
  EXPECT_EQ(readAll(modelFolder() / "model.safetensors"), m_hub.file(catalogModel().id, "model.safetensors"));
  // A config in a sub-folder is fetched while the ONNX weights beside it are not, so the filter
  // works by file pattern and not by folder.
  EXPECT_TRUE(fs::exists(modelFolder() / "onnx/config.json"));
  for (const char* skipped : {"README.md", "onnx/model.onnx", "pytorch_model.bin"})
    EXPECT_FALSE(fs::exists(modelFolder() / skipped)) << skipped;
  // The downloaded folder must also pass the readiness check the manager applies to cached models.
  EXPECT_TRUE(manager->validateModelDirectory(modelFolder()));

  EXPECT_EQ(downloading.count(), 2);  // raised, then cleared
  EXPECT_FALSE(manager->isDownloading());
  EXPECT_EQ(manager->currentDownload(), std::nullopt);
  EXPECT_EQ(manager->downloadError(), std::nullopt);
  EXPECT_EQ(manager->downloadStatus().at(catalogModel().id), ModelStatus::Downloaded);
  // A download adds one record, carrying the cache folder, a timestamp and the catalog entry's
  // other fields unchanged.
  ASSERT_EQ(manager->downloadedModels().size(), 1u);
  const LLMModel& recorded = manager->downloadedModels().front();
  EXPECT_TRUE(recorded.isDownloaded);
  EXPECT_EQ(recorded.localPath, modelFolder());
  ASSERT_TRUE(recorded.lastUpdated);
  EXPECT_GE(*recorded.lastUpdated, before);
  EXPECT_EQ(recorded.displayName, catalogModel().displayName);
  EXPECT_EQ(recorded.downloadProgress, catalogModel().downloadProgress);

  // The record list is also persisted under kDownloadedModelsKey, as the same JSON the manager's
  // list converts to.
  const auto stored = UserDefaults(AppPaths::settingsFile()).text(kDownloadedModelsKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Json::parse(*stored), Json(manager->downloadedModels()));
  // Storage usage is measured after the download, so the new files must show up in it.
  EXPECT_GT(manager->storageUsage().usedBytes, 0);

  const auto lines = log.messages(kLogger);
  EXPECT_THAT(lines, Contains("📥 Starting download for model: Meta Llama 3 8B"));
  EXPECT_THAT(lines, Contains("   HuggingFace Repo: mlx-community/Meta-Llama-3.1-8B-Instruct-4bit"));
  EXPECT_THAT(lines, Contains("Download attempt 1/5"));
  EXPECT_THAT(lines, Contains("✅ Successfully downloaded model to: " + modelFolder().string()));
  // A download that succeeds on its first attempt never waits.
  EXPECT_THAT(m_sleep.waits(), IsEmpty());

  // The progress reports reach the main thread in order and end at the whole snapshot.
  QSignalSpy progressed(manager.get(), &ModelManager::downloadProgressChanged);
  while (manager->downloadProgress().at(catalogModel().id) < 1.0) ASSERT_TRUE(progressed.wait());
}

TEST_F(ModelDownloadTest, DownloadingTheSameModelAgainKeepsOneRecord) {
  auto manager = makeManager();
  ASSERT_EQ(testing::failureOf(manager->downloadModel(catalogModel())), nullptr);
  // The second download of the same id replaces the first record instead of adding one, both in
  // memory and in the stored list.
  const auto first = manager->downloadedModels().front().lastUpdated;
  ASSERT_EQ(testing::failureOf(manager->downloadModel(catalogModel())), nullptr);
  ASSERT_EQ(manager->downloadedModels().size(), 1u);
  EXPECT_GE(manager->downloadedModels().front().lastUpdated, first);
  EXPECT_EQ(Json::parse(*UserDefaults(AppPaths::settingsFile()).text(kDownloadedModelsKey)).size(), 1u);
}

TEST_F(ModelDownloadTest, FailedAttemptsAreRetriedAfterGrowingWaits) {
  struct Case {
    int failures;  // attempts that fail before the hub answers again
    bool succeeds;
    // Every recorded wait, in order.
    std::vector<std::chrono::milliseconds> waits;
  };
  // Waits grow by 3 seconds per failed attempt: 3, 6, 9 and 12 seconds after attempts 1 to 4. With
  // failures 4, the callback lifts the failure at the fourth wait and attempt 5 succeeds. With
  // failures 5, the wait count never reaches 5, so all five attempts fail and no wait follows the
  // last.
  const Case cases[] = {
      {1, true, {3s}},
      {4, true, {3s, 6s, 9s, 12s}},
      {5, false, {3s, 6s, 9s, 12s}},  // no wait after the fifth
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures");
    // The cache is emptied so each case starts its download from nothing.
    fs::remove_all(AppPaths::cachesFolder());
    m_sleep.clear();
    // Status 503 on config.json makes every attempt fail until it is lifted; status 0 lifts it.
    m_hub.failFile(catalogModel().id, "config.json", 503);
    // The callback receives the 1-based number of the wait; in the first row the failure is lifted
    // at wait 1, so only one wait is recorded.
    m_sleep.onWait([&](int wait) {
      if (wait == c.failures) m_hub.failFile(catalogModel().id, "config.json", 0);
    });
    auto manager = makeManager();
    LogCapture log;

    const std::exception_ptr failure = testing::failureOf(manager->downloadModel(catalogModel()));

    EXPECT_EQ(m_sleep.waits(), c.waits);
    // One error line per failed attempt, plus a summary line when all five fail: 1 for the first
    // row, 4 for the second, 5 + 1 = 6 for the third.
    EXPECT_EQ(log.messages(kLogger, spdlog::level::err).size(),
              static_cast<std::size_t>(c.failures + !c.succeeds));
    EXPECT_THAT(log.messages(kLogger), Contains("Waiting 3.000000 seconds before retry..."));
    EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
                Contains(HasSubstr("Download attempt 1/5 failed: The model hub answered HTTP 503 for")));
    EXPECT_FALSE(manager->isDownloading());
    EXPECT_EQ(manager->currentDownload(), std::nullopt);
    if (c.succeeds) {
      EXPECT_EQ(failure, nullptr) << testing::messageOf(failure);
      EXPECT_EQ(manager->downloadStatus().at(catalogModel().id), ModelStatus::Downloaded);
      EXPECT_EQ(manager->downloadError(), std::nullopt);
    } else {
      // The fifth attempt's own error reaches the caller, and its text is kept.
      ASSERT_NE(failure, nullptr);
      EXPECT_THROW(std::rethrow_exception(failure), HubError);
      EXPECT_EQ(manager->downloadStatus().at(catalogModel().id), ModelStatus::Error);
      EXPECT_EQ(manager->downloadError(), testing::messageOf(failure));
      EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
                  Contains("All 5 download attempts failed: " + testing::messageOf(failure)));
      EXPECT_THAT(manager->downloadedModels(), IsEmpty());
    }
    // The hub and the sleep outlive each case, so the callback and the injected failure are
    // cleared before the next row.
    m_sleep.onWait({});
    m_hub.failFile(catalogModel().id, "config.json", 0);
  }
}

TEST_F(ModelDownloadTest, OnlyFailuresThatMayPassOnRetryAreRetried) {
  const std::string& repo = catalogModel().id;
  struct Case {
    const char* name;
    std::function<void(FixtureHub&)> fail;  // undone at the first wait
    std::vector<std::chrono::milliseconds> waits;
    std::optional<HubError::Kind> failure;  // none: the retry succeeds
  };
  // HTTP 429, HTTP 502 and a cut transfer are retried: one 3-second wait, then the retry succeeds.
  // A 404 and a file name that climbs out of the folder fail at once, with no wait, and the hub
  // error's kind reaches the caller.
  const Case cases[] = {
      {"HTTP 429", [&](FixtureHub& h) { h.failFile(repo, "config.json", 429); }, {3s}, std::nullopt},
      {"HTTP 502", [&](FixtureHub& h) { h.failFile(repo, "config.json", 502); }, {3s}, std::nullopt},
      {"connection cut mid-file",
       [&](FixtureHub& h) { h.cutNextTransfer(repo, "model.safetensors", 100); },
       {3s},
       std::nullopt},
      {"HTTP 404",
       [&](FixtureHub& h) { h.failFile(repo, "config.json", 404); },
       {},
       HubError::Kind::HttpStatus},
      {"unsafe file name",
       [&](FixtureHub& h) { h.setFile(repo, "../escape.json", "{}"); },
       {},
       HubError::Kind::InvalidFileName},
  };
  const auto files = testing::tinyModelRepositoryFiles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(AppPaths::cachesFolder());
    // The tiny model's files are re-added before each case and at the first wait, so every case
    // and every retry starts from the same repository.
    m_hub.addRepository(repo, files);
    m_sleep.clear();
    c.fail(m_hub);
    m_sleep.onWait([&](int) {
      m_hub.failFile(repo, "config.json", 0);
      m_hub.addRepository(repo, files);
    });
    auto manager = makeManager();
    LogCapture log;

    const std::exception_ptr failure = testing::failureOf(manager->downloadModel(catalogModel()));

    EXPECT_EQ(m_sleep.waits(), c.waits);
    if (!c.failure) {
      EXPECT_EQ(failure, nullptr) << testing::messageOf(failure);
      EXPECT_EQ(manager->downloadStatus().at(repo), ModelStatus::Downloaded);
    } else {
      try {
        std::rethrow_exception(failure);
      } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), *c.failure);
      } catch (...) {
        ADD_FAILURE() << "not a HubError: " << testing::messageOf(failure);
      }
      EXPECT_EQ(manager->downloadStatus().at(repo), ModelStatus::Error);
      EXPECT_EQ(manager->downloadError(), testing::messageOf(failure));
      // A failure that is not retried logs exactly two error lines, the attempt's failure and the
      // refusal to retry, both carrying the error's text.
      EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
                  ElementsAre("Download attempt 1/5 failed: " + testing::messageOf(failure),
                              "Download failed and will not be retried: " + testing::messageOf(failure)));
    }
    m_sleep.onWait({});
    m_hub.failFile(repo, "config.json", 0);
  }
}

TEST_F(ModelDownloadTest, ASecondDownloadIsRefusedWithoutDisturbingTheFirst) {
  // The weights transfer stalls until releaseStall(), holding the first download in progress while
  // a second one is tried.
  m_hub.stallNextTransfer(catalogModel().id, "model.safetensors", 1'000);
  auto manager = makeManager();
  QCoro::Task<> first = manager->downloadModel(catalogModel());
  // Waiting for the stall makes sure the first download has started and set its state before the
  // refusal is checked.
  ASSERT_TRUE(m_hub.waitUntilStalled());
  const auto progressBefore = manager->downloadProgress();

  LLMModel other = catalogModel();
  other.id = "someone/other-model";
  // The refusal comes back as a failed task without touching the running download.
  const std::exception_ptr refusal = testing::failureOf(manager->downloadModel(other));
  EXPECT_EQ(testing::messageOf(refusal), "A model is already being downloaded");
  try {
    std::rethrow_exception(refusal);
  } catch (const ModelManagerError& error) {
    EXPECT_EQ(error.kind(), ModelManagerError::Kind::DownloadInProgress);
  } catch (...) {
    ADD_FAILURE() << "not a ModelManagerError";
  }
  EXPECT_TRUE(manager->isDownloading());
  EXPECT_EQ(manager->currentDownload(), catalogModel().id);
  // Nothing is recorded for the refused id, and the first download's progress stays as it was.
  EXPECT_EQ(manager->downloadStatus().count(other.id), 0u);
  EXPECT_EQ(manager->downloadProgress().count(other.id), 0u);
  EXPECT_EQ(manager->downloadProgress().at(catalogModel().id), progressBefore.at(catalogModel().id));

  // Once the stall is released, the first download must still complete normally.
  m_hub.releaseStall();
  EXPECT_EQ(testing::failureOf(std::move(first)), nullptr);
  EXPECT_EQ(manager->downloadStatus().at(catalogModel().id), ModelStatus::Downloaded);
}

TEST_F(ModelDownloadTest, ACancelledDownloadEndsWithTheHubClientsCancellation) {
  m_hub.stallNextTransfer(catalogModel().id, "model.safetensors", 1'000);
  auto manager = makeManager();
  std::stop_source cancel;
  // The stop token travels with the download; requesting a stop must end the task.
  QCoro::Task<> download = manager->downloadModel(catalogModel(), cancel.get_token());
  ASSERT_TRUE(m_hub.waitUntilStalled());

  cancel.request_stop();
  // The task is awaited before the stall is released, so the cancellation must end the download
  // while the hub still holds the transfer.
  const std::exception_ptr failure = testing::failureOf(std::move(download));
  // Releasing afterwards lets the fixture hub finish the held transfer.
  m_hub.releaseStall();

  // The cancel ends in the Error status with the hub client's message.
  EXPECT_EQ(testing::messageOf(failure), "Download cancelled");
  EXPECT_EQ(manager->downloadStatus().at(catalogModel().id), ModelStatus::Error);
  EXPECT_FALSE(manager->isDownloading());
  // A cancel is no failure to retry: no wait, no further attempt.
  EXPECT_THAT(m_sleep.waits(), IsEmpty());
}

TEST_F(ModelDownloadTest, TheEnvironmentOverridesTheEndpointSetting) {
  // The setting points at a host that cannot be reached, so success shows that the environment
  // variable, set to the fixture hub, took precedence.
  UserDefaults(AppPaths::settingsFile()).setText(kHubEndpointKey, "https://unreachable.invalid");
  const ScopedEnvironment overridden(platform::hub::kHubEndpointVariable, m_hub.endpoint().c_str());
  auto manager = makeManager();
  EXPECT_EQ(testing::failureOf(manager->downloadModel(catalogModel())), nullptr);
  EXPECT_EQ(manager->downloadStatus().at(catalogModel().id), ModelStatus::Downloaded);
}

}  // namespace
}  // namespace mindloom
