#include "app/AppServices.h"

#include <gmock/gmock.h>

#include <QFuture>
#include <QTest>
#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "app/HomeViewModel.h"
#include "chat/ChatViewModel.h"
#include "ingest/ImportTaskManager.h"
#include "model/ChatHistoryStore.h"
#include "model/ChatMessage.h"
#include "model/ChatSession.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/desktop/QmlValues.h"
#include "platform/files/AppPaths.h"
#include "platform/hub/HubClient.h"
#include "platform/hub/HubError.h"
#include "runtime/languagemodel/MLXLLMLoader.h"
#include "runtime/models/HubModelFetcher.h"
#include "runtime/startup/AppInitializer.h"
#include "runtime/startup/ModelFetchMonitor.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/HeldLogLine.h"
#include "vectorstore/SemblantModelSource.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using platform::desktop::toQUuid;
using testing::AppTestEnvironment;
using testing::TemporaryFolder;

// The chat road through the services as the application wires them: the keyword model and the
// answers of the chat model on disk, the search tool over the knowledge base's vector store
// (whose embedding model the hub does not serve, so its search finds nothing) and the chat
// history.
TEST(AppServicesTest, TheChatPipelineAnswersWithTheApplicationsServices) {
  AppTestEnvironment environment;
  environment.installModel();
  AppServices services(environment.options());
  services.chatModelLoader().setCurrentModelId(testing::catalogChatModel().id);
  QFuture<KnowledgeBaseMetadata> created = services.knowledgeBases().createKnowledgeBase("Notes");
  ASSERT_TRUE(QTest::qWaitFor([&] { return created.isFinished(); }));

  ChatViewModel chat(services.knowledgeBases(), services.chatHistory(), services.chatPipeline());
  chat.setKnowledgeBaseSelected(toQUuid(created.result().id), true);
  chat.setInputMessage(u"What is in my notes?"_s);
  chat.sendMessage();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.isGenerating(); }, 120'000));

  EXPECT_FALSE(chat.hasErrorMessage()) << chat.errorMessage().toStdString();
  EXPECT_FALSE(chat.showModelNotDownloadedAlert());
  EXPECT_EQ(chat.searchResults()->rowCount(), 0);
  const QString answer = chat.messages()->index(1).data(ChatMessageListModel::ContentRole).toString();
  EXPECT_FALSE(answer.isEmpty());
  EXPECT_EQ(chat.currentSession()->messages().back()->contentText(), answer);
  EXPECT_EQ(services.chatHistory().sessions().size(), 1u);
}

// The vector store's embedding model, served by the environment's hub, and the one file an
// import takes.
class FirstImportModelDownloadTest : public ::testing::Test {
 protected:
  FirstImportModelDownloadTest() {
    m_environment.installModel();
    TemporaryFolder written;
    testing::writeModel2VecModel(written.path(), testing::tinyEmbeddingModel());
    m_environment.hub().addRepository(kEmbeddingModel, testing::repositoryFiles(written.path()));
    std::ofstream(m_files / "cats.txt") << "the cat sat on the mat";
  }

  // Starts an import of cats.txt into a new knowledge base, as the knowledge-base screen does.
  void startImport(AppServices& services) {
    services.chatModelLoader().setCurrentModelId(testing::catalogChatModel().id);
    QFuture<KnowledgeBaseMetadata> created = services.knowledgeBases().createKnowledgeBase("Cats");
    ASSERT_TRUE(QTest::qWaitFor([&] { return created.isFinished(); }));
    services.importTasks().createTask(created.result(), {m_files / "cats.txt"});
  }
  static std::filesystem::path embeddingModelFolder() {
    return platform::files::AppPaths::cachesFolder() / "models" /
           std::string(semblant::kDefaultModelIdentifier);
  }
  // Once the hub has sent the part of the weights it holds back the rest of, and the client
  // has written that part into the weights' partial file.
  bool waitUntilStalledAt(std::uintmax_t bytes) {
    if (!m_environment.hub().waitUntilStalled()) return false;
    return QTest::qWaitFor(
        [&] {
          std::error_code error;
          return std::filesystem::file_size(embeddingModelFolder() / ".model.safetensors.incomplete",
                                            error) == bytes;
        },
        30'000);
  }

  // The Range header of each request for the weights the hub has had since it was last cleared.
  std::vector<std::string> weightRanges() {
    std::vector<std::string> ranges;
    for (const auto& request : m_environment.hub().requests())
      if (request.method == "GET" && request.path.ends_with("/model.safetensors"))
        ranges.push_back(request.range);
    return ranges;
  }

  const std::string kEmbeddingModel{semblant::kDefaultModelIdentifier};
  AppTestEnvironment m_environment;
  TemporaryFolder m_files;
};

// The first import fetches the embedding model: the main window's overlay shows that transfer
// and its progress, and quitting during it ends at once, keeping the bytes for the next launch.
TEST_F(FirstImportModelDownloadTest, TheOverlayShowsTheTransferAndAQuitStopsItKeepingItsBytes) {
  m_environment.hub().stallNextTransfer(kEmbeddingModel, "model.safetensors", 100);
  {
    AppServices services(m_environment.options());
    HomeViewModel home(services.knowledgeBases(), services.chatHistory(), services.appInitializer(), nullptr,
                       nullptr, &services.modelFetches());
    startImport(services);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return home.isDownloadingModels() && home.downloadProgress() > 0; }, 60'000));
    // The fetch's line, not the chat model's flow.
    EXPECT_THAT(home.downloadStatus().toStdString(),
                ::testing::StartsWith("Downloading Embedding Model: minishlab/potion-base-4M ("));
    ASSERT_TRUE(waitUntilStalledAt(100));

    // The hub holds the rest back for as long as the quit waits; a guard lets it go should the
    // quit wait for the whole transfer.
    std::promise<void> quitEnded;
    std::atomic<bool> releasedByGuard = false;
    std::thread guard([&, ended = quitEnded.get_future()] {
      if (ended.wait_for(std::chrono::minutes(2)) == std::future_status::ready) return;
      releasedByGuard = true;
      m_environment.hub().releaseStall();
    });
    services.shutDown();
    quitEnded.set_value();
    guard.join();
    EXPECT_FALSE(releasedByGuard) << "the quit waited for the download";
  }
  m_environment.hub().releaseStall();

  const auto partial = embeddingModelFolder() / ".model.safetensors.incomplete";
  ASSERT_TRUE(std::filesystem::exists(partial));
  EXPECT_EQ(std::filesystem::file_size(partial), 100u);
  EXPECT_TRUE(platform::hub::hasUnfinishedSnapshot(embeddingModelFolder()));

  // The next launch's first fetch goes on from there.
  m_environment.hub().clearRequests();
  AppServices nextLaunch(m_environment.options());
  nextLaunch.modelFetcher()->fetch(kEmbeddingModel);
  EXPECT_THAT(weightRanges(), ::testing::ElementsAre("bytes=100-"));
  EXPECT_FALSE(platform::hub::hasUnfinishedSnapshot(embeddingModelFolder()));
}

// Pause, Cancel and Close of the first import while its embedding model downloads: the
// download stops (the hub holds the rest back for the whole test), which is no failure to show
// and no failed file; its bytes stay. A paused import's resume goes on from them and imports
// the file; after a cancel or a close the partial folder is never taken for a model (offline, the
// fetch refuses it) and the next fetch goes on from its bytes.
enum class ImportControl { Pause, Cancel, Close };
struct StopDuringDownload {
  const char* name;
  ImportControl control;
};
// Each control an import's banner offers while the embedding model downloads, named for its button.
const auto kStopsDuringDownload = ::testing::Values(StopDuringDownload{"Pause", ImportControl::Pause},
                                                    StopDuringDownload{"Cancel", ImportControl::Cancel},
                                                    StopDuringDownload{"Close", ImportControl::Close});
std::string stopName(const ::testing::TestParamInfo<StopDuringDownload>& info) { return info.param.name; }
class FirstImportModelDownloadStopTest : public FirstImportModelDownloadTest,
                                         public ::testing::WithParamInterface<StopDuringDownload> {};

TEST_P(FirstImportModelDownloadStopTest, StopsTheDownloadKeepingItsBytesForTheNextOne) {
  m_environment.hub().stallNextTransfer(kEmbeddingModel, "model.safetensors", 100);
  // However the test ends, the held transfer is let go before the hub goes.
  const std::unique_ptr<testing::FixtureHub, void (*)(testing::FixtureHub*)> releaseAtEnd(
      &m_environment.hub(), [](testing::FixtureHub* hub) { hub->releaseStall(); });
  AppServices services(m_environment.options());
  ImportTaskManager& queue = services.importTasks();
  const ModelFetchMonitor& download = services.modelFetches();
  startImport(services);
  ASSERT_TRUE(QTest::qWaitFor([&] { return download.isDownloading(); }, 60'000));
  ASSERT_TRUE(waitUntilStalledAt(100));
  ASSERT_EQ(queue.tasks().size(), 1u);
  const Uuid taskId = queue.tasks().front().id;

  switch (GetParam().control) {
    case ImportControl::Pause:
      queue.pauseTask(taskId);
      // The run stays, waiting in the pause; the download does not.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !download.isDownloading(); }, 30'000));
      EXPECT_EQ(queue.tasks().front().status, ImportTaskStatus::Paused);
      break;
    case ImportControl::Cancel:
      queue.cancelTask(taskId);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !queue.runningTaskId(); }, 30'000));
      EXPECT_EQ(queue.tasks().front().status, ImportTaskStatus::Failed);
      EXPECT_EQ(queue.tasks().front().errorMessage, "Import cancelled by user");
      break;
    case ImportControl::Close:
      queue.removeTask(taskId);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !queue.runningTaskId(); }, 30'000));
      EXPECT_TRUE(queue.tasks().empty());
      break;
  }
  EXPECT_FALSE(download.isDownloading());
  EXPECT_FALSE(download.showError()) << download.errorMessage().toStdString();
  if (!queue.tasks().empty()) {
    EXPECT_THAT(queue.tasks().front().completedFileNames, ::testing::IsEmpty());
    EXPECT_THAT(queue.tasks().front().failedFiles, ::testing::IsEmpty());
  }
  const auto partial = embeddingModelFolder() / ".model.safetensors.incomplete";
  ASSERT_TRUE(std::filesystem::exists(partial));
  EXPECT_EQ(std::filesystem::file_size(partial), 100u);
  EXPECT_TRUE(platform::hub::hasUnfinishedSnapshot(embeddingModelFolder()));

  m_environment.hub().releaseStall();  // to a client that has gone
  m_environment.hub().clearRequests();
  if (GetParam().control == ImportControl::Pause) {
    queue.resumeTask(taskId);
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue.tasks().front().status == ImportTaskStatus::Completed; },
                                120'000));
    EXPECT_THAT(queue.tasks().front().completedFileNames, ::testing::ElementsAre("cats.txt"));
  } else {
    // Without the hub, the partial folder is no model.
    HubModelFetcher offline("http://127.0.0.1:1", platform::files::AppPaths::cachesFolder());
    EXPECT_THROW(offline.fetch(kEmbeddingModel), platform::hub::HubError);
    services.modelFetcher()->fetch(kEmbeddingModel);
  }
  EXPECT_THAT(weightRanges(), ::testing::ElementsAre("bytes=100-"));
  EXPECT_FALSE(platform::hub::hasUnfinishedSnapshot(embeddingModelFolder()));
  services.shutDown();
}

INSTANTIATE_TEST_SUITE_P(Controls, FirstImportModelDownloadStopTest, kStopsDuringDownload, stopName);

// Pause, Cancel and Close of an import into a knowledge base whose store a search is opening,
// while that search downloads the embedding model (the hub holds the rest back): the import
// stops at once instead of waiting for the other caller's download, which goes on. Once it
// ends, the search answers, and a paused import's resume imports the file.
class ImportStopDuringSearchDownloadTest : public FirstImportModelDownloadTest,
                                           public ::testing::WithParamInterface<StopDuringDownload> {};

TEST_P(ImportStopDuringSearchDownloadTest, StopsWithoutWaitingForTheSearchsDownload) {
  static constexpr const char* kAnalysisLogger = "ziz.mindloom.analysis/service";
  m_environment.hub().stallNextTransfer(kEmbeddingModel, "model.safetensors", 100);
  AppServices services(m_environment.options());
  ImportTaskManager& queue = services.importTasks();
  services.chatModelLoader().setCurrentModelId(testing::catalogChatModel().id);
  QFuture<KnowledgeBaseMetadata> created = services.knowledgeBases().createKnowledgeBase("Cats");
  ASSERT_TRUE(QTest::qWaitFor([&] { return created.isFinished(); }));
  const KnowledgeBaseMetadata knowledgeBase = created.result();

  auto search = std::async(std::launch::async, [&] {
    return services.vectorStores().search("cat", knowledgeBase, 5, std::nullopt);
  });
  // However the test ends, the held transfer is let go before the search is waited for.
  const std::unique_ptr<testing::FixtureHub, void (*)(testing::FixtureHub*)> releaseAtEnd(
      &m_environment.hub(), [](testing::FixtureHub* hub) { hub->releaseStall(); });
  ASSERT_TRUE(waitUntilStalledAt(100));

  // The run is let into its file once, up to the store the search is opening.
  testing::HeldLogLine fileStart(kAnalysisLogger, "Processing file: ");
  std::optional<testing::HeldLogLine> setAside;
  if (GetParam().control == ImportControl::Pause)
    setAside.emplace(kAnalysisLogger, "Stopped processing file");
  queue.createTask(knowledgeBase, {m_files / "cats.txt"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return fileStart.isHeld(); }, 30'000));
  fileStart.letThrough(1);
  ASSERT_EQ(queue.tasks().size(), 1u);
  const Uuid taskId = queue.tasks().front().id;

  switch (GetParam().control) {
    case ImportControl::Pause:
      queue.pauseTask(taskId);
      ASSERT_TRUE(QTest::qWaitFor([&] { return setAside->isHeld(); }, 30'000))
          << "the paused file waited for the search's download";
      setAside->release();
      EXPECT_EQ(queue.tasks().front().status, ImportTaskStatus::Paused);
      // The run goes on to its pause, and from there to the file's new start.
      queue.resumeTask(taskId);
      ASSERT_TRUE(QTest::qWaitFor([&] { return fileStart.isHeld(); }, 30'000))
          << "the stopped file waited for the search's download";
      break;
    case ImportControl::Cancel:
      queue.cancelTask(taskId);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !queue.runningTaskId(); }, 30'000))
          << "the cancelled run waited for the search's download";
      EXPECT_EQ(queue.tasks().front().status, ImportTaskStatus::Failed);
      EXPECT_EQ(queue.tasks().front().errorMessage, "Import cancelled by user");
      break;
    case ImportControl::Close:
      queue.removeTask(taskId);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !queue.runningTaskId(); }, 30'000))
          << "the closed run waited for the search's download";
      EXPECT_TRUE(queue.tasks().empty());
      break;
  }
  if (!queue.tasks().empty()) {
    EXPECT_THAT(queue.tasks().front().completedFileNames, ::testing::IsEmpty());
    EXPECT_THAT(queue.tasks().front().failedFiles, ::testing::IsEmpty());
  }
  // The search's download is still under way, and ends as it would have.
  EXPECT_TRUE(services.modelFetches().isDownloading());
  EXPECT_EQ(search.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  fileStart.release();
  m_environment.hub().releaseStall();
  ASSERT_EQ(search.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_NO_THROW(search.get());
  EXPECT_FALSE(platform::hub::hasUnfinishedSnapshot(embeddingModelFolder()));
  EXPECT_FALSE(services.modelFetches().showError()) << services.modelFetches().errorMessage().toStdString();

  if (GetParam().control == ImportControl::Pause) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue.tasks().front().status == ImportTaskStatus::Completed; },
                                120'000));
    EXPECT_THAT(queue.tasks().front().completedFileNames, ::testing::ElementsAre("cats.txt"));
  }
  services.shutDown();
}

INSTANTIATE_TEST_SUITE_P(Controls, ImportStopDuringSearchDownloadTest, kStopsDuringDownload, stopName);

// A first import whose embedding model cannot be fetched says so in the download-error alert.
TEST_F(FirstImportModelDownloadTest, AFailedTransferIsShownInTheErrorAlert) {
  m_environment.hub().failFile(kEmbeddingModel, "model.safetensors", 500);
  AppServices services(m_environment.options());
  HomeViewModel home(services.knowledgeBases(), services.chatHistory(), services.appInitializer(), nullptr,
                     nullptr, &services.modelFetches());
  startImport(services);
  ASSERT_TRUE(QTest::qWaitFor([&] { return home.showDownloadError(); }, 60'000));
  EXPECT_THAT(home.downloadErrorMessage().toStdString(), ::testing::StartsWith("Download failed ("));
  EXPECT_THAT(home.downloadErrorMessage().toStdString(), ::testing::HasSubstr("500"));
  EXPECT_FALSE(home.isDownloadingModels());
  home.dismissDownloadError();
  EXPECT_FALSE(home.showDownloadError());
  services.shutDown();
}

}  // namespace
}  // namespace mindloom
