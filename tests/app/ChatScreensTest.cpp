// The chat and search screens in the running application, on a display (xvfb-run), with
// nothing faked but the model hub: two text files imported by the real pipeline with the tiny
// models of the loopback hub, a question asked on the chat screen and its answer streamed, a
// hit opened, a search on the search screen, and the stored chat reopened after a restart.
// Screenshots of each state go to <build>/screenshots/<palette>/.
#include <gmock/gmock.h>

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "app/HomeViewModel.h"
#include "app/MindloomApp.h"
#include "chat/ChatViewModel.h"
#include "chat/SearchViewModel.h"
#include "ingest/ImportTaskManager.h"
#include "model/ChatHistoryStore.h"
#include "model/ChatSession.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/desktop/Appearance.h"
#include "runtime/startup/AppInitializer.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/QuickItems.h"
#include "tests/fixtures/ScreenLayout.h"
#include "vectorstore/SemblantModelSource.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::AppTestEnvironment;
using testing::click;
using testing::findItems;
using testing::typeText;
using testing::waitForItem;

class ChatScreensTest : public ::testing::Test {
 protected:
  ChatScreensTest() : m_screenshots(testing::screenshotFolder(QStringLiteral(MINDLOOM_SCREENSHOT_FOLDER))) {
    useApplicationStyle();
    // A chat model that answers "cat" on every line, and a Model2Vec embedder, both installed.
    m_environment.installModel();
    testing::writeCyclingChatModel(AppTestEnvironment::modelFolder(), "cat\n");
    testing::writeModel2VecModel(m_embedder.path(), testing::tinyEmbeddingModel());
    m_environment.hub().addRepository(std::string(semblant::kDefaultModelIdentifier),
                                      testing::repositoryFiles(m_embedder.path()));
    std::ofstream(m_files / "cats.txt") << "the cat sat on the mat";
    std::ofstream(m_files / "dogs.txt") << "a dog chased the cat";
  }

  void screenshot(QQuickWindow* window, const char* name) {
    testing::shootScreens(window, m_screenshots, QString::fromUtf8(name));
  }
  // The view model of the screen the router shows.
  template <typename ViewModel>
  static ViewModel* screenViewModel(QQuickWindow* window, const QString& screen, const char* property) {
    QQuickItem* item = waitForItem(window, screen);
    return item ? item->property(property).value<ViewModel*>() : nullptr;
  }

  const QString m_screenshots;
  AppTestEnvironment m_environment;
  testing::TemporaryFolder m_embedder;
  testing::TemporaryFolder m_files;
};

TEST_F(ChatScreensTest, AsksAboutImportedFilesSearchesThemAndReopensTheChatAfterARestart) {
  QString answer;
  {
    MindloomApp app(m_environment.options());
    ASSERT_TRUE(app.start());
    QQuickWindow* window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_NO_FATAL_FAILURE(testing::resizeWindow(window, QSize(1200, 760)));

    // Two files imported into a knowledge base (the knowledge-base screen's file dialog is the
    // desktop's own, so the import is asked of the queue as that screen asks it).
    KnowledgeBaseManager& registry = app.services().knowledgeBases();
    QFuture<KnowledgeBaseMetadata> created = registry.createKnowledgeBase("Pets");
    ASSERT_TRUE(QTest::qWaitFor([&] { return created.isFinished(); }, 20'000));
    const KnowledgeBaseMetadata pets = created.result();
    ImportTaskManager& imports = app.services().importTasks();
    QSignalSpy runs(&imports, &ImportTaskManager::runningTaskIdChanged);
    imports.createTask(pets, {m_files / "cats.txt", m_files / "dogs.txt"});
    while (imports.runningTaskId()) ASSERT_TRUE(runs.wait(300'000));

    // A new chat: the greeting, the knowledge base unticked.
    auto* chat = screenViewModel<ChatViewModel>(window, u"chatScreen"_s, "chat");
    ASSERT_NE(chat, nullptr);
    QQuickItem* check = waitForItem(window, u"knowledgeBaseCheck"_s);
    ASSERT_NE(check, nullptr);
    ASSERT_NE(waitForItem(window, u"greeting"_s), nullptr);
    screenshot(window, "chat-new");

    // Tick it, ask, and wait for the streamed answer.
    click(window, check);
    ASSERT_EQ(chat->selectedKnowledgeBaseIds().size(), 1u);
    click(window, waitForItem(window, u"questionField"_s));
    typeText(window, u"Where did the cat sit?"_s);
    QSignalSpy chunks(chat, &ChatViewModel::scrollTriggerChanged);
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(chat->isGenerating());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat->isGenerating(); }, 300'000));
    EXPECT_FALSE(chat->hasErrorMessage()) << chat->errorMessage().toStdString();
    EXPECT_GT(chunks.count(), 1);
    answer = chat->messages()->index(1).data(ChatMessageListModel::ContentRole).toString();
    EXPECT_EQ(answer, QString(u"cat\n"_s).repeated(256));
    const QList<QQuickItem*> bubbles = findItems(window, u"messageBubble"_s);
    ASSERT_FALSE(bubbles.isEmpty());
    EXPECT_TRUE(waitForItem(window, u"answerText"_s)->property("text").toString().startsWith(u"cat\ncat"_s));
    // The list followed the answer to its end.
    QQuickItem* list = waitForItem(window, u"messageList"_s);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->property("atYEnd").toBool(); }));
    // It stays at its end as the window grows and shrinks, also when the window grows again
    // while the list still scrolls to the end the first change gave it: the end of the answer,
    // not the space below it, at the list's bottom edge.
    const auto standsAtEnd = [&] {
      const qreal end = list->property("originY").toReal() + list->property("contentHeight").toReal() +
                        list->property("bottomMargin").toReal() - list->height();
      return std::abs(list->property("contentY").toReal() - end) < 1;
    };
    auto* scrolling = window->findChild<QObject*>(u"scrollToEndAnimation"_s);
    ASSERT_NE(scrolling, nullptr);
    {
      // The animations' clock held, the scroll stands part-way while the window changes again.
      ASSERT_NE(testing::AnimationClock::current(), nullptr);
      testing::AnimationClock& clock = *testing::AnimationClock::current();
      const testing::AnimationClock::Hold held(clock);
      // Short of its end, as a row laid out again leaves it; a change of height starts the scroll.
      list->setProperty("contentY", list->property("contentY").toReal() - 200);
      window->resize(1440, 800);
      ASSERT_TRUE(QTest::qWaitFor([&] { return scrolling->property("running").toBool(); }));
      for (const QSize size : {QSize(1440, 900), QSize(900, 600), QSize(1200, 760)}) {
        ASSERT_NO_FATAL_FAILURE(testing::resizeWindow(window, size));
        clock.settle();
        EXPECT_TRUE(standsAtEnd()) << size.width() << "x" << size.height() << ": at "
                                   << list->property("contentY").toReal();
      }
    }
    screenshot(window, "chat-answer");

    // The hits of the question; the first one's sheet.
    QQuickItem* hit = waitForItem(window, u"hitCard"_s);
    ASSERT_NE(hit, nullptr);
    EXPECT_GE(chat->searchResults()->rowCount(), 2);
    click(window, hit);
    ASSERT_TRUE(chat->hasSelectedResult());
    QQuickItem* passage = waitForItem(window, u"detailContent"_s);
    ASSERT_NE(passage, nullptr);
    EXPECT_EQ(passage->property("text").toString(), chat->selectedResult()[u"content"_s].toString());
    screenshot(window, "chat-hit-detail");
    click(window, waitForItem(window, u"closeDetailButton"_s));
    ASSERT_TRUE(QTest::qWaitFor([&] { return findItems(window, u"detailContent"_s).isEmpty(); }));
    EXPECT_FALSE(chat->hasSelectedResult());

    // The search screen: nothing chosen, then the knowledge base chosen and "cat" searched.
    click(window, waitForItem(window, u"searchButton"_s));
    auto* search = screenViewModel<SearchViewModel>(window, u"searchScreen"_s, "search");
    ASSERT_NE(search, nullptr);
    ASSERT_NE(waitForItem(window, u"emptyView"_s), nullptr);
    screenshot(window, "search-empty");
    click(window, waitForItem(window, u"queryField"_s));
    typeText(window, u"cat"_s);
    ASSERT_NE(waitForItem(window, u"noResultsView"_s), nullptr);
    click(window, waitForItem(window, u"knowledgeBaseChip"_s));
    EXPECT_FALSE(waitForItem(window, u"selectAllButton"_s)->isEnabled());  // the only one is chosen
    click(window, waitForItem(window, u"runSearchButton"_s));
    ASSERT_NE(waitForItem(window, u"searchResultCard"_s), nullptr);
    EXPECT_FALSE(search->isSearching());
    EXPECT_GE(search->searchResults()->rowCount(), 2);
    EXPECT_EQ(waitForItem(window, u"resultCount"_s)->property("text").toString(),
              search->searchResults()->countText());
    screenshot(window, "search-results");
    click(window, findItems(window, u"searchResultCard"_s).constLast());
    ASSERT_NE(waitForItem(window, u"metadataGrid"_s), nullptr);
    screenshot(window, "search-hit-detail");
    click(window, waitForItem(window, u"closeDetailButton"_s));
    EXPECT_FALSE(search->hasSelectedResult());
  }

  // A restart: the stored chat from the sidebar, with its question, answer and ticked knowledge
  // base.
  MindloomApp app(m_environment.options());
  ASSERT_TRUE(app.start());
  QQuickWindow* window = app.mainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_NO_FATAL_FAILURE(testing::resizeWindow(window, QSize(1200, 760)));
  click(window, waitForItem(window, u"chatSessionRow"_s));
  ASSERT_EQ(app.home().detailScreen(), HomeViewModel::DetailScreen::StoredChat);
  auto* chat = screenViewModel<ChatViewModel>(window, u"chatScreen"_s, "chat");
  ASSERT_NE(chat, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return chat->messages()->rowCount() == 2; }, 20'000));
  EXPECT_EQ(chat->messages()->index(0).data(ChatMessageListModel::ContentRole).toString(),
            u"Where did the cat sit?"_s);
  EXPECT_EQ(chat->messages()->index(1).data(ChatMessageListModel::ContentRole).toString(), answer);
  EXPECT_EQ(chat->selectedKnowledgeBaseIds().size(), 1u);
  QQuickItem* list = waitForItem(window, u"messageList"_s);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return list->property("atYEnd").toBool(); }));
  EXPECT_TRUE(waitForItem(window, u"knowledgeBaseCheck"_s)->property("checked").toBool());
  screenshot(window, "chat-stored");
}

}  // namespace
}  // namespace mindloom
