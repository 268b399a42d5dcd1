// The application as a user meets it, on a display (xvfb-run): its windows, driven by
// synthesised mouse and key events, against the loopback hub; screenshots of each state go to
// <build>/screenshots/<palette>/ for a person to look at.
#include <gmock/gmock.h>

#include <QDir>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "app/HomeViewModel.h"
#include "app/MindloomApp.h"
#include "ingest/ImportTaskManager.h"
#include "model/ChatHistoryStore.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/desktop/Appearance.h"
#include "platform/files/AtomicFile.h"
#include "runtime/models/ModelManager.h"
#include "runtime/startup/AppInitializer.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/QuickItems.h"
#include "tests/fixtures/ScreenLayout.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::AppTestEnvironment;
using testing::catalogChatModel;
using testing::click;
using ::testing::Contains;
using testing::findItem;
using testing::findItems;
using testing::waitForItem;

// The screenshots of a run go to a folder named after its palette: the binary runs once as
// it is and once with MINDLOOM_TEST_PALETTE=dark (see tests/app/CMakeLists.txt).
class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() : m_screenshots(testing::screenshotFolder(QStringLiteral(MINDLOOM_SCREENSHOT_FOLDER))) {
    useApplicationStyle();
  }

  // The main window at each screenshot size; the settings window at its fixed one.
  void screenshot(QQuickWindow* window, const char* name) {
    testing::shootScreens(window, m_screenshots, QString::fromUtf8(name));
  }
  void settingsScreenshot(QQuickWindow* settings, const char* name) {
    const QSize fixed[] = {QSize(800, 600)};
    testing::shootScreens(settings, m_screenshots, QString::fromUtf8(name), fixed);
  }

  const QString m_screenshots;
  AppTestEnvironment m_environment;
};

TEST_F(ApplicationTest, FirstLaunchDownloadsTheModelThenCreatesAKnowledgeBaseAndShowsTheSettings) {
  // The hub holds the weights half-way, for the overlay to show a running download.
  const std::string weights = m_environment.hub().file(catalogChatModel().id, "model.safetensors");
  m_environment.hub().stallNextTransfer(catalogChatModel().id, "model.safetensors", weights.size() / 2);
  {
    // A chat stored by an earlier launch, for the sidebar's history.
    ChatHistoryStore earlier(platform::files::AppPaths::documentsFolder() / ChatHistoryStore::kFileName);
    earlier.insert(
        std::make_unique<ChatSession>(Uuid::random(), "Questions about Qt Quick", std::vector<Uuid>{}));
  }
  MindloomApp app(m_environment.options());
  ASSERT_TRUE(app.start());
  QQuickWindow* window = app.mainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(window->size(), QSize(900, 600));
  ASSERT_NE(waitForItem(window, u"chatSessionRow"_s), nullptr);

  // The prompt of a first launch.
  QQuickItem* download = waitForItem(window, u"acceptDownloadButton"_s);
  ASSERT_NE(download, nullptr);
  // Its texts and buttons keep a margin from its edges.
  auto* prompt = window->findChild<QObject*>(u"downloadPrompt"_s);
  ASSERT_NE(prompt, nullptr);
  auto* promptBackground = prompt->property("background").value<QQuickItem*>();
  ASSERT_NE(promptBackground, nullptr);
  EXPECT_THAT(testing::textsNearEdges(promptBackground->parentItem(), 16), ::testing::IsEmpty());
  screenshot(window, "download-prompt");
  click(window, download);
  // The overlay follows the transfer, which the hub holds part-way.
  QQuickItem* status = waitForItem(window, u"downloadStatusLine"_s);
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->property("text").toString().endsWith(u"%)"_s); }, 20'000));
  ASSERT_TRUE(m_environment.hub().waitUntilStalled());
  EXPECT_THAT(status->property("text").toString().toStdString(),
              ::testing::StartsWith("Downloading LLM Model: Meta Llama 3 8B ("));
  screenshot(window, "download-overlay");

  m_environment.hub().releaseStall();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app.home().isDownloadingModels(); }, 30'000));
  EXPECT_EQ(status->property("text").toString(), "Download Complete");
  EXPECT_FALSE(app.home().showDownloadError());
  ASSERT_TRUE(QTest::qWaitFor([&] { return findItem(window->contentItem(), u"downloadCard"_s) == nullptr; }));
  screenshot(window, "main-window");

  // A knowledge base through the sidebar: the gate passes, the sheet opens, a name is typed.
  click(window, waitForItem(window, u"createKnowledgeBaseButton"_s));
  ASSERT_NE(waitForItem(window, u"knowledgeBaseNameField"_s), nullptr);
  for (const char key : std::string_view("Research Notes")) QTest::keyClick(window, key);
  screenshot(window, "create-knowledge-base");
  click(window, waitForItem(window, u"createButton"_s));
  QQuickItem* row = waitForItem(window, u"knowledgeBaseRow"_s);
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(app.services().knowledgeBases().knowledgeBases().size(), 1u);
  EXPECT_EQ(app.services().knowledgeBases().knowledgeBases().front().name, "Research Notes");
  click(window, row);
  EXPECT_EQ(app.home().detailScreen(), HomeViewModel::DetailScreen::KnowledgeBase);
  QQuickItem* screen = waitForItem(window, u"detailScreen"_s);
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return screen->property("item").value<QObject*>() &&
           screen->property("item").value<QObject*>()->property("title") == "Research Notes";
  }));
  screenshot(window, "knowledge-base");

  // Both settings pages, opened from the sidebar's link. The main window stands in the screen's
  // lower right corner, half off it: the settings window opens over it, whole on the screen.
  const QRect available = window->screen()->availableGeometry();
  window->setFramePosition(available.bottomRight() - QPoint(window->width() / 2, window->height() / 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !available.contains(window->frameGeometry()); }));
  click(window, waitForItem(window, u"settingsLink"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.settingsWindow() && app.settingsWindow()->isExposed(); }));
  QQuickWindow* settings = app.settingsWindow();
  EXPECT_EQ(settings->size(), QSize(800, 600));
  EXPECT_TRUE(available.contains(settings->frameGeometry()));
  EXPECT_TRUE(settings->frameGeometry().contains(available.intersected(window->frameGeometry())))
      << "the part of the main window on the screen is under the settings window";
  settingsScreenshot(settings, "settings-general");
  click(settings, waitForItem(settings, u"localLLMTab"_s));
  ASSERT_NE(waitForItem(settings, u"deviceCard"_s), nullptr);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return findItem(settings->contentItem(), u"storageUsed"_s) != nullptr; }));
  EXPECT_NE(findItem(settings->contentItem(), u"storageUsed"_s)->property("text").toString(), "Zero KB");
  settingsScreenshot(settings, "settings-local-llm");
  // Its download card, scrolled into view.
  QQuickItem* scroll = waitForItem(settings, u"localLLMScroll"_s);
  ASSERT_NE(scroll, nullptr);
  auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flickable, nullptr);
  flickable->setProperty("contentY", flickable->property("contentHeight").toReal() - flickable->height());
  settingsScreenshot(settings, "settings-local-llm-downloads");
  // Each model's status ends where the others end, whatever it said before.
  const QList<QQuickItem*> statuses = findItems(settings, u"modelStatusText"_s);
  ASSERT_EQ(statuses.size(), 3);
  for (QQuickItem* status : statuses)
    EXPECT_NEAR(status->mapRectToScene(testing::paintedTextRect(status)).right(),
                statuses.front()->mapRectToScene(testing::paintedTextRect(statuses.front())).right(), 1)
        << status->property("text").toString().toStdString();
}

// The device card of a virtual machine that reports no chassis, thermal zone or frequency
// policy: it says so instead of guessing a heat rating.
TEST_F(ApplicationTest, TheDeviceCardOfAVirtualMachineSaysWhatItDoesNotReport) {
  m_environment.systemRoot()
      .remove("proc/device-tree")
      .remove("sys/devices/system/memory")
      .dmi("Standard PC (Q35 + ICH9, 2009)", "")
      .write("sys/class/dmi/id/chassis_type", "1\n")
      .cpuinfo(
          "processor\t: 0\nmodel name\t: AMD EPYC 7763 64-Core Processor\nflags\t\t: sse2 fma f16c avx2\n")
      .onlineCpus("0-7")
      .memTotalKiB(16ull << 20);
  MindloomApp app(m_environment.options());
  ASSERT_TRUE(app.start());
  QQuickWindow* window = app.mainWindow();
  click(window, waitForItem(window, u"declineDownloadButton"_s));
  click(window, waitForItem(window, u"settingsLink"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.settingsWindow() && app.settingsWindow()->isExposed(); }));
  QQuickWindow* settings = app.settingsWindow();
  click(settings, waitForItem(settings, u"localLLMTab"_s));
  QQuickItem* card = waitForItem(settings, u"deviceCard"_s);
  ASSERT_NE(card, nullptr);
  const auto shows = [card](const QString& text) {
    return findItem(card, [&text](QQuickItem* item) {
             return item->isVisible() && item->property("text").toString() == text;
           }) != nullptr;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return shows(u"Not reported"_s); }, 20'000));
  EXPECT_TRUE(shows(u"AMD EPYC 7763 64-Core Processor"_s));
  EXPECT_TRUE(shows(u"Good"_s));
  EXPECT_FALSE(shows(u"Moderate heating, recommend intermittent use"_s));
  settingsScreenshot(settings, "settings-local-llm-virtual-machine");
}

// "Cancel" leaves the window usable; the create button asks again, and a second "Cancel"
// opens no sheet.
TEST_F(ApplicationTest, DecliningThePromptLeavesTheWindowUsableAndTheGateAsksAgain) {
  MindloomApp app(m_environment.options());
  ASSERT_TRUE(app.start());
  QQuickWindow* window = app.mainWindow();
  click(window, waitForItem(window, u"declineDownloadButton"_s));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return findItem(window->contentItem(), u"declineDownloadButton"_s) == nullptr; }));
  EXPECT_FALSE(app.home().showDownloadPrompt());
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.services().appInitializer().hasInitialized(); }, 20'000));

  click(window, waitForItem(window, u"createKnowledgeBaseButton"_s));
  QQuickItem* decline = waitForItem(window, u"declineDownloadButton"_s);
  ASSERT_NE(decline, nullptr);  // the same prompt, shown again
  click(window, decline);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app.home().sidebar()->isCheckingModel(); }, 20'000));
  EXPECT_FALSE(app.home().sidebar()->showCreateKBSheet());
  EXPECT_EQ(findItem(window->contentItem(), u"knowledgeBaseNameField"_s), nullptr);
  EXPECT_TRUE(m_environment.hub().requests().empty());
}

// A knowledge-base list and an import queue (one of whose tasks runs past its files) that the
// last launch left unreadable are moved aside; the window says what and where at once, and
// goes on saying it until the user closes the alert.
TEST_F(ApplicationTest, FilesThatCouldNotBeReadAreSetAsideAndTheWindowSaysWhereUntilClosed) {
  m_environment.installModel();
  const std::filesystem::path documents = platform::files::AppPaths::documentsFolder();
  std::filesystem::create_directories(documents);
  platform::files::writeFileAtomically(documents / KnowledgeBaseManager::kMetadataFileName, R"([{"id":)");
  platform::files::writeFileAtomically(
      documents / ImportTaskManager::kTasksFileName,
      R"([{"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","kbId":"3F2504E0-4F89-11D3-9A0C-0305E82C3302",)"
      R"("status":"paused","fileBookmarkDatas":["TUxCTQ=="],"currentIndex":2,"completedFileNames":[],)"
      R"("totalCount":1,"progress":0.5,"createdAt":1,"updatedAt":1}])");
  const auto asideOf = [&](const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator(documents))
      if (entry.path().filename().string().starts_with(name + ".unreadable-")) return entry.path().string();
    return std::string("(not moved aside)");
  };

  MindloomApp app(m_environment.options());
  ASSERT_TRUE(app.start());
  QQuickWindow* window = app.mainWindow();
  QQuickItem* text = waitForItem(window, u"sidebarErrorText"_s);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString().toStdString(),
            "The list of knowledge bases could not be read and was set aside in " +
                asideOf(KnowledgeBaseManager::kMetadataFileName) +
                ".\n\n1 import task could not be read and was set aside in " +
                asideOf(ImportTaskManager::kTasksFileName) + ".");
  // Nothing the launch goes on to do closes it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.services().appInitializer().hasInitialized(); }, 20'000));
  QObject* alert = window->findChild<QObject*>(u"sidebarError"_s);
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->property("visible").toBool());
  screenshot(window, "unreadable-files-notice");

  click(window, waitForItem(window, u"dismissSidebarErrorButton"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !alert->property("visible").toBool(); }));
  EXPECT_FALSE(app.home().sidebar()->hasErrorMessage());
}

// Closing the window while a download runs quits: the transfer stops, its partial file stays
// for the next launch to resume, and the services go only after the download flow has ended.
TEST_F(ApplicationTest, ClosingTheWindowDuringADownloadQuitsAndKeepsThePartialFile) {
  m_environment.hub().stallNextTransfer(catalogChatModel().id, "model.safetensors", 4'000);
  testing::LogCapture log;
  {
    MindloomApp app(m_environment.options());
    ASSERT_TRUE(app.start());
    QQuickWindow* window = app.mainWindow();
    click(window, waitForItem(window, u"acceptDownloadButton"_s));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.home().downloadProgress() > 0; }, 20'000));
    ASSERT_TRUE(m_environment.hub().waitUntilStalled());
    // The hub has sent the bytes before its stall; the window closes once they are on disk.
    ASSERT_TRUE(QTest::qWaitFor([] {
      std::error_code error;
      return std::filesystem::file_size(AppTestEnvironment::modelFolder() / ".model.safetensors.incomplete",
                                        error) == 4'000u;
    }));

    QTimer::singleShot(0, window, [window] { window->close(); });
    EXPECT_EQ(QGuiApplication::exec(), 0);
    // The quit ran the shutdown: nothing transfers any more.
    EXPECT_FALSE(app.services().modelManager().isDownloading());
    EXPECT_FALSE(app.home().isDownloadingModels());
  }
  m_environment.hub().releaseStall();
  const auto partial = AppTestEnvironment::modelFolder() / ".model.safetensors.incomplete";
  ASSERT_TRUE(std::filesystem::exists(partial));
  EXPECT_EQ(std::filesystem::file_size(partial), 4'000u);
  EXPECT_THAT(log.messages("ziz.mindloom.app/initializer"), Contains("User cancelled download"));
}

}  // namespace
}  // namespace mindloom
