/*
 * Tests the start-up coordinator with a real model manager and device detector, a fixture hub on
 * loopback serving the tiny model under the catalog's identifier, a fake chat-model loader, and a
 * recording sleep that turns every pause into 1 ms. Each fixture test calls start(), which builds
 * the manager, detector and coordinator in that order and records every downloadReported report
 * into m_reports. The helpers then run the Qt event loop until a phase, an open prompt or a
 * stalled transfer appears, and the assertions read the collected reports, the hub's requests, the
 * loader's calls and the captured log lines. The hub endpoint must sit in the settings before
 * start() creates the manager. The last two tests need no fixture: one checks how download errors
 * map to messages, the other how the prompt text formats sizes.
 */
#include "runtime/startup/AppInitializer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <algorithm>
#include <fstream>
#include <ranges>

#include "platform/files/AppPaths.h"
#include "platform/hub/HubEndpoint.h"
#include "platform/hub/HubError.h"
#include "runtime/device/DeviceDetector.h"
#include "runtime/models/ModelManager.h"
#include "runtime/models/ModelManagerError.h"
#include "tests/fixtures/FakeSystemRoot.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/RuntimeTestSupport.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/runtime/startup/FakeChatModelLoader.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::files::AppPaths;
using platform::hub::HubError;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeChatModelLoader;
using testing::FixtureHub;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;
using testing::RecordingSleep;
using testing::ScopedEnvironment;
using testing::TemporaryAppFolders;

// Logger name the tests pass to LogCapture to select the coordinator's log lines from everything
// else that is logged.
constexpr const char* kLogger = "ziz.mindloom.app/initializer";

// The model the default scheme names; the tests compare prompt models and folders against it, and
// the hub serves the tiny model's files under its identifier.
const LLMModel& catalogModel() { return LLMModel::catalog().front(); }

using Phase = DownloadFlowReport::Phase;

// Lays down a folder the manager accepts as a present model, as the returning-launch, gate and
// already-on-disk tests rely on; the weights are placeholder bytes because the loader here is fake
// and never reads them.
void writeModelFolder(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "config.json") << R"({"model_type":"llama"})";
  std::ofstream(folder / "model.safetensors") << "weights";
}

// The address of a loopback port that nothing listens on: bound once, then released.
std::string closedLoopbackEndpoint() {
  // A zeroed address with port 0 lets the kernel pick a free loopback port on bind; getsockname
  // then reads which one it chose.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(socket);
  // Once the socket is closed nothing listens there, so a connection to this URL is refused, which
  // the "cannot be reached" case maps to the network message.
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// The coordinator with its real model manager and device detector, the fixture hub serving
// the catalog's chat model as a tiny model, a fake loader, and 1 ms pauses.
class AppInitializerTest : public ::testing::Test {
 protected:
  // The repository and the endpoint setting are written here, before start() constructs the
  // ModelManager that reads them.
  AppInitializerTest() {
    m_hub.addRepository(catalogModel().id, testing::tinyModelRepositoryFiles());
    UserDefaults(AppPaths::settingsFile()).setText(kHubEndpointKey, m_hub.endpoint());
  }
  ~AppInitializerTest() override {
    // Background loads hold the loader only; let them end before the next test counts calls.
    QThreadPool::globalInstance()->waitForDone();
  }

  // A machine whose detection succeeds (a Linux laptop with an Intel chip and 16 GiB) or,
  // with an empty system root, fails, so that no capability ever arrives.
  AppInitializer& start(bool withCapability = true) {
    // Without these files the fake root stays empty, detection fails, and no capability is ever
    // published.
    if (withCapability)
      m_systemRoot.dmi("20XW004MGE", "ThinkPad X1 Carbon Gen 9")
          .cpuinfo("processor\t: 0\nmodel name\t: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\n")
          .onlineCpus("0-7")
          .memTotalKiB(16'012'345);
    // The recording sleep lets tests assert the exact pauses (for example 200 ms then 2 s) without
    // waiting for them in real time.
    m_manager = std::make_unique<ModelManager>(m_sleep.function());
    m_detector = std::make_unique<DeviceDetector>(m_systemRoot.path());
    // The coordinator holds the manager and detector by reference; they are declared before m_app,
    // so they are destroyed after it.
    m_app = std::make_unique<AppInitializer>(*m_manager, *m_detector, m_loader, m_sleep.function());
    // Connected before any initialize or startDownload call, so the first report (often
    // PromptNeeded) is not missed.
    recordReports();
    return *m_app;
  }
  // Collects every report of the coordinator into m_reports.
  void recordReports() {
    // Cleared because a test that rebuilds the coordinator, or loops over cases, would otherwise
    // mix in reports from the previous one.
    m_reports.clear();
    // Using m_app as the context object ties the connection to that coordinator, so destroying it
    // drops the connection too.
    QObject::connect(m_app.get(), &AppInitializer::downloadReported, m_app.get(),
                     [this](const DownloadFlowReport& report) { m_reports.push_back(report); });
  }
  // The phases reported since `from`, a run of progress reports as one.
  std::vector<Phase> phases(std::size_t from = 0) const {
    // For example, reports Started, Transferring, Transferring, Loading yield Started,
    // Transferring, Loading; non-progress phases are never merged.
    std::vector<Phase> phases;
    for (std::size_t index = from; index < m_reports.size(); ++index) {
      const Phase phase = m_reports[index].phase;
      if (phase != Phase::Transferring || phases.empty() || phases.back() != Phase::Transferring)
        phases.push_back(phase);
    }
    return phases;
  }
  bool isPromptOpen() const {
    // The newest of PromptNeeded and PromptClosed decides: with reports PromptNeeded, Started,
    // PromptClosed the scan meets PromptClosed first and answers false; with neither present the
    // prompt counts as closed.
    for (auto report = m_reports.rbegin(); report != m_reports.rend(); ++report) {
      if (report->phase == Phase::PromptNeeded) return true;
      if (report->phase == Phase::PromptClosed) return false;
    }
    return false;
  }
  // A separate manager writes the scheme before start(), so the test's own manager finds it
  // already stored when it is constructed.
  void storeScheme(const ModelConfigurationScheme& scheme) {
    ModelManager writer;
    writer.setCurrentScheme(scheme);
  }
  // Where downloads land and where writeModelFolder and the partial-file checks look.
  fs::path modelFolder() const { return AppPaths::cachesFolder() / "models" / catalogModel().id; }
  // Runs the event loop until the prompt is asked for.
  void waitForPrompt() {
    // Only a wake-up: reports still arrive through recordReports, and the loop rechecks after each
    // signal. A wait that times out fails the assertion and ends this helper.
    QSignalSpy reported(m_app.get(), &AppInitializer::downloadReported);
    while (!isPromptOpen()) ASSERT_TRUE(reported.wait());
  }
  // Runs the event loop until the coordinator reports `phase`.
  void waitForReport(Phase phase) {
    // Counts in the collapsed phase list, so it works for Transferring as well as for single-shot
    // phases.
    QSignalSpy reported(m_app.get(), &AppInitializer::downloadReported);
    while (std::ranges::count(phases(), phase) == 0) ASSERT_TRUE(reported.wait());
  }
  // Runs the event loop until the flow's transfer is stalled by the hub.
  void waitForStalledTransfer() {
    // Waits first for the manager to begin downloading, then for the hub to hold the transfer at
    // its stall point.
    QSignalSpy downloading(m_manager.get(), &ModelManager::isDownloadingChanged);
    while (!m_manager->isDownloading()) ASSERT_TRUE(downloading.wait());
    ASSERT_TRUE(m_hub.waitUntilStalled());
  }

  // Scopes the hub endpoint environment variable for the test, so the endpoint written into the
  // settings is the one the code uses.
  ScopedEnvironment m_noEndpointOverride{platform::hub::kHubEndpointVariable};
  TemporaryAppFolders m_folders;
  FixtureHub m_hub;
  RecordingSleep m_sleep;
  testing::FakeSystemRoot m_systemRoot;
  // Shared because background loads keep the loader alive past the call that started them; the
  // destructor waits for them.
  const std::shared_ptr<FakeChatModelLoader> m_loader = std::make_shared<FakeChatModelLoader>();
  std::unique_ptr<ModelManager> m_manager;
  std::unique_ptr<DeviceDetector> m_detector;
  std::unique_ptr<AppInitializer> m_app;
  // Every report in arrival order, the source for phases() and isPromptOpen().
  std::vector<DownloadFlowReport> m_reports;
};

// ---- Start-up sequence

TEST_F(AppInitializerTest, FirstLaunchAppliesThePresetPromptsDownloadsAndLoads) {
  AppInitializer& app = start();
  LogCapture log;

  // The coroutine runs until its first suspension and then returns, so the coordinator already
  // reports itself as initializing while the prompt is pending.
  QCoro::Task<> initialization = app.initialize();
  EXPECT_TRUE(app.isInitializing());
  EXPECT_EQ(app.initializationStatus(), "Initializing...");
  waitForPrompt();
  EXPECT_EQ(m_manager->currentScheme(), ModelConfigurationScheme::defaultScheme());
  // Exactly one report: before the user answers, the flow has announced only the prompt.
  ASSERT_EQ(m_reports.size(), 1u);
  EXPECT_EQ(m_reports[0].promptModel.llmModel, catalogModel());
  EXPECT_EQ(m_reports[0].promptModel.promptText(), "LLM Model: Meta Llama 3 8B (5.5 GB)");

  // The window's "Download", which closes the prompt.
  QCoro::Task<bool> download = app.startDownload();
  // Initialization finishes once the prompt is closed, while the download task still runs;
  // failureOf yields the stored exception, or null when there is none.
  ASSERT_EQ(testing::failureOf(std::move(initialization)), nullptr);
  EXPECT_TRUE(QCoro::waitFor(std::move(download)));

  EXPECT_TRUE(m_manager->validateModelDirectory(modelFolder()));
  EXPECT_TRUE(m_manager->currentScheme()->isLLMDownloaded);
  // Started comes before PromptClosed: the flow begins and only then closes the prompt, after
  // which fetching, the transfer and the load follow.
  EXPECT_THAT(phases(), ElementsAre(Phase::PromptNeeded, Phase::Started, Phase::PromptClosed, Phase::Fetching,
                                    Phase::Transferring, Phase::Loading, Phase::Completed, Phase::Ended));
  for (const DownloadFlowReport& report : m_reports)
    if (report.phase == Phase::Fetching || report.phase == Phase::Loading)
      EXPECT_EQ(report.modelName, "Meta Llama 3 8B");
  // Progress is reported as the model manager announces it, so the last fraction is never
  // skipped.
  const auto lastProgress =
      std::find_if(m_reports.rbegin(), m_reports.rend(),
                   [](const DownloadFlowReport& report) { return report.phase == Phase::Transferring; });
  // The reverse search finds the last progress report; a missing one would make the dereference
  // below invalid, hence the assertion.
  ASSERT_NE(lastProgress, m_reports.rend());
  EXPECT_EQ(lastProgress->fraction, 1.0);

  // The flow loaded the model; start-up then handed it over again and started a background
  // load, which finds it loaded.
  EXPECT_THAT(m_loader->modelIds(), ElementsAre(catalogModel().id, catalogModel().id));
  // Two load calls: the flow's own and start-up's background one, which runs on the thread pool
  // and so is awaited here.
  EXPECT_TRUE(m_loader->waitForLoadCalls(2));
  EXPECT_TRUE(app.hasInitialized());
  EXPECT_FALSE(app.isInitializing());
  EXPECT_EQ(app.initializationStatus(), "Initialization Complete");
  EXPECT_EQ(app.initializationProgress(), 1.0);

  // Only the coordinator's lines, in order; the last one must be the completion line.
  const auto lines = log.messages(kLogger);
  // The machine as the settings page shows it: its processor, with room for the model.
  EXPECT_THAT(
      lines,
      Contains("Device capability ready: Unknown with 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz"));
  EXPECT_THAT(lines, Contains("Device capability canRunLocalLLM: true"));
  EXPECT_THAT(lines, Contains("LLM model from scheme: mlx-community/Meta-Llama-3.1-8B-Instruct-4bit"));
  EXPECT_THAT(lines,
              Contains("Showing download prompt to user, showDownloadPrompt=true, hasModelsToDownload=true"));
  EXPECT_THAT(lines, Contains("Model downloads completed, continuing initialization"));
  EXPECT_THAT(lines, Contains("LLM model downloaded successfully: Meta Llama 3 8B"));
  EXPECT_THAT(lines, Contains("initializeLLMService successfully: Meta Llama 3 8B"));
  EXPECT_EQ(lines.back(), "✅ App initialization completed successfully");
}

TEST_F(AppInitializerTest, AReturningLaunchLoadsInTheBackgroundWithoutAPrompt) {
  // A returning launch: the scheme is already marked downloaded and the folder is present, so no
  // prompt and no transfer should happen.
  ModelConfigurationScheme scheme = ModelConfigurationScheme::defaultScheme();
  scheme.isLLMDownloaded = true;
  storeScheme(scheme);
  writeModelFolder(modelFolder());
  AppInitializer& app = start();
  LogCapture log;

  ASSERT_EQ(testing::failureOf(app.initialize()), nullptr);

  // No reports at all: no prompt was shown and no flow ran.
  EXPECT_THAT(m_reports, IsEmpty());
  EXPECT_THAT(m_loader->modelIds(), ElementsAre(catalogModel().id));
  EXPECT_TRUE(m_loader->waitForLoadCalls(1));
  EXPECT_THAT(m_hub.requests(), IsEmpty());
  EXPECT_THAT(log.messages(kLogger), Contains("All models already available (needLLM=false"));
  EXPECT_THAT(log.messages(kLogger),
              Contains("checkModelsStatus: LLM available = true, target model = "
                       "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit, downloaded count = 0"));

  EXPECT_TRUE(app.hasInitialized());
  // A second initialize after a completed run does nothing beyond a single log line.
  log.clear();
  ASSERT_EQ(testing::failureOf(app.initialize()), nullptr);
  EXPECT_THAT(log.messages(kLogger), ElementsAre("App already initialized"));
}

TEST_F(AppInitializerTest, DecliningThePromptStartsNoLoadAndTheGateAsksAgain) {
  AppInitializer& app = start();
  LogCapture log;
  QCoro::Task<> initialization = app.initialize();
  waitForPrompt();

  app.declineDownload();
  EXPECT_FALSE(isPromptOpen());
  ASSERT_EQ(testing::failureOf(std::move(initialization)), nullptr);

  // The identifier is handed over, but no load starts: it would fetch the model online,
  // without the user's consent.
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_THAT(m_loader->modelIds(), ElementsAre(catalogModel().id));
  // Zero loads, yet the identifier above was handed over.
  EXPECT_EQ(m_loader->loadCalls(), 0);
  EXPECT_THAT(m_hub.requests(), IsEmpty());
  EXPECT_TRUE(app.hasInitialized());
  EXPECT_THAT(log.messages(kLogger), Contains("Download is required to use the app. Please start download."));
  EXPECT_THAT(log.messages(kLogger), Contains("Model downloads completed, continuing initialization"));
  EXPECT_THAT(log.messages(kLogger), Not(Contains(HasSubstr("initializeLLMService successfully"))));

  // The gate shows the prompt again; declined, the action does not run.
  QCoro::Task<bool> gate = app.ensureModelReady();
  waitForPrompt();
  app.declineDownload();
  EXPECT_FALSE(QCoro::waitFor(std::move(gate)));
  EXPECT_THAT(log.messages(kLogger), Contains("ensureModelReady: User did not start download"));

  // Accepted, the gate waits for the download and then lets the action run.
  gate = app.ensureModelReady();
  waitForPrompt();
  QCoro::Task<bool> download = app.startDownload();
  EXPECT_TRUE(QCoro::waitFor(std::move(gate)));
  EXPECT_TRUE(QCoro::waitFor(std::move(download)));
  EXPECT_THAT(log.messages(kLogger), Contains("ensureModelReady: Download completed, isReady = true"));
  // One load only: start-up's hand-over did not load, and the gate itself hands nothing to the
  // loader.
  EXPECT_EQ(m_loader->loadCalls(), 1);  // the flow's own load
}

TEST_F(AppInitializerTest, WithoutACapabilityWithinTwoSecondsNoSchemeIsApplied) {
  AppInitializer& app = start(/*withCapability=*/false);
  LogCapture log;

  // Returns without a prompt because the capability wait ran out and no scheme was chosen.
  ASSERT_EQ(testing::failureOf(app.initialize()), nullptr);

  EXPECT_THAT(m_reports, IsEmpty());
  EXPECT_EQ(m_manager->currentScheme(), std::nullopt);
  EXPECT_THAT(m_loader->modelIds(), IsEmpty());
  // The check's pause, then one wait for a capability, not a poll.
  EXPECT_THAT(m_sleep.waits(), ElementsAre(200ms, 2s));
  EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
              ElementsAre("Device capability not available after waiting"));
  // Start-up still counts as complete, with full progress, even though no scheme was applied.
  EXPECT_EQ(app.initializationStatus(), "Initialization Complete");
  EXPECT_EQ(app.initializationProgress(), 1.0);

  // Nothing is known to be missing, so the gate lets the action run.
  EXPECT_TRUE(QCoro::waitFor(app.ensureModelReady()));
  EXPECT_THAT(m_reports, IsEmpty());
}

// The coordinator waits for the capability rather than polling for it: a detection that
// publishes one during the wait ends the wait at once. The wait here would last an hour.
TEST_F(AppInitializerTest, ACapabilityPublishedDuringTheWaitEndsIt) {
  start(/*withCapability=*/false);
  std::vector<std::chrono::milliseconds> waits;
  // Replacing m_app destroys the coordinator that start() built, and with it its connection; hence
  // recordReports() again below. The sleep passes the 200 ms pause in 1 ms; during the 2 s
  // capability wait it publishes a capability and then sleeps an hour, so the wait can only end
  // through the cancel token, which the coordinator must trigger on seeing the capability.
  m_app = std::make_unique<AppInitializer>(
      *m_manager, *m_detector, m_loader, [&](std::chrono::milliseconds duration, std::stop_token cancel) {
        waits.push_back(duration);
        if (duration != 2s) return sleepFor(1ms, cancel);
        m_systemRoot.dmi("20XW004MGE", "ThinkPad X1 Carbon Gen 9")
            .cpuinfo("processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7-1165G7\n")
            .onlineCpus("0-7")
            .memTotalKiB(16'012'345);
        // Detecting again here publishes the capability while the coordinator is still inside its
        // wait.
        m_detector->detectCapabilities();
        return sleepFor(1h, cancel);
      });
  recordReports();
  LogCapture log;

  QCoro::Task<> initialization = m_app->initialize();
  waitForPrompt();
  // Exactly these two waits: reaching the prompt proves the hour-long sleep was cut short.
  EXPECT_THAT(waits, ElementsAre(200ms, 2s));
  EXPECT_EQ(m_manager->currentScheme(), ModelConfigurationScheme::defaultScheme());
  EXPECT_THAT(log.messages(kLogger),
              Contains("Device capability ready: Unknown with Intel(R) Core(TM) i7-1165G7"));
  // Declining lets initialization finish, so the task can be awaited before the fixture is torn
  // down.
  m_app->declineDownload();
  ASSERT_EQ(testing::failureOf(std::move(initialization)), nullptr);
}

TEST_F(AppInitializerTest, ASecondInitializeDuringARunWaitsForIt) {
  storeScheme(ModelConfigurationScheme::defaultScheme());
  writeModelFolder(modelFolder());
  AppInitializer& app = start();
  LogCapture log;

  // The second call is made while the first is suspended, so it must join that run rather than
  // start another.
  QCoro::Task<> first = app.initialize();
  QCoro::Task<> second = app.initialize();
  ASSERT_EQ(testing::failureOf(std::move(second)), nullptr);
  EXPECT_TRUE(app.hasInitialized());  // the second call returned only after the first run
  ASSERT_EQ(testing::failureOf(std::move(first)), nullptr);

  QThreadPool::globalInstance()->waitForDone();
  // A single background load shows that only one run handed over the model.
  EXPECT_EQ(m_loader->loadCalls(), 1);
  const auto lines = log.messages(kLogger);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Starting app initialization"), 1);
  EXPECT_THAT(lines, Contains("App initialization already in progress, waiting for it"));
}

TEST_F(AppInitializerTest, TheGatePassesAPresentModelAndCorrectsItsFlag) {
  storeScheme(ModelConfigurationScheme::defaultScheme());  // isLLMDownloaded false
  writeModelFolder(modelFolder());
  AppInitializer& app = start();

  // The gate finds the folder on disk, shows no prompt and corrects the stored flag from false to
  // true.
  EXPECT_TRUE(QCoro::waitFor(app.ensureModelReady()));
  EXPECT_THAT(m_reports, IsEmpty());
  EXPECT_TRUE(m_manager->currentScheme()->isLLMDownloaded);
  EXPECT_THAT(m_loader->modelIds(), IsEmpty());  // the gate hands nothing to the loader
}

// ---- Download flow

TEST_F(AppInitializerTest, ASecondStartDownloadIsRefusedWhileTheFirstTransferRuns) {
  storeScheme(ModelConfigurationScheme::defaultScheme());
  // The hub sends the first 1,000 bytes of the weights and then holds the transfer until
  // releaseStall.
  m_hub.stallNextTransfer(catalogModel().id, "model.safetensors", 1'000);
  AppInitializer& app = start();
  LogCapture log;

  // Called without initialize, so the flow starts directly with no prompt in front of it.
  QCoro::Task<bool> first = app.startDownload();
  waitForStalledTransfer();

  // Marks the report count, so later checks see only what follows the refused request.
  const std::size_t reported = m_reports.size();
  EXPECT_FALSE(QCoro::waitFor(app.startDownload()));
  EXPECT_EQ(m_reports.size(), reported);  // the first flow's overlay stays as it is
  EXPECT_THAT(log.messages(kLogger, spdlog::level::warn),
              ElementsAre("A model download is already running, ignoring the new request"));

  // A gate's prompt answered "Download" meanwhile closes, and the gate waits for the running
  // flow.
  QCoro::Task<bool> gate = app.ensureModelReady();
  waitForPrompt();
  // The refused start still closes the gate's prompt.
  EXPECT_FALSE(QCoro::waitFor(app.startDownload()));
  EXPECT_FALSE(isPromptOpen());
  // The gate waits for the flow that is already running instead of finishing as refused.
  EXPECT_FALSE(gate.isReady());

  m_hub.releaseStall();
  EXPECT_TRUE(QCoro::waitFor(std::move(first)));
  EXPECT_TRUE(QCoro::waitFor(std::move(gate)));
  std::vector<Phase> steps = phases(reported);
  std::erase(steps, Phase::Transferring);  // progress may come at any time
  // No Started and no Fetching here: the gate's answer joined the running flow rather than
  // starting a new one.
  EXPECT_THAT(steps, ElementsAre(Phase::PromptNeeded, Phase::PromptClosed, Phase::Loading, Phase::Completed,
                                 Phase::Ended));
  EXPECT_TRUE(m_manager->validateModelDirectory(modelFolder()));
}

TEST_F(AppInitializerTest, CancellingDuringATransferRemovesTheOverlayAtOnce) {
  storeScheme(ModelConfigurationScheme::defaultScheme());
  m_hub.stallNextTransfer(catalogModel().id, "model.safetensors", 1'000);
  AppInitializer& app = start();
  LogCapture log;

  app.cancelDownload();  // nothing runs yet: no effect, no log line
  EXPECT_THAT(log.messages(kLogger), IsEmpty());

  QCoro::Task<bool> download = app.startDownload();
  waitForStalledTransfer();
  // The manager's fraction is reported once part of the snapshot has arrived.
  QSignalSpy reported(&app, &AppInitializer::downloadReported);
  // Loops until the newest report is progress with a fraction above zero, which needs some bytes
  // of the snapshot to have arrived.
  while (m_reports.back().phase != Phase::Transferring || m_reports.back().fraction == 0)
    ASSERT_TRUE(reported.wait());
  // The reported fraction equals the manager's own value for this model.
  EXPECT_EQ(m_reports.back().fraction, m_manager->downloadProgress().at(catalogModel().id));

  const std::size_t beforeCancel = m_reports.size();
  app.cancelDownload();
  EXPECT_EQ(m_reports.size(), beforeCancel);  // the flow ends in the next turn, not inside the call
  waitForReport(Phase::Ended);
  // Cancelled then Ended, both after the call returned.
  EXPECT_THAT(phases(beforeCancel), ElementsAre(Phase::Cancelled, Phase::Ended));

  EXPECT_FALSE(QCoro::waitFor(std::move(download)));
  m_hub.releaseStall();
  // Skipping the two reports already seen leaves what came after releasing the stall: the cut
  // transfer's own Cancelled report.
  EXPECT_THAT(phases(beforeCancel + 2), ElementsAre(Phase::Cancelled));  // the flow's own end
  // Neither the flag nor the loader changed after the cancel.
  EXPECT_FALSE(m_manager->currentScheme()->isLLMDownloaded);
  EXPECT_THAT(m_loader->modelIds(), IsEmpty());
  EXPECT_THAT(log.messages(kLogger), Contains("User cancelled download"));
  EXPECT_THAT(log.messages(kLogger), Contains("Download was cancelled"));
}

// ---- Quitting

TEST_F(AppInitializerTest, ShuttingDownWithThePromptOpenEndsStartUpAndEveryGateAsRefusals) {
  AppInitializer& app = start();
  LogCapture log;
  QCoro::Task<> initialization = app.initialize();
  waitForPrompt();
  QCoro::Task<bool> gate = app.ensureModelReady();  // waits on the same prompt

  // Shutdown with the prompt open must end both the initialization and the gate that wait on that
  // prompt.
  ASSERT_EQ(testing::failureOf(app.shutDown()), nullptr);

  // Both sequences have returned, so the coordinator can be destroyed.
  EXPECT_TRUE(initialization.isReady());
  ASSERT_TRUE(gate.isReady());
  EXPECT_FALSE(QCoro::waitFor(std::move(gate)));
  EXPECT_FALSE(isPromptOpen());
  EXPECT_TRUE(app.hasInitialized());
  EXPECT_THAT(log.messages(kLogger), Contains("Download is required to use the app. Please start download."));

  // From now on nothing prompts and nothing is fetched.
  const std::size_t reported = m_reports.size();
  EXPECT_FALSE(QCoro::waitFor(app.ensureModelReady()));
  EXPECT_FALSE(QCoro::waitFor(app.startDownload()));
  EXPECT_EQ(m_reports.size(), reported);
  EXPECT_THAT(m_hub.requests(), IsEmpty());
  EXPECT_EQ(m_loader->loadCalls(), 0);
}

TEST_F(AppInitializerTest, ShuttingDownDuringATransferStopsItAndKeepsThePartialFileForResuming) {
  storeScheme(ModelConfigurationScheme::defaultScheme());
  m_hub.stallNextTransfer(catalogModel().id, "model.safetensors", 1'000);
  AppInitializer& app = start();
  QCoro::Task<bool> download = app.startDownload();
  waitForStalledTransfer();
  // The hub has sent the bytes before its stall; wait until the client has written them too.
  const fs::path partial = modelFolder() / ".model.safetensors.incomplete";
  // Polls under the event loop until the client has written all 1,000 stalled bytes to disk.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    std::error_code error;
    return fs::file_size(partial, error) == 1'000u;
  }));

  ASSERT_EQ(testing::failureOf(app.shutDown()), nullptr);

  // The flow and its transfer have ended: nothing writes into the cache any more.
  EXPECT_TRUE(download.isReady());
  EXPECT_FALSE(m_manager->isDownloading());
  EXPECT_THAT(phases(), Contains(Phase::Cancelled));
  EXPECT_THAT(phases(), Contains(Phase::Ended));
  ASSERT_TRUE(fs::exists(partial));
  // Shutdown neither deleted the partial file nor cut it short.
  EXPECT_EQ(fs::file_size(partial), 1'000u);
  m_hub.releaseStall();

  // The next launch resumes from the kept bytes instead of fetching the file whole.
  m_hub.clearRequests();
  // A fresh manager stands for the next launch; it reads the same settings and cache folder.
  ModelManager nextLaunch(m_sleep.function());
  ASSERT_EQ(testing::failureOf(nextLaunch.downloadModel(catalogModel())), nullptr);
  bool resumed = false;
  // The last GET of the weights decides; a Range header of bytes=1000- means it asked only for the
  // bytes after the 1,000 it kept.
  for (const auto& request : m_hub.requests())
    if (request.method == "GET" && request.path.ends_with("model.safetensors"))
      resumed = request.range == "bytes=1000-";
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(m_manager->validateModelDirectory(modelFolder()));
}

TEST_F(AppInitializerTest, FailedDownloadsShowTheirMessageAndLeaveTheSchemeUnmarked) {
  // One failure scenario: the label for the trace, the setup that causes it, and a regular
  // expression for the message shown to the user.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string messagePattern;  // a regular expression
  };
  const Case cases[] = {
      {"the hub cannot be reached",
       [] { UserDefaults(AppPaths::settingsFile()).setText(kHubEndpointKey, closedLoopbackEndpoint()); },
       "Network connection lost\\. Please check your network and try again\\."},
      {"the hub does not have the model", [this] { m_hub.failFile(catalogModel().id, "config.json", 404); },
       "Download failed \\(The model hub answered HTTP 404 for http://127\\.0\\.0\\.1:[0-9]+/"
       "mlx-community/Meta-Llama-3\\.1-8B-Instruct-4bit/resolve/main/config\\.json\\)\\. Please try again "
       "later\\."},
      {"the model fails to load", [this] { m_loader->failLoadsWith("bad weights"); },
       "Download failed \\(bad weights\\)\\. Please try again later\\."},
      {"the scheme names a model the catalog does not list",
       [] {
         ModelConfigurationScheme scheme = ModelConfigurationScheme::defaultScheme();
         scheme.llmModelId = "someone/unlisted-model";
         ModelManager().setCurrentScheme(scheme);
       },
       "Download failed \\(Model file not found\\)\\. Please try again later\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the cache so a model fetched in an earlier case cannot satisfy this one.
    fs::remove_all(AppPaths::cachesFolder());
    // Restores the real endpoint, which the unreachable-hub case overwrote.
    UserDefaults(AppPaths::settingsFile()).setText(kHubEndpointKey, m_hub.endpoint());
    // Stored before arrange, so the unlisted-model case can overwrite it.
    storeScheme(ModelConfigurationScheme::defaultScheme());
    c.arrange();
    AppInitializer& app = start();
    LogCapture log;

    EXPECT_FALSE(QCoro::waitFor(app.startDownload()));

    // At least a Failed report followed by Ended, which is why the failure is read at size() - 2.
    ASSERT_GE(m_reports.size(), 2u);
    EXPECT_EQ(phases().back(), Phase::Ended);
    const DownloadFlowReport& failure = m_reports[m_reports.size() - 2];
    ASSERT_EQ(failure.phase, Phase::Failed);
    EXPECT_THAT(AppInitializer::downloadErrorMessageFor(failure.error),
                ::testing::MatchesRegex(c.messagePattern));
    EXPECT_FALSE(m_manager->currentScheme()->isLLMDownloaded);
    EXPECT_THAT(log.messages(kLogger, spdlog::level::err), Contains(HasSubstr("Model download failed: ")));
    EXPECT_THAT(log.messages(kLogger), Not(Contains("All models downloaded successfully")));

    // The fault settings for the next case go here, before the next start().
    m_hub.failFile(catalogModel().id, "config.json", 0);
    m_loader->failLoadsWith({});
    // Destroyed here because start() replaces m_manager and m_detector before m_app, and the old
    // coordinator would otherwise still reference the destroyed manager.
    m_app.reset();
  }
}

TEST_F(AppInitializerTest, AModelAlreadyOnDiskCompletesTheFlowWithoutATransfer) {
  storeScheme(ModelConfigurationScheme::defaultScheme());
  writeModelFolder(modelFolder());
  AppInitializer& app = start();

  EXPECT_TRUE(QCoro::waitFor(app.startDownload()));

  // No prompt, fetch, transfer or load: the flow only confirms the folder and marks the scheme.
  EXPECT_THAT(phases(), ElementsAre(Phase::Started, Phase::Completed, Phase::Ended));
  EXPECT_TRUE(m_manager->currentScheme()->isLLMDownloaded);
  EXPECT_THAT(m_hub.requests(), IsEmpty());
  EXPECT_THAT(m_loader->modelIds(), IsEmpty());
}

TEST_F(AppInitializerTest, AnUnlistedModelIsPromptedWithoutAModelLine) {
  ModelConfigurationScheme scheme = ModelConfigurationScheme::defaultScheme();
  scheme.llmModelId = "someone/unlisted-model";
  storeScheme(scheme);
  AppInitializer& app = start();

  // Asked directly, without a flow, so no prompt is reported.
  const auto status = QCoro::waitFor(app.checkModelsStatus());
  EXPECT_TRUE(status.needLLM);
  EXPECT_EQ(status.promptModel.llmModel, std::nullopt);
  // With no catalog model to name, the prompt text is empty.
  EXPECT_EQ(status.promptModel.promptText(), "");
}

TEST(AppInitializerErrorTest, DownloadErrorsMapToTheirMessages) {
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(HubError::network("http://127.0.0.1:1/x", "Connection refused")),
       "Network connection lost. Please check your network and try again."},
      {std::make_exception_ptr(HubError::timedOut("http://127.0.0.1:1/x", 60s)),
       "Download timeout. Please try again later."},
      {std::make_exception_ptr(HubError::cancelled()), "Download cancelled. Please try again later."},
      {std::make_exception_ptr(HubError::httpStatus("http://127.0.0.1:1/x", 404)),
       "Download failed (The model hub answered HTTP 404 for http://127.0.0.1:1/x). Please try again later."},
      {std::make_exception_ptr(ModelManagerError(ModelManagerError::Kind::DownloadInProgress)),
       "Download failed (A model is already being downloaded). Please try again later."},
      {std::make_exception_ptr(std::runtime_error("disk full")),
       "Download failed (disk full). Please try again later."},
      {std::make_exception_ptr(42), "Download failed (Unknown Error). Please try again later."},
  };
  for (const auto& [error, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(AppInitializer::downloadErrorMessageFor(error), message);
  }
}

TEST(DownloadPromptModelTest, ThePromptNamesTheModelAndItsSize) {
  // A prompt model without an LLM model gives empty text.
  EXPECT_EQ(DownloadPromptModel{}.promptText(), "");
  LLMModel model = LLMModel::catalog().front();
  model.fileSizeBytes = 4'520'000'000;
  EXPECT_EQ(DownloadPromptModel{model}.promptText(), "LLM Model: Meta Llama 3 8B (4.52 GB)");

  // Decimal units, largest first: 5,500,000,000 bytes is 5.5 GB, and 999,950,000 bytes rounds up
  // to 1 GB rather than showing 1,000 MB. Zero is spelled out, and sizes past a thousand GB stay
  // in GB with digit grouping.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {5'500'000'000, "5.5 GB"},       {1'000'000'000, "1 GB"}, {999'000'000, "999 MB"},
      {999'950'000, "1 GB"},           {1'500'000, "1.5 MB"},   {0, "Zero MB"},
      {2'000'000'000'000, "2,000 GB"},
  };
  for (const auto& [bytes, text] : sizes) {
    model.fileSizeBytes = bytes;
    EXPECT_EQ(DownloadPromptModel{model}.promptText(),
              std::string("LLM Model: Meta Llama 3 8B (") + text + ")");
  }
}

}  // namespace
}  // namespace mindloom
