/*
 * Drives a SidebarViewModel taken from a HomeViewModel, which is built over AppServices in a
 * throwaway AppTestEnvironment. Each sidebar action is checked in three places: the home view
 * model's navigation mode, the roles of the sidebar's two list models, and the stores underneath.
 * Actions that need the model pass a gate first, and that gate can raise the home view model's
 * download prompt. When a store cannot be read or saved, the failure is reported in the sidebar's
 * own messages, and the rows stay as they were. In fixture tests, item model testers in fatal mode
 * watch both lists for the whole test.
 */
#include "app/SidebarViewModel.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "app/HomeViewModel.h"
#include "model/ChatHistoryStore.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/desktop/QmlValues.h"
#include "platform/files/AppPaths.h"
#include "platform/files/AtomicFile.h"
#include "runtime/startup/AppInitializer.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/PermissionChecks.h"
#include "tests/fixtures/SqliteDiskFull.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using platform::desktop::toQUuid;
using testing::AppTestEnvironment;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The rows of a list model, one role each.
template <typename Value>
std::vector<Value> column(const QAbstractItemModel& model, int role) {
  // Reads column 0 of every row, so an empty model gives an empty vector; a role with no data or
  // an unconvertible value gives a default-constructed Value.
  std::vector<Value> values;
  for (int row = 0; row < model.rowCount(); ++row)
    values.push_back(model.index(row, 0).data(role).value<Value>());
  return values;
}

// Members are built in declaration order: environment, services, home, then the sidebar reference
// and the testers. Each needs the one before it, so reordering the declarations breaks
// construction.
class SidebarViewModelTest : public ::testing::Test {
 protected:
  // The testers attach before any test step runs, so every row insert, remove and data change from
  // then on is checked for model consistency.
  SidebarViewModelTest()
      : m_services(m_environment.options()),
        m_home(m_services.knowledgeBases(), m_services.chatHistory(), m_services.appInitializer()),
        m_sidebar(*m_home.sidebar()),
        m_knowledgeBaseRowsTester(m_sidebar.knowledgeBases(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal),
        m_chatRowsTester(m_sidebar.chatSessions(), QAbstractItemModelTester::FailureReportingMode::Fatal) {}

  // Creation finishes asynchronously, so this waits with qWaitFor's default timeout until the
  // store holds more records than before. It then takes the last record as the new one.
  KnowledgeBaseMetadata createKnowledgeBase(const QString& name) {
    const std::size_t before = m_services.knowledgeBases().knowledgeBases().size();
    m_sidebar.setNewKBName(name);
    m_sidebar.createKnowledgeBase();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return m_services.knowledgeBases().knowledgeBases().size() > before; }));
    return m_services.knowledgeBases().knowledgeBases().back();
  }
  // Inserts straight into the history store, bypassing the sidebar. The store owns the returned
  // session and keeps it alive.
  ChatSession* storeChat(const char* title) {
    return m_services.chatHistory().insert(
        std::make_unique<ChatSession>(Uuid::random(), title, std::vector<Uuid>{}));
  }
  // Names in row order, as the sidebar's knowledge base list presents them.
  std::vector<QString> knowledgeBaseNames() const {
    return column<QString>(*m_sidebar.knowledgeBases(), KnowledgeBaseListModel::NameRole);
  }
  std::vector<bool> knowledgeBaseSelection() const {
    return column<bool>(*m_sidebar.knowledgeBases(), KnowledgeBaseListModel::IsSelectedRole);
  }
  std::vector<bool> chatSelection() const {
    return column<bool>(*m_sidebar.chatSessions(), ChatSessionListModel::IsSelectedRole);
  }

  AppTestEnvironment m_environment;
  AppServices m_services;
  HomeViewModel m_home;
  // Refers to the object m_home hands out, so it is valid only while m_home lives.
  SidebarViewModel& m_sidebar;
  QAbstractItemModelTester m_knowledgeBaseRowsTester;
  QAbstractItemModelTester m_chatRowsTester;
};

// ---- Model-ready gate

TEST(SidebarGateTest, TheGateRunsItsActionOnlyWhenTheModelIsReady) {
  // The three ways the model check can end. Only AlreadyOnDisk needs no prompt.
  enum class Answer { AlreadyOnDisk, DownloadAccepted, Declined };
  struct Case {
    const char* name;
    Answer answer;
    bool sheetOpens;
  };
  const Case cases[] = {
      {"model on disk", Answer::AlreadyOnDisk, true},
      {"prompt accepted", Answer::DownloadAccepted, true},
      {"prompt declined", Answer::Declined, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment per case, so a model installed for one case is never seen by the next.
    AppTestEnvironment environment;
    if (c.answer == Answer::AlreadyOnDisk) environment.installModel();
    AppServices services(environment.options());
    HomeViewModel home(services.knowledgeBases(), services.chatHistory(), services.appInitializer());
    SidebarViewModel& sidebar = *home.sidebar();
    // Kept to prove that the gate never changes the screen, whether it opens the sheet or not.
    const NavigationMode shown = home.navigationMode();

    sidebar.requestCreateKnowledgeBase();
    // With the model on disk, the check may already be over when the request returns, so only that
    // case may report not checking here.
    EXPECT_TRUE(sidebar.isCheckingModel() || c.answer == Answer::AlreadyOnDisk);
    if (c.answer != Answer::AlreadyOnDisk) {
      // The prompt appears asynchronously; the long timeout allows for a slow model check.
      ASSERT_TRUE(QTest::qWaitFor([&] { return home.showDownloadPrompt(); }, 20'000));
      EXPECT_TRUE(sidebar.isCheckingModel());
      // While the check runs, the sheet stays closed even when the prompt is up.
      EXPECT_FALSE(sidebar.showCreateKBSheet());
      sidebar.requestCreateKnowledgeBase();  // ignored while the check runs
      if (c.answer == Answer::DownloadAccepted)
        home.acceptDownload();
      else
        home.declineDownload();
    }
    // Accepting or declining ends the check; with the model on disk it ends by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sidebar.isCheckingModel(); }, 20'000));
    // The sheet opens for the model on disk and for an accepted download, and stays closed for a
    // declined one.
    EXPECT_EQ(sidebar.showCreateKBSheet(), c.sheetOpens);
    EXPECT_FALSE(home.showDownloadPrompt());
    EXPECT_EQ(home.navigationMode(), shown);
  }
}

// With the model installed, both actions pass the gate without a prompt and change the navigation
// mode.
TEST_F(SidebarViewModelTest, SearchAndNewChatPassTheGateToChangeTheScreen) {
  m_environment.installModel();
  m_sidebar.openSearch();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !m_sidebar.isCheckingModel(); }));
  EXPECT_EQ(m_home.navigationMode(), NavigationMode{NavigationMode::Search{}});

  m_sidebar.startNewChat();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !m_sidebar.isCheckingModel(); }));
  const NavigationMode first = m_home.navigationMode();
  // A new chat is a Chat mode value, compared as a whole below to tell two new chats apart.
  ASSERT_TRUE(std::holds_alternative<NavigationMode::Chat>(first.value));
  m_sidebar.startNewChat();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !m_sidebar.isCheckingModel(); }));
  ASSERT_TRUE(std::holds_alternative<NavigationMode::Chat>(m_home.navigationMode().value));
  EXPECT_NE(m_home.navigationMode(), first);  // a second new chat is a fresh one
}

// ---- Create sheet

TEST_F(SidebarViewModelTest, CreateTakesTheNameAsTypedAndClosesTheSheetAtOnce) {
  m_sidebar.setShowCreateKBSheet(true);
  // An empty name disables creation, and createKnowledgeBase then leaves the sheet open.
  EXPECT_FALSE(m_sidebar.canCreateKnowledgeBase());
  m_sidebar.createKnowledgeBase();  // disabled for an empty name
  EXPECT_TRUE(m_sidebar.showCreateKBSheet());

  // Whitespace alone counts as a name: nothing is trimmed, so the record is stored as "  ".
  m_sidebar.setNewKBName(u"  "_s);
  EXPECT_TRUE(m_sidebar.canCreateKnowledgeBase());
  m_sidebar.createKnowledgeBase();
  EXPECT_FALSE(m_sidebar.showCreateKBSheet());  // before the record exists
  EXPECT_EQ(m_sidebar.newKBName(), u"  "_s);    // kept for the next opening
  // The record appears asynchronously, after the sheet has already closed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_sidebar.knowledgeBases()->rowCount() == 1; }));
  EXPECT_THAT(knowledgeBaseNames(), ElementsAre(u"  "_s));
  EXPECT_EQ(m_services.knowledgeBases().knowledgeBases().front().name, "  ");

  m_sidebar.setShowCreateKBSheet(true);
  // Cancelling clears the typed name, where creating keeps it.
  m_sidebar.cancelCreateKnowledgeBase();
  EXPECT_FALSE(m_sidebar.showCreateKBSheet());
  EXPECT_EQ(m_sidebar.newKBName(), QString());
}

// ---- Rows, selection and deletion

TEST_F(SidebarViewModelTest, ARowIsSelectedOnlyWhileTheModeCarriesItsRecord) {
  // Two knowledge bases and one chat, so a selection can be checked against rows that must stay
  // unselected.
  const KnowledgeBaseMetadata papers = createKnowledgeBase(u"Papers"_s);
  const KnowledgeBaseMetadata notes = createKnowledgeBase(u"Notes"_s);
  ChatSession* chat = storeChat("About Qt");
  EXPECT_THAT(knowledgeBaseSelection(), ElementsAre(false, false));

  // Selecting by id sets a mode that carries the whole metadata record, and the matching row
  // reports IsSelectedRole true.
  m_sidebar.selectKnowledgeBase(toQUuid(notes.id));
  EXPECT_EQ(m_home.navigationMode(), NavigationMode{NavigationMode::KnowledgeBase{notes}});
  EXPECT_THAT(knowledgeBaseSelection(), ElementsAre(false, true));
  EXPECT_THAT(chatSelection(), ElementsAre(false));

  // A record that differs in any field no longer marks its row.
  KnowledgeBaseMetadata renamed = notes;
  renamed.name = "Notes, renamed elsewhere";
  // The mode is set directly with the changed copy; the stored record keeps its old name, so no
  // row matches.
  m_home.setNavigationMode({NavigationMode::KnowledgeBase{renamed}});
  EXPECT_THAT(knowledgeBaseSelection(), ElementsAre(false, false));

  // Chat mode selects the chat's row and leaves every knowledge base row unselected.
  m_sidebar.selectChatSession(toQUuid(chat->id()));
  EXPECT_EQ(m_home.navigationMode(), NavigationMode{NavigationMode::ChatSession{chat->id()}});
  EXPECT_THAT(chatSelection(), ElementsAre(true));
  EXPECT_THAT(knowledgeBaseSelection(), ElementsAre(false, false));
  (void)papers;
}

// Stored records only. A deletion changes the screen only when it removes what the mode shows or
// what home has selected.
TEST_F(SidebarViewModelTest, DeletingWhatTheDetailAreaShowsSwitchesToANewChat) {
  const KnowledgeBaseMetadata papers = createKnowledgeBase(u"Papers"_s);
  const KnowledgeBaseMetadata notes = createKnowledgeBase(u"Notes"_s);
  ChatSession* shownChat = storeChat("Shown");
  ChatSession* otherChat = storeChat("Other");
  const Uuid shownChatId = shownChat->id();

  // Another knowledge base: the screen stays.
  m_sidebar.selectKnowledgeBase(toQUuid(papers.id));
  // Deleting Notes while Papers is shown leaves the mode as it was and removes only the Notes row.
  m_sidebar.deleteKnowledgeBase(toQUuid(notes.id));
  EXPECT_EQ(m_home.navigationMode(), NavigationMode{NavigationMode::KnowledgeBase{papers}});
  EXPECT_THAT(knowledgeBaseNames(), ElementsAre(u"Papers"_s));

  // The one shown: a new chat.
  m_home.setSelectedKnowledgeBase(papers);
  // Papers is both shown and selected here; deleting it clears the selection and switches to a new
  // chat.
  m_sidebar.deleteKnowledgeBase(toQUuid(papers.id));
  EXPECT_TRUE(std::holds_alternative<NavigationMode::Chat>(m_home.navigationMode().value));
  EXPECT_EQ(m_home.selectedKnowledgeBase(), std::nullopt);
  EXPECT_THAT(knowledgeBaseNames(), IsEmpty());

  // The selected one, while another screen shows: the selection goes, and a new chat shows.
  const KnowledgeBaseMetadata drafts = createKnowledgeBase(u"Drafts"_s);
  m_home.setNavigationMode({NavigationMode::Search{}});
  m_home.setSelectedKnowledgeBase(drafts);
  // The mode is Search, but the deleted record is the selected one, so the mode still becomes a
  // new chat.
  m_sidebar.deleteKnowledgeBase(toQUuid(drafts.id));
  EXPECT_EQ(m_home.selectedKnowledgeBase(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<NavigationMode::Chat>(m_home.navigationMode().value));

  // Stored chats alike.
  m_sidebar.selectChatSession(toQUuid(shownChatId));
  // Deleting a chat that is not shown keeps the shown chat's mode.
  m_sidebar.deleteChatSession(toQUuid(otherChat->id()));
  EXPECT_EQ(m_home.navigationMode(), NavigationMode{NavigationMode::ChatSession{shownChatId}});
  m_sidebar.deleteChatSession(toQUuid(shownChatId));
  EXPECT_TRUE(std::holds_alternative<NavigationMode::Chat>(m_home.navigationMode().value));
  EXPECT_EQ(m_services.chatHistory().session(shownChatId), nullptr);
  EXPECT_EQ(m_sidebar.chatSessions()->rowCount(), 0);
  // With no stored chats left, the History section is hidden again.
  EXPECT_FALSE(m_sidebar.showsHistory());
}

TEST_F(SidebarViewModelTest, HistoryListsStoredChatsMostRecentFirstAndOnlyWhenThereAreSome) {
  EXPECT_FALSE(m_sidebar.showsHistory());
  // Counts changes of showsHistory, not insertions.
  QSignalSpy historyShown(&m_sidebar, &SidebarViewModel::showsHistoryChanged);
  ChatSession* older = storeChat("Older");
  ChatSession* newer = storeChat("Newer");
  // Sessions are ordered by update time: moving Older an hour back puts Newer first whatever the
  // insertion order.
  older->setUpdatedAt(currentTimestamp() - std::chrono::hours(1));
  EXPECT_TRUE(m_sidebar.showsHistory());
  // Two chats were stored, but the signal fired only once, when the list went from empty to
  // non-empty.
  EXPECT_EQ(historyShown.count(), 1);
  EXPECT_THAT(column<QString>(*m_sidebar.chatSessions(), ChatSessionListModel::TitleRole),
              ElementsAre(u"Newer"_s, u"Older"_s));

  // A title change reaches its row; the chat being written to moves to the top.
  older->setTitle("Older, retitled");
  // One second past now puts Older ahead of Newer, whose time was set at insertion.
  older->setUpdatedAt(currentTimestamp() + std::chrono::seconds(1));
  EXPECT_THAT(column<QString>(*m_sidebar.chatSessions(), ChatSessionListModel::TitleRole),
              ElementsAre(u"Older, retitled"_s, u"Newer"_s));
  (void)newer;
}

// A chat history that could not be opened at launch (a full disk, a read-only folder, a damaged
// file) left no History section at all, the reason in the log only. The section now says that
// the history could not be read and why; the file is left as it is; and once the cause is gone,
// coming back to the window reads it.
TEST(SidebarHistoryTest, AHistoryThatCannotBeReadSaysSoAndIsReadAgainOnComingBack) {
  mindloom::testing::ScopedPermissionChecks permissionChecks;  // file modes hold for root too
  AppTestEnvironment environment;
  // The history file lives in the documents folder, the same place the services open it from.
  const std::filesystem::path documents = platform::files::AppPaths::documentsFolder();
  const std::filesystem::path file = documents / ChatHistoryStore::kFileName;
  {
    ChatHistoryStore history(file);
    history.insert(std::make_unique<ChatSession>(Uuid::random(), "Kept chat", std::vector<Uuid>{}));
  }
  // Reads the whole file as raw bytes; a missing file gives an empty string.
  const auto bytesOf = [](const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
  };
  // Each case spoils the history in its own way and gives the exact message the sidebar must show
  // for it.
  const struct {
    const char* name;
    // Makes the history unreadable; what it returns puts that right.
    std::function<std::function<void()>()> spoil;
    std::string told;
  } cases[] = {
      {"a full disk",
       [] {
         // Held through a shared_ptr so the copyable restorer can own the fixture; reset ends the
         // full disk.
         auto full = std::make_shared<mindloom::testing::ScopedSqliteDiskFull>();
         return [full]() mutable { full.reset(); };
       },
       "There is no space left on the disk that holds " + documents.string() +
           ". Free some space on it, then try again."},
      {"a read-only folder",
       [&] {
         // Owner read and execute only: the folder can be listed but not written.
         std::filesystem::permissions(
             documents, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         // Restores owner_all, making the folder writable again.
         return [&] { std::filesystem::permissions(documents, std::filesystem::perms::owner_all); };
       },
       "The folder " + documents.string() + " cannot be written to. Make it writable, then try again."},
      {"a damaged file",
       [&] {
         const std::string kept = bytesOf(file);
         // Overwrites the file with the same number of 'x' bytes, keeping its size but not its
         // contents.
         std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(kept.size(), 'x');
         // The original bytes are captured by value, so the restorer can write them back after
         // this lambda returns.
         return [&, kept] { std::ofstream(file, std::ios::binary | std::ios::trunc) << kept; };
       },
       "The file " + file.string() +
           " is damaged and cannot be read. Restore it from a backup if you have one."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Spoiled before the services are built, so the failure happens when the history is opened at
    // launch.
    const auto putRight = c.spoil();
    // Snapshot of the file, to prove that a failed open writes nothing.
    const std::string before = bytesOf(file);
    mindloom::testing::LogCapture log;
    AppServices services(environment.options());
    HomeViewModel home(services.knowledgeBases(), services.chatHistory(), services.appInitializer());
    SidebarViewModel& sidebar = *home.sidebar();
    // The section shows even with no rows, so the failure message has a place to appear.
    EXPECT_TRUE(sidebar.showsHistory());
    EXPECT_EQ(sidebar.historyFailure().toStdString(), c.told);
    EXPECT_EQ(sidebar.historyUnreadableTitle(), "The chat history could not be read");
    EXPECT_EQ(sidebar.historyUnreadableHint(), "It is read again when you come back to this window.");
    EXPECT_EQ(sidebar.chatSessions()->rowCount(), 0);
    EXPECT_TRUE(log.contains("Failed to open the chat history: "));
    EXPECT_TRUE(bytesOf(file) == before) << "the chat history was written";
    // Undone before the window is activated, so the re-read that follows can succeed.
    putRight();

    QSignalSpy failureChanged(&sidebar, &SidebarViewModel::historyFailureChanged);
    // Coming back to the window reads the history again. Success clears the failure, with one
    // change signal, and lists the kept chat.
    sidebar.windowActivated();
    EXPECT_EQ(failureChanged.count(), 1);
    EXPECT_EQ(sidebar.historyFailure(), QString());
    EXPECT_TRUE(sidebar.showsHistory());
    EXPECT_THAT(column<QString>(*sidebar.chatSessions(), ChatSessionListModel::TitleRole),
                ElementsAre(u"Kept chat"_s));
    sidebar.windowActivated();  // read already: nothing changes
    EXPECT_EQ(failureChanged.count(), 1);
    EXPECT_EQ(sidebar.chatSessions()->rowCount(), 1);
  }
}

TEST_F(SidebarViewModelTest, StoredRecordsAreListedFromTheStartAndDeletionsPersist) {
  createKnowledgeBase(u"Papers"_s);
  storeChat("Kept");
  ChatSession* doomed = storeChat("Deleted");
  m_sidebar.deleteChatSession(toQUuid(doomed->id()));

  // The next launch reads both stores.
  AppServices nextLaunch(m_environment.options());
  HomeViewModel home(nextLaunch.knowledgeBases(), nextLaunch.chatHistory(), nextLaunch.appInitializer());
  EXPECT_THAT(column<QString>(*home.sidebar()->knowledgeBases(), KnowledgeBaseListModel::NameRole),
              ElementsAre(u"Papers"_s));
  EXPECT_THAT(column<QString>(*home.sidebar()->chatSessions(), ChatSessionListModel::TitleRole),
              ElementsAre(u"Kept"_s));
}

// A knowledge base that could not be saved appeared and took imports, and one whose deletion
// could not be saved went from the list: the sidebar now shows neither, and its "Error" alert
// says why.
TEST_F(SidebarViewModelTest, ACreateOrDeleteThatCannotBeSavedChangesNoRowAndSaysWhy) {
  // Both records are saved before file replacement is made to fail.
  const KnowledgeBaseMetadata kept = createKnowledgeBase(u"Kept"_s);
  ChatSession* chat = storeChat("Kept chat");
  // The disk is full from here on: no file can be replaced, no row written. The user is told so
  // in plain words, not in the library's ("filesystem error: cannot replace file").
  platform::files::setRenameFunctionForTesting([](const char*, const char*) {
    // Every rename now fails with ENOSPC, so no atomic file replace can complete and the disk
    // counts as full.
    errno = ENOSPC;
    return -1;
  });
  // The expected text names the documents folder in plain words.
  const QString full = u"There is no space left on the disk that holds "_s +
                       QString::fromStdString(platform::files::AppPaths::documentsFolder().string()) +
                       u". Free some space on it, then try again."_s;
  QSignalSpy errors(&m_sidebar, &SidebarViewModel::errorMessageChanged);

  m_sidebar.setNewKBName(u"Lost"_s);
  m_sidebar.createKnowledgeBase();
  // Creation fails asynchronously, so the test waits for the error instead of checking at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_sidebar.hasErrorMessage(); }));
  EXPECT_EQ(m_sidebar.errorMessage(), u"The knowledge base could not be created: "_s + full);
  EXPECT_THAT(knowledgeBaseNames(), ElementsAre(u"Kept"_s));
  m_sidebar.dismissError();
  EXPECT_FALSE(m_sidebar.hasErrorMessage());

  m_sidebar.selectKnowledgeBase(toQUuid(kept.id));
  // Deletion reports its failure before returning, and the row and the mode stay.
  m_sidebar.deleteKnowledgeBase(toQUuid(kept.id));
  EXPECT_EQ(m_sidebar.errorMessage(), u"The knowledge base could not be deleted: "_s + full);
  EXPECT_THAT(knowledgeBaseNames(), ElementsAre(u"Kept"_s));
  EXPECT_EQ(m_home.navigationMode(), NavigationMode{NavigationMode::KnowledgeBase{kept}});
  m_sidebar.dismissError();

  m_sidebar.selectChatSession(toQUuid(chat->id()));
  {
    // The chat deletion fails through the SQLite full-disk fixture, which lasts only for this one
    // call.
    mindloom::testing::ScopedSqliteDiskFull diskFull;
    m_sidebar.deleteChatSession(toQUuid(chat->id()));
  }
  EXPECT_EQ(m_sidebar.errorMessage(), u"The chat could not be deleted: "_s + full);
  EXPECT_THAT(column<QString>(*m_sidebar.chatSessions(), ChatSessionListModel::TitleRole),
              ElementsAre(u"Kept chat"_s));
  EXPECT_EQ(m_home.navigationMode(), NavigationMode{NavigationMode::ChatSession{chat->id()}});
  EXPECT_EQ(errors.count(), 5);  // each failure shown, the first two dismissed
  // Restores the default rename function, so the tests that follow can save again.
  platform::files::setRenameFunctionForTesting({});
}

}  // namespace
}  // namespace mindloom
