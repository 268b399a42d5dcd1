#include "browser/KnowledgeBaseDetailViewModel.h"

#include <gmock/gmock.h>

#include <QDir>
#include <QSignalSpy>
#include <fstream>

#include "browser/ImportProgressBannerViewModel.h"
#include "browser/KnowledgeBaseListViewModel.h"
#include "tests/browser/BrowserTestSupport.h"
#include "tests/fixtures/HeldLogLine.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/PermissionChecks.h"
#include "tests/fixtures/SqliteDiskFull.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using testing::BrowserEnvironment;
using testing::edge;
using ::testing::ElementsAre;
using testing::node;
using ::testing::UnorderedElementsAreArray;
using testing::waitUntil;
using ViewMode = KnowledgeBaseDetailViewModel::ViewMode;

class KnowledgeBaseDetailViewModelTest : public ::testing::Test {
 protected:
  // A screen of the knowledge base, with its first counts read.
  std::unique_ptr<KnowledgeBaseDetailViewModel> open(const KnowledgeBaseMetadata& knowledgeBase) {
    auto screen = std::make_unique<KnowledgeBaseDetailViewModel>();
    screen->setServices(&m_environment.services());
    readCounts(*screen,
               [&] { screen->setKnowledgeBaseId(QString::fromStdString(knowledgeBase.id.toString())); });
    return screen;
  }
  // Runs `action`, which must ask for one counts read, and waits for its result. (A read may
  // finish before its continuation is attached, which then runs at once.)
  void readCounts(KnowledgeBaseDetailViewModel& screen, const std::function<void()>& action) {
    QSignalSpy counts(&screen, &KnowledgeBaseDetailViewModel::countsChanged);
    const int reads = m_environment.queries().nodeCountReads;
    action();
    EXPECT_EQ(m_environment.queries().nodeCountReads, reads + 1);
    waitUntil([&] { return !counts.isEmpty(); });
  }
  std::vector<fs::path> files(const std::vector<std::string>& names) {
    std::vector<fs::path> paths;
    for (const std::string& name : names) {
      paths.push_back(m_environment.folder() / name);
      std::ofstream(paths.back()) << "text of " << name;
    }
    return paths;
  }
  std::vector<fs::path> taskFiles(const ImportTask& task) {
    std::vector<fs::path> paths;
    for (const ImportFile& file : m_environment.importTasks().resolveBookmarks(task.fileBookmarkDatas))
      paths.push_back(file.path);
    return paths;
  }

  BrowserEnvironment m_environment;
};

TEST_F(KnowledgeBaseDetailViewModelTest, CountsLeaveChunksOutAndANewCountMakesAFreshList) {
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Papers");
  KnowledgeGraphStore& store = m_environment.store(kb);
  std::vector<GraphNode> nodes = {node("a.pdf"), node("b.pdf"), node("c.pdf"), node("Ada", NodeType::Entity),
                                  node("Bob", NodeType::Entity)};
  for (int i = 0; i < 4; ++i) nodes.push_back(node("part " + std::to_string(i), NodeType::Chunk));
  testing::write(store, nodes,
                 {edge(nodes[0], nodes[3], "contains"), edge(nodes[5], nodes[3], "mentions"),
                  edge(nodes[3], nodes[4], "knows", 0.8)});

  auto screen = open(kb);
  EXPECT_EQ(screen->name(), "Papers");
  EXPECT_TRUE(screen->createdText().startsWith(u"Created "_s));
  EXPECT_EQ(screen->nodeCount(), 5);
  EXPECT_EQ(screen->nodeTypeCounts(),
            (std::map<NodeType, std::int64_t>{{NodeType::Document, 3}, {NodeType::Entity, 2}}));
  EXPECT_EQ(screen->listIdentity(), "5-2");
  EXPECT_TRUE(screen->showsViewModePicker());
  EXPECT_FALSE(screen->showsEmptyState());
  EXPECT_FALSE(screen->hasActiveImport());
  EXPECT_EQ(screen->viewMode(), ViewMode::List);
  EXPECT_EQ(screen->viewModeLabels(), QStringList({u"List"_s, u"3D Graph"_s, u"2D Graph"_s}));

  // The list is made afresh when the count changes: its search, filter and page start over.
  KnowledgeBaseListViewModel* list = screen->nodeList();
  list->setSearchText(u"Ada"_s);
  testing::write(store, {node("d.pdf")});
  readCounts(*screen, [&] { screen->loadNodeCounts(); });
  EXPECT_EQ(screen->listIdentity(), "6-2");
  EXPECT_NE(screen->nodeList(), list);
  EXPECT_EQ(screen->nodeList()->searchText(), QString());
  EXPECT_EQ(screen->nodeList()->totalCount(), 6);

  // The graph modes get the graph without chunks and without the edges that touch one; once
  // read, it is kept.
  EXPECT_FALSE(screen->hasGraph());
  screen->switchToGraph();
  EXPECT_EQ(screen->viewMode(), ViewMode::ThreeD);
  EXPECT_TRUE(screen->isLoadingGraph());
  waitUntil([&] { return screen->hasGraph(); });
  EXPECT_FALSE(screen->isLoadingGraph());
  std::vector<std::string> labels;
  for (const GraphNode& n : screen->graph().nodes) labels.push_back(n.label);
  EXPECT_THAT(labels, UnorderedElementsAreArray({"a.pdf", "b.pdf", "c.pdf", "d.pdf", "Ada", "Bob"}));
  std::vector<std::string> relations;
  for (const GraphEdge& e : screen->graph().edges) relations.push_back(e.relation);
  EXPECT_THAT(relations, UnorderedElementsAreArray({"contains", "knows"}));
  screen->setViewMode(ViewMode::List);
  screen->setViewMode(ViewMode::TwoD);
  readCounts(*screen, [&] { screen->loadNodeCounts(); });
  EXPECT_EQ(m_environment.queries().graphReads, 1);
}

// The bytes of a file, to show that nothing wrote it.
std::string bytesOf(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

// A knowledge base of 9 nodes whose graph database (or vector store) could not be read opened as
// an empty one ("0 Nodes", "No nodes", "All (0)"), the reason in the log only. It now says that it could not
// be read and why, in plain words, in the place of the empty state; nothing on disk is changed
// for it; and once the cause is gone, coming back to the knowledge base reads it.
TEST_F(KnowledgeBaseDetailViewModelTest, AGraphThatCannotBeReadSaysSoAndIsReadAgainWhenComingBack) {
  testing::ScopedPermissionChecks permissionChecks;  // file modes hold for root too
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Papers");
  std::vector<GraphNode> nodes;
  for (int i = 0; i < 6; ++i) nodes.push_back(node("doc " + std::to_string(i) + ".pdf"));
  for (const char* name : {"Ada", "Bob", "Cy"}) nodes.push_back(node(name, NodeType::Entity));
  testing::write(m_environment.store(kb), nodes);
  const fs::path database = m_environment.registry().databaseURL(kb.id);
  const fs::path documents = database.parent_path();
  const fs::path vectorStore = m_environment.vectorStores().storageURL(kb) / ("kb_" + kb.id.toString());
  const struct {
    const char* name;
    // Makes the database unreadable; what it returns puts that right.
    std::function<std::function<void()>()> spoil;
    std::string told;
    std::string logged;
  } cases[] = {
      {"a full disk",
       [] {
         auto full = std::make_shared<testing::ScopedSqliteDiskFull>();
         return [full]() mutable { full.reset(); };
       },
       "There is no space left on the disk that holds " + documents.string() +
           ". Free some space on it, then try again.",
       "Failed to initialize database: "},
      {"a read-only folder",
       [&] {
         fs::permissions(documents, fs::perms::owner_read | fs::perms::owner_exec);
         return [&] { fs::permissions(documents, fs::perms::owner_all); };
       },
       "The folder " + documents.string() + " cannot be written to. Make it writable, then try again.",
       "Failed to initialize database: "},
      {"a damaged database",
       [&] {
         const std::string kept = bytesOf(database);
         std::ofstream(database, std::ios::binary | std::ios::trunc) << std::string(kept.size(), 'x');
         return [&, kept] { std::ofstream(database, std::ios::binary | std::ios::trunc) << kept; };
       },
       "The file " + database.string() +
           " is damaged and cannot be read. Restore it from a backup if you have one.",
       "Failed to initialize database: "},
      {"a vector store that cannot be opened",
       [&] {
         fs::create_directories(vectorStore);
         fs::permissions(vectorStore, fs::perms::none);
         return [&] { fs::permissions(vectorStore, fs::perms::owner_all); };
       },
       "Permission denied for " + vectorStore.string() +
           ". Allow your user to read and write it and its folder, then try again.",
       "Failed to open the vector store of KB Papers: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_environment.closeStore(kb);  // as a new launch finds it
    const auto putRight = c.spoil();
    const std::string before = bytesOf(database);
    testing::LogCapture log;
    auto screen = open(kb);
    EXPECT_TRUE(screen->showsUnreadableState());
    EXPECT_EQ(screen->readFailure().toStdString(), c.told);
    EXPECT_EQ(screen->unreadableTitle(), "This knowledge base could not be read");
    EXPECT_EQ(screen->unreadableHint(), "To try again, open this knowledge base again from the sidebar.");
    // No empty knowledge base, no count, no list.
    EXPECT_FALSE(screen->showsEmptyState());
    EXPECT_FALSE(screen->showsNodeCount());
    EXPECT_FALSE(screen->showsViewModePicker());
    EXPECT_TRUE(log.contains(c.logged)) << "the store's own words stay in the log";
    screen.reset();
    EXPECT_TRUE(bytesOf(database) == before) << "the database was written";
    putRight();

    // Back to the knowledge base: it is read.
    screen = open(kb);
    EXPECT_FALSE(screen->showsUnreadableState());
    EXPECT_EQ(screen->readFailure(), QString());
    EXPECT_EQ(screen->nodeCount(), 9);
    EXPECT_TRUE(screen->showsNodeCount());
    EXPECT_EQ(screen->nodeList()->typeFilterLabels(),
              QStringList({u"All (9)"_s, u"Document (6)"_s, u"Entity (3)"_s}));
  }
}

TEST_F(KnowledgeBaseDetailViewModelTest,
       ANewKnowledgeBaseShowsTheEmptyStateAndCountsInAGraphModeLoadTheGraph) {
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Empty");
  auto screen = open(kb);
  EXPECT_EQ(screen->nodeCount(), 0);
  EXPECT_EQ(screen->listIdentity(), "0-0");
  EXPECT_TRUE(screen->showsEmptyState());
  EXPECT_FALSE(screen->showsViewModePicker());
  EXPECT_TRUE(screen->canImport());
  EXPECT_TRUE(fs::exists(m_environment.registry().databaseURL(kb.id)));  // made by the first read

  // Counts that arrive in a graph mode with an empty graph read it; in the list mode they do not.
  testing::write(m_environment.store(kb), {node("a.pdf")});
  readCounts(*screen, [&] { screen->loadNodeCounts(); });
  EXPECT_EQ(m_environment.queries().graphReads, 0);
  screen->setViewMode(ViewMode::TwoD);
  readCounts(*screen, [&] { screen->loadNodeCounts(); });
  EXPECT_EQ(m_environment.queries().graphReads, 1);
  waitUntil([&] { return screen->hasGraph(); });
}

// Only a running or paused task of the knowledge base is its active import: it shows the
// banner, blocks the import entry points and keeps the empty state away; a pending task, or
// another knowledge base's import, does none of that. The end of the import stops the refresh
// timer and reads the counts once more.
TEST_F(KnowledgeBaseDetailViewModelTest, FollowsTheKnowledgeBasesRunningOrPausedImport) {
  const KnowledgeBaseMetadata papers = m_environment.createKnowledgeBase("Papers");
  const KnowledgeBaseMetadata other = m_environment.createKnowledgeBase("Other");
  auto screen = open(papers);
  ImportProgressBannerViewModel& banner = *screen->banner();
  auto& queue = m_environment.importTasks();

  // Another knowledge base's import runs; this one's request waits behind it, pending.
  queue.createTask(other, files({"o1.txt"}));
  waitUntil([&] { return queue.runningTaskId().has_value(); });
  QSignalSpy requested(screen.get(), &KnowledgeBaseDetailViewModel::importRequested);
  screen->importFile(QUrl::fromLocalFile(QString::fromStdString(files({"p1.txt"}).front().string())));
  waitUntil([&] { return requested.count() == 1; });  // the file is looked at off the main thread
  EXPECT_TRUE(screen->isRefreshTimerActive());
  ASSERT_EQ(queue.tasks().size(), 2u);
  EXPECT_EQ(queue.tasks()[1].status, ImportTaskStatus::Pending);
  EXPECT_FALSE(screen->hasActiveImport());
  EXPECT_FALSE(banner.hasTask());
  EXPECT_TRUE(screen->canImport());
  EXPECT_TRUE(screen->showsEmptyState());

  // Its turn comes when the other import ends: now it is the active import.
  m_environment.analysis().release(1);
  waitUntil([&] { return screen->hasActiveImport(); });
  EXPECT_EQ(banner.title(), "Importing...");
  EXPECT_EQ(banner.countText(), "0 / 1 files");
  EXPECT_FALSE(screen->canImport());
  EXPECT_FALSE(screen->showsEmptyState());  // no nodes yet, but the list shows during an import

  // While it is active, each tick reads the counts; the banner's buttons drive the queue.
  const int before = m_environment.queries().nodeCountReads;
  screen->refreshTick();
  EXPECT_EQ(m_environment.queries().nodeCountReads, before + 1);
  banner.pause();
  EXPECT_EQ(queue.tasks()[1].status, ImportTaskStatus::Paused);
  EXPECT_EQ(banner.title(), "Paused");
  EXPECT_TRUE(screen->hasActiveImport());
  EXPECT_TRUE(screen->isRefreshTimerActive());  // between running and paused nothing happens
  banner.resume();
  EXPECT_EQ(queue.tasks()[1].status, ImportTaskStatus::Running);

  // The end: the banner goes, the timer stops and the counts are read once more.
  readCounts(*screen, [&] {
    m_environment.analysis().release(1);
    waitUntil([&] { return !screen->hasActiveImport(); });
  });
  EXPECT_EQ(queue.tasks()[1].status, ImportTaskStatus::Completed);
  EXPECT_FALSE(banner.hasTask());
  EXPECT_FALSE(screen->isRefreshTimerActive());
  EXPECT_TRUE(screen->canImport());
  const int afterEnd = m_environment.queries().nodeCountReads;
  screen->refreshTick();  // no active import: a tick reads nothing
  EXPECT_EQ(m_environment.queries().nodeCountReads, afterEnd);
}

// However an import of the knowledge base came to run (started elsewhere, resumed after a
// relaunch), the screen's counts follow it.
TEST_F(KnowledgeBaseDetailViewModelTest, TheCountsFollowEveryRunningImportOfTheKnowledgeBase) {
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Papers");
  auto& queue = m_environment.importTasks();
  auto screen = open(kb);
  queue.createTask(kb, files({"a.txt", "b.txt"}));  // not through this screen
  waitUntil([&] { return screen->hasActiveImport(); });
  EXPECT_TRUE(screen->isRefreshTimerActive());

  // A screen that finds the import paused waits for it to run again.
  queue.pauseTask(queue.tasks()[0].id);
  screen.reset();
  screen = open(kb);
  ASSERT_TRUE(screen->hasActiveImport());
  EXPECT_FALSE(screen->isRefreshTimerActive());
  screen->banner()->resume();
  EXPECT_TRUE(screen->isRefreshTimerActive());
}

// The end of an import with failures stays on screen, its files open, until the user closes it.
TEST_F(KnowledgeBaseDetailViewModelTest, AnImportThatEndsWithFailuresStaysOnScreenUntilClosed) {
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Papers");
  auto& queue = m_environment.importTasks();
  auto screen = open(kb);
  ImportProgressBannerViewModel& banner = *screen->banner();
  auto chosen = files({"good.txt", "gone.txt"});
  fs::remove(chosen[1]);  // cannot be bookmarked
  screen->importFile(QUrl::fromLocalFile(QString::fromStdString(chosen[0].string())));
  waitUntil([&] { return screen->hasActiveImport(); });
  queue.createTask(kb, chosen);  // waits behind the first import
  m_environment.analysis().release(2);
  waitUntil([&] { return queue.tasks().size() == 2 && queue.tasks()[1].status == ImportTaskStatus::Failed; });

  EXPECT_FALSE(screen->hasActiveImport());
  EXPECT_TRUE(screen->canImport());
  ASSERT_TRUE(banner.hasTask());
  EXPECT_EQ(banner.task()->id, queue.tasks()[1].id);
  EXPECT_EQ(banner.title(), "Import failed");
  EXPECT_EQ(banner.countText(), "2 / 2 files");
  EXPECT_EQ(banner.errorText(), "1 of 2 files could not be imported");
  EXPECT_TRUE(banner.showsClose());
  EXPECT_TRUE(banner.isExpanded());
  ASSERT_EQ(banner.completedFiles()->rows().size(), 2);
  EXPECT_TRUE(banner.completedFiles()->rows()[0].failed);
  EXPECT_EQ(banner.completedFiles()->rows()[0].fileName, "gone.txt");
  EXPECT_FALSE(banner.completedFiles()->rows()[0].reason.isEmpty());

  // A screen opened later finds it too.
  auto later = open(kb);
  ASSERT_TRUE(later->banner()->hasTask());
  EXPECT_EQ(later->banner()->title(), "Import failed");

  banner.close();
  EXPECT_FALSE(banner.hasTask());
  EXPECT_FALSE(later->banner()->hasTask());
  ASSERT_EQ(queue.tasks().size(), 1u);
  EXPECT_EQ(queue.tasks()[0].status, ImportTaskStatus::Completed);
}

TEST_F(KnowledgeBaseDetailViewModelTest, CancelAndCloseReachTheQueue) {
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Papers");
  auto screen = open(kb);
  auto& queue = m_environment.importTasks();
  fs::create_directories(m_environment.folder() / "two");
  files({"two/a.txt", "two/b.txt"});
  screen->importFolder(
      QUrl::fromLocalFile(QString::fromStdString((m_environment.folder() / "two").string())));
  waitUntil([&] { return screen->hasActiveImport(); });

  // Cancel: the run ends before its next file, and the task fails with the designed text.
  screen->banner()->cancel();
  EXPECT_FALSE(screen->hasActiveImport());  // a cancelled task is no longer active
  m_environment.analysis().release(1);      // the file being read is finished first
  waitUntil([&] { return queue.tasks()[0].status == ImportTaskStatus::Failed; });
  ASSERT_EQ(queue.tasks().size(), 1u);
  EXPECT_EQ(queue.tasks()[0].errorMessage, "Import cancelled by user");

  // Close (on a paused task, still on screen): the task leaves the queue and its file.
  screen->importFile(QUrl::fromLocalFile(QString::fromStdString(files({"c.txt"}).front().string())));
  waitUntil([&] { return screen->hasActiveImport(); });
  screen->banner()->pause();
  screen->banner()->close();
  waitUntil([&] { return !screen->hasActiveImport(); });
  ASSERT_EQ(queue.tasks().size(), 1u);
  queue.waitForSaves();
  std::ifstream saved(m_environment.folder() / "Documents" / ImportTaskManager::kTasksFileName);
  EXPECT_EQ(Json::parse(saved).size(), 1u);
}

// A folder import takes every regular file below the folder, leaving out hidden files and
// folders (with all inside) and symbolic links, which could lead out of the folder.
TEST_F(KnowledgeBaseDetailViewModelTest, ImportsTheVisibleRegularFilesOfAFolder) {
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Papers");
  auto screen = open(kb);
  const fs::path root = m_environment.folder() / "chosen";
  const fs::path outside = m_environment.folder() / "outside";
  for (const fs::path& folder : {root / "a" / "b", root / ".hidden", outside}) fs::create_directories(folder);
  for (const fs::path& file :
       {root / "top.pdf", root / "a" / "mid.docx", root / "a" / "b" / "deep.txt", root / ".secret.txt",
        root / ".hidden" / "inside.txt", outside / "private.txt"})
    std::ofstream(file) << "text";
  fs::create_symlink(outside / "private.txt", root / "link-to-file.txt");
  fs::create_directory_symlink(outside, root / "link-to-folder");

  QSignalSpy requested(screen.get(), &KnowledgeBaseDetailViewModel::importRequested);
  screen->importFolder(QUrl::fromLocalFile(QString::fromStdString(root.string())));
  waitUntil([&] { return requested.count() == 1; });
  ASSERT_EQ(m_environment.importTasks().tasks().size(), 1u);
  const ImportTask& task = m_environment.importTasks().tasks().front();
  EXPECT_EQ(task.kbId, kb.id);
  EXPECT_EQ(task.totalCount, 3);
  EXPECT_THAT(taskFiles(task), UnorderedElementsAreArray({root / "top.pdf", root / "a" / "mid.docx",
                                                          root / "a" / "b" / "deep.txt"}));
  EXPECT_TRUE(screen->isRefreshTimerActive());

  // A folder with nothing to import makes no task; the timer starts all the same and idles.
  m_environment.analysis().release(3);
  waitUntil([&] { return !screen->hasActiveImport(); });
  fs::create_directories(m_environment.folder() / "empty" / ".git");
  std::ofstream(m_environment.folder() / "empty" / ".git" / "HEAD") << "ref";
  screen->importFolder(
      QUrl::fromLocalFile(QString::fromStdString((m_environment.folder() / "empty").string())));
  waitUntil([&] { return requested.count() == 2; });
  EXPECT_EQ(m_environment.importTasks().tasks().size(), 1u);
  EXPECT_TRUE(screen->isRefreshTimerActive());
  EXPECT_TRUE(screen->canImport());
}

// A folder import could vanish without a word: a folder that could not be opened, one with
// nothing to import and one whose every file failed ended in a log line, and the listing's
// result was dropped when the screen went meanwhile. Each now says why on the screen, also on
// one opened later, and a chosen folder is queued whatever the screen does.
// "Import File" looks at the chosen file off the main thread, so that a file on a hung mount
// does not freeze the window; one that cannot be imported is still told.
TEST_F(KnowledgeBaseDetailViewModelTest, AFileImportLooksAtTheFileOffTheMainThread) {
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Papers");
  auto screen = open(kb);
  testing::HeldLogLine bookmarking("ziz.mindloom.import/task_manager", "Failed to create bookmark for ");
  bookmarking.release();
  QSignalSpy requested(screen.get(), &KnowledgeBaseDetailViewModel::importRequested);
  screen->importFile(
      QUrl::fromLocalFile(QString::fromStdString((m_environment.folder() / "gone.txt").string())));
  waitUntil([&] { return requested.count() == 1; });
  EXPECT_TRUE(m_environment.importTasks().tasks().empty());
  EXPECT_TRUE(screen->importRefusal().startsWith(u"No file could be imported:\ngone.txt: "_s))
      << screen->importRefusal().toStdString();
  ASSERT_EQ(bookmarking.threads().size(), 1u);
  EXPECT_NE(bookmarking.threads()[0], testing::HeldLogLine::currentThread());
}

TEST_F(KnowledgeBaseDetailViewModelTest,
       AFolderImportThatMakesNoTaskSaysWhyAndOneChosenIsQueuedAfterTheScreenGoes) {
  testing::ScopedPermissionChecks permissionChecks;  // file modes hold for root too
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Papers");
  const fs::path root = m_environment.folder();
  fs::create_directories(root / "locked");
  std::ofstream(root / "locked" / "inside.txt") << "text";
  fs::create_directories(root / "hidden only" / ".git");
  std::ofstream(root / "hidden only" / ".notes.txt") << "text";
  fs::create_directories(root / "unreadable" / "sub");
  std::ofstream(root / "unreadable" / "sub" / "inside.txt") << "text";
  const struct {
    const char* name;
    fs::path folder;
    fs::path locked;
    QString told;
  } cases[] = {
      {"a folder that cannot be opened", root / "locked", root / "locked",
       u"The folder \u201clocked\u201d could not be listed: Permission denied"_s},
      {"nothing to import",
       root / "hidden only",
       {},
       u"The folder \u201chidden only\u201d holds no file to import."_s},
      {"every file fails", root / "unreadable", root / "unreadable" / "sub",
       u"No file could be imported:\nsub: could not be listed: Permission denied"_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto screen = open(kb);
    if (!c.locked.empty()) fs::permissions(c.locked, fs::perms::none);
    QSignalSpy requested(screen.get(), &KnowledgeBaseDetailViewModel::importRequested);
    screen->importFolder(QUrl::fromLocalFile(QString::fromStdString(c.folder.string())));
    waitUntil([&] { return requested.count() == 1; });
    if (!c.locked.empty()) fs::permissions(c.locked, fs::perms::owner_all);
    EXPECT_TRUE(m_environment.importTasks().tasks().empty());
    EXPECT_EQ(screen->importRefusal(), c.told);
    // Told also on the screen opened next, until it is dismissed.
    screen = open(kb);
    EXPECT_EQ(screen->importRefusal(), c.told);
    screen->dismissImportRefusal();
    EXPECT_EQ(screen->importRefusal(), QString());
  }

  // The screen goes while the folder is listed: the task is made all the same.
  auto screen = open(kb);
  fs::create_directories(root / "chosen");
  files({"chosen/a.txt", "chosen/b.txt"});
  screen->importFolder(QUrl::fromLocalFile(QString::fromStdString((root / "chosen").string())));
  screen.reset();
  waitUntil([&] { return m_environment.importTasks().tasks().size() == 1; });
  EXPECT_EQ(m_environment.importTasks().tasks().front().totalCount, 2);
}

// The dialogs open in the home folder, then where they were last: inside a folder taken from
// inside it, beside a folder selected from its parent.
TEST_F(KnowledgeBaseDetailViewModelTest, ImportDialogsStartWhereTheyWereLastAndTakeTheFolderTheyShow) {
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Papers");
  auto screen = open(kb);
  const auto url = [](const fs::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
  };
  EXPECT_EQ(screen->importStartFolder(), QUrl::fromLocalFile(QDir::homePath()));

  const fs::path inside = m_environment.folder() / "inside";
  fs::create_directories(inside);
  std::ofstream(inside / "notes.txt") << "text";
  QSignalSpy requested(screen.get(), &KnowledgeBaseDetailViewModel::importRequested);
  QSignalSpy startFolderChanged(screen.get(), &KnowledgeBaseDetailViewModel::importStartFolderChanged);
  // Taken from inside.
  screen->importFolder(url(inside), url(inside));
  waitUntil([&] { return requested.count() == 1; });
  ASSERT_EQ(m_environment.importTasks().tasks().size(), 1u);
  EXPECT_THAT(taskFiles(m_environment.importTasks().tasks().front()), ElementsAre(inside / "notes.txt"));
  EXPECT_EQ(screen->importStartFolder(), url(inside));
  EXPECT_EQ(startFolderChanged.count(), 1);

  // A folder selected inside the one shown: that folder, and the dialogs start beside it.
  m_environment.analysis().release(1);
  waitUntil([&] { return !screen->hasActiveImport(); });
  fs::create_directories(inside / "sub");
  std::ofstream(inside / "sub" / "deep.txt") << "text";
  screen->importFolder(url(inside / "sub"), url(inside));
  waitUntil([&] { return requested.count() == 2; });
  ASSERT_EQ(m_environment.importTasks().tasks().size(), 2u);
  EXPECT_THAT(taskFiles(m_environment.importTasks().tasks().back()),
              ElementsAre(inside / "sub" / "deep.txt"));
  EXPECT_EQ(screen->importStartFolder(), url(inside));

  // Another screen of the same run starts there too; a file's folder is remembered as well.
  auto other = open(kb);
  EXPECT_EQ(other->importStartFolder(), url(inside));
  m_environment.analysis().release(1);
  waitUntil([&] { return !screen->hasActiveImport(); });
  const fs::path file = files({"loose.txt"}).front();
  other->importFile(url(file));
  EXPECT_EQ(other->importStartFolder(), url(file.parent_path()));
}

// The desktop's portal dialog reports the folder chosen and nothing of where the user went:
// the folder shown stays the one it opened in, and the choice is taken wherever it lies.
TEST_F(KnowledgeBaseDetailViewModelTest, TheFolderChosenIsTakenWhereverTheDialogShowed) {
  const KnowledgeBaseMetadata kb = m_environment.createKnowledgeBase("Papers");
  auto screen = open(kb);
  const auto url = [](const fs::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
  };
  const fs::path start = m_environment.folder() / "start";
  const fs::path chosen = m_environment.folder() / "far" / "away" / "papers";
  fs::create_directories(chosen);
  fs::create_directories(start);
  std::ofstream(start / "top.txt") << "text";
  std::ofstream(chosen / "paper.txt") << "text";
  QSignalSpy requested(screen.get(), &KnowledgeBaseDetailViewModel::importRequested);

  screen->importFolder(url(chosen), url(start));
  waitUntil([&] { return requested.count() == 1; });
  ASSERT_EQ(m_environment.importTasks().tasks().size(), 1u);
  EXPECT_THAT(taskFiles(m_environment.importTasks().tasks().front()), ElementsAre(chosen / "paper.txt"));
  EXPECT_EQ(screen->importStartFolder(), url(chosen.parent_path()));

  // Accepted with no folder reported: the folder it shows.
  m_environment.analysis().release(1);
  waitUntil([&] { return !screen->hasActiveImport(); });
  screen->importFolder(QUrl(), url(start));
  waitUntil([&] { return requested.count() == 2; });
  ASSERT_EQ(m_environment.importTasks().tasks().size(), 2u);
  EXPECT_THAT(taskFiles(m_environment.importTasks().tasks().back()), ElementsAre(start / "top.txt"));
}

}  // namespace
}  // namespace mindloom
