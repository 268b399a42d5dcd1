/*
 * Tests HomeViewModel over real AppServices built from a test environment whose loopback hub
 * serves the models. One group checks how each NavigationMode maps to a detail screen with its
 * key, session id, knowledge-base id and title. It also checks when a change of mode emits
 * detailKeyChanged and when it emits only detailChanged. Another group checks the download prompt
 * text. The last checks the download overlay and error alert, driven either by AppInitializer's
 * real start-up sequence or by emitting its downloadReported signal directly. Tests that need the
 * prompt run initialize() until the prompt shows, act on it, and then wait until the returned task
 * is ready.
 */
#include "app/HomeViewModel.h"

#include <gmock/gmock.h>

#include <QSignalSpy>
#include <QTest>

#include "model/ChatHistoryStore.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"
#include "runtime/models/ModelManager.h"
#include "runtime/startup/AppInitializer.h"
#include "runtime/startup/DownloadPromptModel.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/LogCapture.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using platform::desktop::toQUuid;
using platform::qtcore::toQString;
using testing::AppTestEnvironment;
using testing::catalogChatModel;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using Screen = HomeViewModel::DetailScreen;

// Every call draws a new random id, so two results never name the same knowledge base, even with
// equal names; a copy keeps the id, which the renamed case uses.
KnowledgeBaseMetadata knowledgeBase(const char* name) {
  return {Uuid::random(), name, currentTimestamp(), std::nullopt, 768};
}

// The root view over the real services of a first launch.
class HomeViewModelTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (environment, services, view model), so the options
  // exist before the services, and the services exist before the references handed to m_home.
  HomeViewModelTest()
      : m_services(m_environment.options()),
        m_home(m_services.knowledgeBases(), m_services.chatHistory(), m_services.appInitializer()) {}

  AppInitializer& coordinator() { return m_services.appInitializer(); }
  // Starts the start-up sequence and runs the event loop until it shows the prompt.
  QCoro::Task<> startUpToThePrompt() {
    QCoro::Task<> initialization = coordinator().initialize();
    // EXPECT rather than ASSERT, because ASSERT_* can only return from a void function and this
    // one returns the task.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_home.showDownloadPrompt(); }, 20'000));
    // The task is returned unawaited; callers keep it and later wait for isReady() so start-up
    // finishes within the test.
    return initialization;
  }

  AppTestEnvironment m_environment;
  AppServices m_services;
  HomeViewModel m_home;
};

// ---- Router

TEST_F(HomeViewModelTest, TheRouterPicksAScreenAndItsIdentityPerMode) {
  const Uuid chatId = Uuid::random();
  // The session goes into the real history so the stored-chat screen can find its title "Stored"
  // by id.
  ChatSession* stored = m_services.chatHistory().insert(
      std::make_unique<ChatSession>(Uuid::random(), "Stored", std::vector<Uuid>{}));
  const KnowledgeBaseMetadata papers = knowledgeBase("Papers");
  struct Case {
    const char* name;
    NavigationMode mode;
    Screen screen;
    // Together with the screen, the key is the screen's identity, e.g. "chat:" followed by the
    // chat id; the QUuid fields stay null where the mode has no session or knowledge base.
    QString key;
    QUuid sessionId;
    QUuid knowledgeBaseId;
    QString title;
  };
  // A stored chat's key is plain "chatSession" and carries its id in detailSessionId, while a new
  // chat and a knowledge base put their id into the key itself.
  const Case cases[] = {
      {"new chat",
       {NavigationMode::Chat{chatId}},
       Screen::NewChat,
       u"chat:"_s + toQString(chatId),
       {},
       {},
       u"New Chat"_s},
      {"stored chat",
       {NavigationMode::ChatSession{stored->id()}},
       Screen::StoredChat,
       u"chatSession"_s,
       toQUuid(stored->id()),
       {},
       u"Stored"_s},
      {"search", {NavigationMode::Search{}}, Screen::Search, u"search"_s, {}, {}, u"Search"_s},
      {"knowledge base",
       {NavigationMode::KnowledgeBase{papers}},
       Screen::KnowledgeBase,
       u"knowledgeBase:"_s + toQString(papers.id),
       {},
       toQUuid(papers.id),
       u"Papers"_s},
  };
  // All cases run on one view model in turn, so each also covers leaving the previous case's mode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_home.setNavigationMode(c.mode);
    EXPECT_EQ(m_home.detailScreen(), c.screen);
    EXPECT_EQ(m_home.detailKey(), c.key);
    EXPECT_EQ(m_home.detailSessionId(), c.sessionId);
    EXPECT_EQ(m_home.detailKnowledgeBaseId(), c.knowledgeBaseId);
    EXPECT_EQ(m_home.detailTitle(), c.title);
  }
}

// detailKeyChanged fires only when the key changes; detailChanged fires on every change, so a
// screen that stays still gets its new arguments.
TEST_F(HomeViewModelTest, AFreshScreenComesOnlyWithANewIdentity) {
  const KnowledgeBaseMetadata papers = knowledgeBase("Papers");
  KnowledgeBaseMetadata renamedPapers = papers;
  renamedPapers.name = "Papers (old)";
  const Uuid firstChat = Uuid::random();
  const Uuid secondChat = Uuid::random();
  struct Case {
    const char* name;
    NavigationMode from;
    NavigationMode to;
    bool freshScreen;
  };
  // Two new chats differ because the key holds the chat id, so the expected change means each
  // newChat() carries its own id; two stored chats share "chatSession" and keep the screen.
  const Case cases[] = {
      {"a new chat after a new chat", NavigationMode::newChat(), NavigationMode::newChat(), true},
      {"one stored chat after another",
       {NavigationMode::ChatSession{firstChat}},
       {NavigationMode::ChatSession{secondChat}},
       false},
      {"the same knowledge base, renamed",
       {NavigationMode::KnowledgeBase{papers}},
       {NavigationMode::KnowledgeBase{renamedPapers}},
       false},
      {"another knowledge base",
       {NavigationMode::KnowledgeBase{papers}},
       {NavigationMode::KnowledgeBase{knowledgeBase("Notes")}},
       true},
      {"search after a stored chat",
       {NavigationMode::ChatSession{firstChat}},
       {NavigationMode::Search{}},
       true},
      {"a stored chat after a new chat of the same id",
       {NavigationMode::Chat{firstChat}},
       {NavigationMode::ChatSession{firstChat}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_home.setNavigationMode(c.from);
    // The spies are made after the "from" mode is set, so they count only the change to "to".
    QSignalSpy keyChanged(&m_home, &HomeViewModel::detailKeyChanged);
    QSignalSpy detailChanged(&m_home, &HomeViewModel::detailChanged);
    m_home.setNavigationMode(c.to);
    EXPECT_EQ(keyChanged.count(), c.freshScreen ? 1 : 0);
    EXPECT_EQ(detailChanged.count(), 1);  // the screen that stays gets its new arguments
  }
}

// ---- Download prompt

TEST(HomeViewModelPromptTest, TheMessageListsTheModelAndTotalsTheSameBytes) {
  LLMModel model = catalogChatModel();
  // The memory need is set apart from the file size, so the expected total shows it comes from
  // fileSizeBytes: 5,500,000,000 bytes prints as 5.5 GB on both the model line and the total.
  model.requiredMemoryGB = 5;
  model.fileSizeBytes = 5'500'000'000;
  // The total once came from the memory need (5 GiB, "5.37 GB") beside a model line of 5.5 GB.
  EXPECT_EQ(HomeViewModel::downloadPromptMessage(DownloadPromptModel{model}),
            u"Your device needs to download the following AI models to use the app:\n\n"
            "LLM Model: Meta Llama 3 8B (5.5 GB)\n\n"
            "Total size: 5.5 GB\n"
            "Download time depends on your network speed.\n\nDo you want to continue?"_s);
  // 750,000,000 bytes shows as "750 MB" on the model line but as "0.75 GB" in the total, which is
  // always in GB.
  model.fileSizeBytes = 750'000'000;
  EXPECT_THAT(HomeViewModel::downloadPromptMessage(DownloadPromptModel{model}).toStdString(),
              ::testing::HasSubstr("LLM Model: Meta Llama 3 8B (750 MB)\n\nTotal size: 0.75 GB\n"));
  // With no model the model line is empty, leaving the two paragraph breaks back to back, and the
  // total reads "Zero GB".
  EXPECT_EQ(HomeViewModel::downloadPromptMessage(DownloadPromptModel{}),
            u"Your device needs to download the following AI models to use the app:\n\n"
            "\n\nTotal size: Zero GB\n"
            "Download time depends on your network speed.\n\nDo you want to continue?"_s);
  // A machine that cannot run the model is not offered it as if it could.
  model.fileSizeBytes = 5'500'000'000;
  // A device that cannot run the model gets a memory paragraph before the closing question; the
  // sizes stay as before.
  EXPECT_EQ(HomeViewModel::downloadPromptMessage(
                DownloadPromptModel{.llmModel = model, .deviceCanRunModel = false}),
            u"Your device needs to download the following AI models to use the app:\n\n"
            "LLM Model: Meta Llama 3 8B (5.5 GB)\n\n"
            "Total size: 5.5 GB\n"
            "Download time depends on your network speed.\n\n"
            "This computer has less than the 4 GB of memory that a local model needs, so the model may not "
            "run here.\n\nDo you want to continue?"_s);
}

TEST_F(HomeViewModelTest, DownloadRaisesTheDownloadFlagBeforeThePromptFlagFallsThenFetches) {
  QCoro::Task<> initialization = startUpToThePrompt();
  EXPECT_THAT(
      m_home.downloadPromptMessage().toStdString(),
      ::testing::StartsWith("Your device needs to download the following AI models to use the app:\n\n"
                            "LLM Model: Meta Llama 3 8B (5.5 GB)"));
  std::vector<std::string> order;
  std::vector<QString> statuses;
  // Each handler records its state at the moment of the signal, so the vector shows the order of
  // emission.
  QObject::connect(&m_home, &HomeViewModel::downloadOverlayChanged, [&] {
    order.push_back(m_home.isDownloadingModels() ? "downloading" : "downloaded");
    // Only a status that differs from the last one is kept, so repeated overlay emissions with the
    // same line count once.
    if (statuses.empty() || statuses.back() != m_home.downloadStatus())
      statuses.push_back(m_home.downloadStatus());
  });
  QObject::connect(&m_home, &HomeViewModel::downloadPromptChanged,
                   [&] { order.push_back(m_home.showDownloadPrompt() ? "prompt shown" : "prompt closed"); });

  // The checks that follow run with no event loop turn, so both signals must be emitted within
  // acceptDownload() itself.
  m_home.acceptDownload();
  ASSERT_GE(order.size(), 2u);
  // With the overlay raised before the prompt falls, the window has both up for an instant and
  // never neither.
  EXPECT_EQ(order[0], "downloading");
  EXPECT_EQ(order[1], "prompt closed");
  EXPECT_TRUE(m_home.isDownloadingModels());  // the overlay shows

  ASSERT_TRUE(QTest::qWaitFor([&] { return !m_home.isDownloadingModels(); }, 20'000));
  EXPECT_EQ(m_home.downloadStatus(), "Download Complete");
  EXPECT_EQ(m_home.downloadProgress(), 1.0);
  EXPECT_FALSE(m_home.showDownloadError());
  // At least four distinct lines are expected: preparing, fetching, some progress, loading and
  // complete.
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses.front(), "Preparing download...");
  EXPECT_THAT(statuses, Contains(u"Downloading LLM Model: Meta Llama 3 8B"_s));
  // Progress shows as the model manager announces it, so the last fraction is never skipped.
  EXPECT_THAT(statuses, Contains(u"Downloading LLM Model: Meta Llama 3 8B (100.0%)"_s));
  EXPECT_EQ(statuses.at(statuses.size() - 2), "Loading LLM Model: Meta Llama 3 8B");
  EXPECT_EQ(statuses.back(), "Download Complete");
  // The files the hub served must form a valid model directory in the environment's model folder.
  EXPECT_TRUE(m_services.modelManager().validateModelDirectory(AppTestEnvironment::modelFolder()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return initialization.isReady(); }, 20'000));
  EXPECT_TRUE(coordinator().hasInitialized());
}

TEST_F(HomeViewModelTest, CancelRecordsTheRefusalClosesThePromptAndFetchesNothing) {
  // The capture starts before start-up so the initializer's refusal message is caught.
  testing::LogCapture log;
  QCoro::Task<> initialization = startUpToThePrompt();
  QSignalSpy downloading(&m_home, &HomeViewModel::downloadOverlayChanged);

  m_home.declineDownload();

  EXPECT_FALSE(m_home.showDownloadPrompt());
  ASSERT_TRUE(QTest::qWaitFor([&] { return initialization.isReady(); }, 20'000));
  // The spy was made after the prompt appeared, so zero means the decline never raised the
  // overlay.
  EXPECT_EQ(downloading.count(), 0);  // no overlay
  // The hub received no request at all.
  EXPECT_THAT(m_environment.hub().requests(), IsEmpty());
  EXPECT_THAT(log.messages("ziz.mindloom.app/initializer"),
              Contains("Download is required to use the app. Please start download."));
  EXPECT_TRUE(coordinator().hasInitialized());  // start-up went on
}

// ---- Overlay and error alert

TEST_F(HomeViewModelTest, TheOverlayFollowsTheTransferAndItsCancelEndsInTheErrorAlert) {
  // The chat model's weights transfer is held part-way, so progress can be read and cancelled
  // mid-download.
  m_environment.hub().stallNextTransfer(catalogChatModel().id, "model.safetensors", 1'000);
  QCoro::Task<> initialization = startUpToThePrompt();
  m_home.acceptDownload();
  // Right after accepting, the status and progress are set synchronously, before any byte arrives.
  EXPECT_EQ(m_home.downloadStatus(), "Preparing download...");
  EXPECT_EQ(m_home.downloadProgress(), 0.0);

  // A trailing "%)" means a report with a non-zero fraction has reached the view model.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_home.downloadStatus().endsWith(u"%)"_s); }, 20'000));
  const double fraction = m_services.modelManager().downloadProgress().at(catalogChatModel().id);
  EXPECT_GT(fraction, 0.0);
  EXPECT_EQ(m_home.downloadProgress(), fraction);
  // The fraction is shown times 100 to one decimal, e.g. 0.4567 gives "45.7%".
  EXPECT_EQ(m_home.downloadStatus(),
            QString::asprintf("Downloading LLM Model: Meta Llama 3 8B (%.1f%%)", fraction * 100));

  // Cancelling ends in the failed state with the cancel alert, not a silent close.
  m_home.cancelDownload();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !m_home.isDownloadingModels(); }, 20'000));
  EXPECT_FALSE(m_home.isDownloadingModels());
  EXPECT_EQ(m_home.downloadStatus(), "Download Cancelled");
  EXPECT_EQ(m_home.downloadProgress(), 0.0);
  EXPECT_TRUE(m_home.showDownloadError());
  EXPECT_EQ(m_home.downloadErrorMessage(), "Download cancelled. Please try again later.");

  m_home.dismissDownloadError();
  EXPECT_FALSE(m_home.showDownloadError());
  // Releasing the stall lets the held transfer end, so the start-up task can finish before the
  // fixture goes.
  m_environment.hub().releaseStall();
  ASSERT_TRUE(QTest::qWaitFor([&] { return initialization.isReady(); }, 20'000));
}

// The overlay's line and the alert for each step the coordinator reports, one flow in order.
TEST_F(HomeViewModelTest, EachReportOfTheFlowShowsItsLineAndAFailureItsAlert) {
  using Phase = DownloadFlowReport::Phase;
  const std::string model = "Meta Llama 3 8B";
  const struct {
    DownloadFlowReport report;
    bool downloading;
    double progress;
    QString status;
    QString alert;  // empty: none
  } steps[] = {
      {{.phase = Phase::Started}, true, 0.0, u"Preparing download..."_s, {}},
      {{.phase = Phase::Fetching, .modelName = model},
       true,
       0.0,
       u"Downloading LLM Model: Meta Llama 3 8B"_s,
       {}},
      // No bytes yet: the line the transfer began with stays.
      {{.phase = Phase::Transferring, .modelName = model, .fraction = 0.0},
       true,
       0.0,
       u"Downloading LLM Model: Meta Llama 3 8B"_s,
       {}},
      {{.phase = Phase::Transferring, .modelName = model, .fraction = 0.4567},
       true,
       0.4567,
       u"Downloading LLM Model: Meta Llama 3 8B (45.7%)"_s,
       {}},
      {{.phase = Phase::Loading, .modelName = model},
       true,
       0.95,
       u"Loading LLM Model: Meta Llama 3 8B"_s,
       {}},
      {{.phase = Phase::Failed, .error = std::make_exception_ptr(std::runtime_error("disk full"))},
       true,
       0.0,
       u"Download Failed"_s,
       u"Download failed (disk full). Please try again later."_s},
      {{.phase = Phase::Ended},
       false,
       0.0,
       u"Download Failed"_s,
       u"Download failed (disk full). Please try again later."_s},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status.toStdString());
    // The view model's reaction to one report is read back at once; the table's order matters
    // because each step starts from the state the last one left.
    emit coordinator().downloadReported(step.report);
    EXPECT_EQ(m_home.isDownloadingModels(), step.downloading);
    EXPECT_EQ(m_home.downloadProgress(), step.progress);
    EXPECT_EQ(m_home.downloadStatus(), step.status);
    EXPECT_EQ(m_home.showDownloadError(), !step.alert.isEmpty());
    EXPECT_EQ(m_home.downloadErrorMessage(), step.alert);
  }
}

}  // namespace
}  // namespace mindloom
