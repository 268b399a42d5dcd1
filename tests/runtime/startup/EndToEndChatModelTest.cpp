// The first launch as the application runs it, with nothing faked but the hub and the
// machine: the start-up coordinator downloads the scheme's chat model from a hub on
// 127.0.0.1, the real chat-model loader loads it from the folder that download filled, and
// the local strategy streams an answer from it.

#include <gmock/gmock.h>

#include <QEventLoop>
#include <QFutureWatcher>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <future>

#include "platform/base/Graphemes.h"
#include "platform/files/AppPaths.h"
#include "platform/hub/HubEndpoint.h"
#include "platform/llm/LanguageModel.h"
#include "runtime/device/DeviceDetector.h"
#include "runtime/languagemodel/LocalLLMStrategy.h"
#include "runtime/languagemodel/MLXError.h"
#include "runtime/languagemodel/MLXLLMLoader.h"
#include "runtime/models/ModelManager.h"
#include "runtime/models/UserDefaults.h"
#include "runtime/startup/AppInitializer.h"
#include "tests/fixtures/FakeSystemRoot.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/RuntimeTestSupport.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyChatModelFixture.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using platform::files::AppPaths;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kLoaderLogger = "ziz.mindloom.llm.loader/loader";
constexpr const char* kStrategyLogger = "ziz.mindloom.localllm/strategy";

// The scheme can only name a catalog model, so the hub serves the tiny model under the
// catalog's repository identifier.
const LLMModel& catalogModel() { return LLMModel::catalog().front(); }

LLMChatMessage userMessage(std::string content) {
  return {.id = platform::Uuid::random(),
          .role = LLMChatMessage::MessageRole::User,
          .content = std::move(content)};
}

class ChatModelFromTheHubAnswersTest : public ::testing::Test {
 protected:
  ChatModelFromTheHubAnswersTest() {
    testing::writeTinyChatModel(m_servedModel.path());
    m_hub.addRepository(catalogModel().id, testing::repositoryFiles(m_servedModel.path()));
    // Before the model manager exists: it reads the endpoint once, at construction.
    UserDefaults(AppPaths::settingsFile()).setText(kHubEndpointKey, m_hub.endpoint());
    m_systemRoot.dmi("20XW004MGE", "ThinkPad X1 Carbon Gen 9")
        .cpuinfo("processor\t: 0\nmodel name\t: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\n")
        .onlineCpus("0-7")
        .memTotalKiB(16'012'345);
  }
  ~ChatModelFromTheHubAnswersTest() override {
    // Start-up's background load holds the loader; it must end before the loader goes.
    QThreadPool::globalInstance()->waitForDone();
  }

  fs::path modelFolder() const { return AppPaths::cachesFolder() / "models" / catalogModel().id; }

  void makeApp() {
    m_manager = std::make_unique<ModelManager>(m_sleep.function());
    m_detector = std::make_unique<DeviceDetector>(m_systemRoot.path());
    m_app = std::make_unique<AppInitializer>(*m_manager, *m_detector, m_loader, m_sleep.function());
    QObject::connect(m_app.get(), &AppInitializer::downloadReported, m_app.get(),
                     [this](const DownloadFlowReport& report) { m_reports.push_back(report); });
  }
  // Runs the event loop until the prompt is asked for.
  void waitForPrompt() {
    QSignalSpy reported(m_app.get(), &AppInitializer::downloadReported);
    while (m_reports.empty() || m_reports.back().phase != DownloadFlowReport::Phase::PromptNeeded)
      ASSERT_TRUE(reported.wait());
  }
  // The text of the first failure reported, if any.
  std::string reportedFailure() const {
    for (const DownloadFlowReport& report : m_reports)
      if (report.phase == DownloadFlowReport::Phase::Failed)
        return AppInitializer::downloadErrorMessageFor(report.error);
    return {};
  }

  struct Outcome {
    std::vector<std::string> chunks;
    std::string error;
    bool ended = false;
  };
  Outcome runStream(const std::vector<LLMChatMessage>& messages, std::string_view context) {
    Outcome outcome;
    std::promise<void> ended;
    m_strategy.chatStream(messages, context,
                          {.onPiece = [&](std::string_view piece) { outcome.chunks.emplace_back(piece); },
                           .onFinished =
                               [&](std::exception_ptr error) {
                                 if (error) {
                                   try {
                                     std::rethrow_exception(error);
                                   } catch (const std::exception& exception) {
                                     outcome.error = exception.what();
                                   }
                                 }
                                 outcome.ended = true;
                                 ended.set_value();
                               }});
    ended.get_future().wait();
    return outcome;
  }

  testing::ScopedEnvironment m_noEndpointOverride{platform::hub::kHubEndpointVariable};
  testing::TemporaryAppFolders m_folders;
  testing::TemporaryFolder m_servedModel;  // what the hub serves, kept to compare answers with
  testing::FixtureHub m_hub;
  testing::RecordingSleep m_sleep;
  testing::FakeSystemRoot m_systemRoot;
  testing::LogCapture m_log;
  const std::shared_ptr<MLXLLMLoader> m_loader = std::make_shared<MLXLLMLoader>(MLXLLMLoader::Settings{
      .cachesFolder = {}, .pollInterval = std::chrono::milliseconds(1), .threadCount = 1});
  LocalLLMStrategy m_strategy{*m_loader};
  std::unique_ptr<ModelManager> m_manager;
  std::unique_ptr<DeviceDetector> m_detector;
  std::unique_ptr<AppInitializer> m_app;
  std::vector<DownloadFlowReport> m_reports;
};

TEST_F(ChatModelFromTheHubAnswersTest, FirstLaunchDownloadsLoadsFromTheFilledCacheAndStreamsAnAnswer) {
  // Every road to a hub (the setting, and the environment that would override it) leads to
  // the fixture on loopback.
  ASSERT_EQ(
      platform::hub::hubEndpointFromEnvironment(hubEndpointSetting(UserDefaults(AppPaths::settingsFile()))),
      m_hub.endpoint());
  ASSERT_THAT(m_hub.endpoint(), ::testing::StartsWith("http://127.0.0.1:"));

  makeApp();

  // ---- First launch: the prompt, the user's "Download", the transfer and the load.
  QCoro::Task<> initialization = m_app->initialize();
  waitForPrompt();
  EXPECT_EQ(m_reports.back().promptModel.llmModel, catalogModel());
  QCoro::Task<bool> download = m_app->startDownload();
  ASSERT_EQ(testing::failureOf(std::move(initialization)), nullptr);
  EXPECT_TRUE(QCoro::waitFor(std::move(download))) << reportedFailure();
  // Start-up's own background load must find the model loaded, not start a second one.
  QThreadPool::globalInstance()->waitForDone();

  EXPECT_EQ(reportedFailure(), "");
  EXPECT_TRUE(m_app->hasInitialized());
  EXPECT_TRUE(m_manager->currentScheme()->isLLMDownloaded);

  // Each file of the repository crossed the wire once, into the folder the loader reads.
  const auto servedFiles = testing::repositoryFiles(m_servedModel.path());
  EXPECT_EQ(testing::repositoryFiles(modelFolder()), servedFiles);
  std::vector<std::string> servedNames;
  for (const auto& entry : servedFiles) servedNames.push_back(entry.first);
  EXPECT_THAT(m_hub.fetchedFiles(catalogModel().id), UnorderedElementsAreArray(servedNames));

  ASSERT_TRUE(m_loader->isLoaded());
  EXPECT_TRUE(m_loader->isLoadedFromCache());
  EXPECT_EQ(m_loader->currentModelId(), catalogModel().id);
  ASSERT_NE(m_loader->modelContainer(), nullptr);
  EXPECT_TRUE(fs::equivalent(m_loader->modelContainer()->folder(), modelFolder()));
  const auto loaderInfo = m_log.messages(kLoaderLogger, spdlog::level::info);
  EXPECT_EQ(std::count(loaderInfo.begin(), loaderInfo.end(), "Loading LLM model: " + catalogModel().id), 1);
  EXPECT_THAT(loaderInfo,
              Contains("✅ LLM model loaded from local cache (offline mode): " + catalogModel().id));
  EXPECT_THAT(loaderInfo, Not(Contains(HasSubstr("falling back to online"))));
  const std::size_t requestsAfterStartUp = m_hub.requests().size();
  m_log.clear();

  // ---- A question through the strategy, streamed on the loader's worker.
  const Outcome outcome = runStream({userMessage("Where is Paris?")}, "Paris is in France.");
  ASSERT_TRUE(outcome.ended) << "the stream did not end";
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  // The model has no end ids, so its answer runs to the token limit in many pieces.
  ASSERT_GT(outcome.chunks.size(), 1u);
  for (const std::string& chunk : outcome.chunks) EXPECT_FALSE(chunk.empty());
  // The strategy numbers each piece as it hands it on; the receiver sees the same pieces in
  // the same order.
  std::vector<std::string> forwarded;
  for (const std::string& line : m_log.messages(kStrategyLogger, spdlog::level::info))
    if (line.starts_with("chatStream: received chunk")) forwarded.push_back(line);
  std::vector<std::string> received;
  for (std::size_t index = 0; index < outcome.chunks.size(); ++index)
    received.push_back("chatStream: received chunk #" + std::to_string(index + 1) +
                       ", length: " + std::to_string(platform::characterCount(outcome.chunks[index])));
  EXPECT_THAT(forwarded, ElementsAreArray(received));
  EXPECT_THAT(
      m_log.messages(kLoaderLogger, spdlog::level::info),
      Contains("Generation finished, total chunks yielded: " + std::to_string(outcome.chunks.size())));

  // The one-shot road of the same strategy answers too, from the same loaded model.
  EXPECT_FALSE(m_strategy.chat({userMessage("And Berlin?")}, "").empty());

  // The strategy samples at temperature 0.6 and the loader seeds each generation from the
  // clock, so no two of its answers can be compared. Greedy decoding through the loader
  // can: the loaded model answers exactly as the model the hub served does.
  const std::string greedy = m_loader->complete(
      {.messages = {{"system", LocalLLMStrategy::kPlainSystemPrompt}, {"user", "Where is Paris?"}},
       .tools = std::nullopt,
       .maxTokens = 48,
       .temperature = 0.0f,
       .topP = 1.0f},
      {});
  const auto served = platform::llm::LanguageModel::load(m_servedModel.path(), 1);
  EXPECT_EQ(greedy, served->generateText({.messages = {{"system", LocalLLMStrategy::kPlainSystemPrompt},
                                                       {"user", "Where is Paris?"}},
                                          .toolsJson = {},
                                          .enableThinking = {}},
                                         {.maxTokens = 48, .temperature = 0.0f, .topP = 1.0f, .seed = 0}));
  EXPECT_FALSE(greedy.empty());

  // Answering needed neither a second load nor the hub.
  EXPECT_EQ(m_hub.requests().size(), requestsAfterStartUp);
  EXPECT_THAT(m_log.messages(kLoaderLogger, spdlog::level::info),
              Not(Contains(HasSubstr("Loading LLM model"))));
}

// A cancelled download stays cancelled: start-up goes on without a load, nothing fetches the
// model behind the user's back, the folder the cut transfer left (config and weights in place,
// no tokenizer yet) is no model, and the user's next download resumes the file that was cut.
TEST_F(ChatModelFromTheHubAnswersTest, ACancelledDownloadStaysCancelledAndTheNextOneResumesIt) {
  makeApp();
  m_hub.stallNextTransfer(catalogModel().id, "tokenizer.json", 100);

  QCoro::Task<> initialization = m_app->initialize();
  waitForPrompt();
  QCoro::Task<bool> download = m_app->startDownload();
  const fs::path partial = modelFolder() / ".tokenizer.json.incomplete";
  // The transfer runs on a worker; the main thread turns until the bytes before the stall are kept.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    std::error_code error;
    return fs::file_size(partial, error) == 100u;
  }));
  m_app->cancelDownload();
  EXPECT_FALSE(QCoro::waitFor(std::move(download)));
  ASSERT_EQ(testing::failureOf(std::move(initialization)), nullptr);
  m_hub.releaseStall();
  QThreadPool::globalInstance()->waitForDone();  // a load start-up would have begun

  EXPECT_TRUE(m_app->hasInitialized());
  EXPECT_THAT(m_reports,
              Contains(::testing::Field(&DownloadFlowReport::phase, DownloadFlowReport::Phase::Cancelled)));
  EXPECT_EQ(reportedFailure(), "");
  EXPECT_TRUE(fs::exists(modelFolder() / "config.json"));
  EXPECT_TRUE(fs::exists(modelFolder() / "model.safetensors"));
  EXPECT_FALSE(fs::exists(modelFolder() / "tokenizer.json"));
  ASSERT_TRUE(fs::exists(partial));
  const auto keptBytes = fs::file_size(partial);
  EXPECT_GT(keptBytes, 0u);

  // Nothing takes the partial folder for the model or fetches the rest by itself.
  const std::size_t requestsAfterCancel = m_hub.requests().size();
  EXPECT_FALSE(m_manager->validateModelDirectory(modelFolder()));
  EXPECT_FALSE(m_manager->isCurrentSchemeLLMReady());
  EXPECT_FALSE(m_manager->currentScheme()->isLLMDownloaded);
  EXPECT_FALSE(m_loader->isLoaded());
  EXPECT_THROW(m_loader->ensureLoaded(), MLXError);
  EXPECT_EQ(m_hub.requests().size(), requestsAfterCancel);
  EXPECT_THAT(m_log.messages(kLoaderLogger, spdlog::level::info), Not(Contains(HasSubstr("loaded"))));

  // The user asks again: the cut file goes on from the bytes kept, the rest comes whole.
  m_hub.clearRequests();
  EXPECT_TRUE(QCoro::waitFor(m_app->startDownload())) << reportedFailure();
  EXPECT_THAT(m_hub.fetchedFiles(catalogModel().id),
              ::testing::ElementsAre("tokenizer.json", "tokenizer_config.json"));
  bool resumed = false;
  for (const auto& request : m_hub.requests())
    if (request.method == "GET" && request.path.ends_with("/tokenizer.json"))
      resumed = request.range == "bytes=" + std::to_string(keptBytes) + "-";
  EXPECT_TRUE(resumed);
  EXPECT_EQ(testing::repositoryFiles(modelFolder()), testing::repositoryFiles(m_servedModel.path()));
  EXPECT_TRUE(m_loader->isLoaded());
  EXPECT_TRUE(m_manager->isCurrentSchemeLLMReady());
}

}  // namespace
}  // namespace mindloom
