/*
 * Tests a list view model over one knowledge base's nodes: paging with limit and offset, the empty
 * and read-failure states, one model reset per page turn, connection counts, a debounced search
 * matched literally, the type filter, opening a node's page, revealing a row's file, and a list or
 * page destroyed while its read runs. Each test stores nodes through the fixture's list(), which
 * builds the view model from the store's counts without chunks and attaches a fatal
 * QAbstractItemModelTester to its rows. Reads finish asynchronously, so the tests poll the loading
 * and searching flags with waitUntil before they check anything. The recorded pageReads and
 * searches show what reached the store.
 */
#include "browser/KnowledgeBaseListViewModel.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QDesktopServices>
#include <QPromise>
#include <QSignalSpy>
#include <fstream>
#include <thread>

#include "browser/NodeDetailViewModel.h"
#include "browser/NodeListModel.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "tests/browser/BrowserTestSupport.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using testing::BrowserEnvironment;
using testing::edge;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::node;
using ::testing::UnorderedElementsAreArray;
using testing::waitUntil;
using Content = KnowledgeBaseListViewModel::Content;
using TypeFilter = KnowledgeBaseListViewModel::TypeFilter;
using PageRead = testing::CountingQueries::PageRead;

// Stands in for the desktop's opener of file links, which the reveal falls back on.
class OpenedFolders : public QObject {
  Q_OBJECT

 public:
  // Registering for the "file" scheme sends every QDesktopServices::openUrl call for a local file
  // to open() instead of the desktop, for as long as this object lives.
  OpenedFolders() { QDesktopServices::setUrlHandler(u"file"_s, this, "open"); }
  // Unregistered on destruction so that no later open is sent to a deleted receiver.
  ~OpenedFolders() override { QDesktopServices::unsetUrlHandler(u"file"_s); }
  // The URLs asked to open, in call order.
  std::vector<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

class KnowledgeBaseListViewModelTest : public ::testing::Test {
 protected:
  // m_environment is declared before m_kb, so it is built first and can create the knowledge base
  // here.
  KnowledgeBaseListViewModelTest() : m_kb(m_environment.createKnowledgeBase("Papers")) {}

  // Stores the nodes and makes a list over the counts a screen would read.
  std::unique_ptr<KnowledgeBaseListViewModel> list(const std::vector<GraphNode>& nodes,
                                                   const std::vector<GraphEdge>& edges = {}) {
    // The nodes and edges are written before the counts are read, so the counts include them.
    testing::write(m_environment.store(m_kb), nodes, edges);
    const auto counts = m_environment.store(m_kb).nodeTypeCounts();
    std::map<NodeType, std::int64_t> listed;
    std::int64_t total = 0;
    // Chunks are left out of both the per-type map and the total; stored counts of Document 3,
    // Entity 2 and Chunk 1 give a total of 5.
    for (const auto& [type, count] : counts)
      if (type != NodeType::Chunk) {
        listed[type] = count;
        total += count;
      }
    auto made = std::make_unique<KnowledgeBaseListViewModel>(m_environment.queries(), m_kb.id, total, listed);
    // Assigning a new tester destroys the one over any earlier list; Fatal aborts the test at the
    // first broken model contract.
    m_tester = std::make_unique<QAbstractItemModelTester>(
        made->nodes(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    return made;
  }
  static void waitForPage(const KnowledgeBaseListViewModel& list) {
    waitUntil([&] { return !list.isLoadingPage(); });
  }
  static void waitForSearch(const KnowledgeBaseListViewModel& list) {
    waitUntil([&] { return !list.isSearching(); });
  }
  static std::vector<std::string> labels(const KnowledgeBaseListViewModel& list) {
    std::vector<std::string> shown;
    for (const GraphNode& n : list.nodes()->nodes()) shown.push_back(n.label);
    return shown;
  }
  // Labels run "doc 0", "doc 1" and so on, all of the default node type.
  static std::vector<GraphNode> documents(int count) {
    std::vector<GraphNode> made;
    for (int i = 0; i < count; ++i) made.push_back(node("doc " + std::to_string(i)));
    return made;
  }

  BrowserEnvironment m_environment;
  const KnowledgeBaseMetadata m_kb;
  std::unique_ptr<QAbstractItemModelTester> m_tester;
};

TEST_F(KnowledgeBaseListViewModelTest, PagesThroughTheNodesWithTheDatabaseDoingLimitAndOffset) {
  auto nodes = list(documents(120));
  nodes->appear();
  waitForPage(*nodes);
  EXPECT_EQ(nodes->content(), Content::List);
  // The filter labels carry each kind's count, and Entity is listed even with no nodes.
  EXPECT_EQ(nodes->typeFilterLabels(), QStringList({u"All (120)"_s, u"Document (120)"_s, u"Entity (0)"_s}));

  // One page action and what must follow it. read is the last page read expected in the store: the
  // type filter (nullopt for all), then the limit and the offset.
  struct Step {
    const char* name;
    std::function<void()> act;
    int rows;
    const char* range;
    const char* page;
    bool canGoBack;
    bool canGoForward;
    PageRead read;
  };
  // With 120 nodes and 50 per page, page index 2 reads offset 100 and shows 20 rows. Changing the
  // page size keeps the page index, so from page 2 at 50 per page, 25 per page reads offset 25
  // (26–50). At 200 per page the index is clamped to 0.
  const Step steps[] = {
      {"the first page", [] {}, 50, "1\u201350 of 120", "Page 1 / 3", false, true, {std::nullopt, 50, 0}},
      {"the last page",
       [&] { nodes->setCurrentPage(2); },
       20,
       "101\u2013120 of 120",
       "Page 3 / 3",
       true,
       false,
       {std::nullopt, 50, 100}},
      {"one back",
       [&] { nodes->goBack(); },
       50,
       "51\u2013100 of 120",
       "Page 2 / 3",
       true,
       true,
       {std::nullopt, 50, 50}},
      {"25 per page",
       [&] { nodes->setPageSize(25); },
       25,
       "26\u201350 of 120",
       "Page 2 / 5",
       true,
       true,
       {std::nullopt, 25, 25}},
      {"page 4 of 5",
       [&] { nodes->setCurrentPage(3); },
       25,
       "76\u2013100 of 120",
       "Page 4 / 5",
       true,
       true,
       {std::nullopt, 25, 75}},
      // A larger page puts the page back within the new count.
      {"200 per page",
       [&] { nodes->setPageSize(200); },
       120,
       "1\u2013120 of 120",
       "Page 1 / 1",
       false,
       false,
       {std::nullopt, 200, 0}},
      {"past the end",
       [&] { nodes->goForward(); },
       120,
       "1\u2013120 of 120",
       "Page 1 / 1",
       false,
       false,
       {std::nullopt, 200, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    waitForPage(*nodes);
    EXPECT_EQ(nodes->nodes()->rowCount(), step.rows);
    EXPECT_EQ(nodes->rangeText(), QString::fromUtf8(step.range));
    EXPECT_EQ(nodes->pageText(), step.page);
    EXPECT_EQ(nodes->canGoBack(), step.canGoBack);
    EXPECT_EQ(nodes->canGoForward(), step.canGoForward);
    // Only the latest read is compared, because the step that goes past the end adds no read.
    EXPECT_EQ(m_environment.queries().pageReads.back(), step.read);
  }
  // Five steps read a page and the first appear() reads one more, which makes six.
  EXPECT_EQ(m_environment.queries().pageReads.size(), 6u);  // going past the end reads nothing
  std::vector<Uuid> ids;
  for (const GraphNode& n : nodes->nodes()->nodes()) ids.push_back(n.id);
  // The rows come back ordered by node id.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  // A kind without nodes (Entity (0)) clears the page without asking the store.
  nodes->setTypeFilter(TypeFilter::Entity);
  // Entity has a count of 0, so the filter change empties the page without a store read.
  EXPECT_EQ(m_environment.queries().pageReads.size(), 6u);
  EXPECT_EQ(nodes->nodes()->rowCount(), 0);
  EXPECT_EQ(nodes->content(), Content::EmptyState);
  EXPECT_EQ(nodes->emptySymbol(), "list.bullet.rectangle");
  EXPECT_EQ(nodes->emptyTitle(), "No nodes");
  EXPECT_EQ(nodes->emptyHint(), QString());
  EXPECT_EQ(nodes->rangeText(), "0 items");
  // An empty list still reports one page.
  EXPECT_EQ(nodes->pageText(), "Page 1 / 1");
  EXPECT_FALSE(nodes->canGoBack());
  EXPECT_FALSE(nodes->canGoForward());
}

// A page or a search whose read failed showed as an empty list ("No nodes", "No matching nodes
// found"), nothing telling that the nodes are there but could not be read. The empty state now
// says so, and why; the next read that succeeds shows the rows again.
TEST_F(KnowledgeBaseListViewModelTest, APageOrSearchThatCannotBeReadSaysSoInTheEmptyState) {
  auto nodes = list(documents(3));
  const fs::path database = m_environment.registry().databaseURL(m_kb.id);
  // The store is closed before its file is overwritten; the kept bytes restore it later.
  m_environment.closeStore(m_kb);
  std::string kept;
  {
    std::ifstream stream(database, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(stream), {});
  }
  // The same length, filled with 'x', leaves a file of the right size that is not a readable
  // database.
  std::ofstream(database, std::ios::binary | std::ios::trunc) << std::string(kept.size(), 'x');
  // The expected message names the database's full path.
  const QString damaged = u"The file "_s + QString::fromStdString(database.string()) +
                          u" is damaged and cannot be read. Restore it from a backup if you have one."_s;

  const struct {
    const char* name;
    std::function<void()> read;
  } reads[] = {
      {"a page", [&] { nodes->appear(); }},
      {"a search", [&] { nodes->setSearchText(u"doc"_s); }},
  };
  // Both a page read and a search must end in the failure state. Each flag is waited on, because
  // either kind of read may be running.
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    read.read();
    waitForPage(*nodes);
    waitForSearch(*nodes);
    EXPECT_EQ(nodes->content(), Content::EmptyState);
    EXPECT_EQ(nodes->nodes()->rowCount(), 0);
    EXPECT_EQ(nodes->emptySymbol(), "exclamationmark.triangle");
    EXPECT_EQ(nodes->emptyTitle(), "The nodes could not be read");
    EXPECT_EQ(nodes->emptyHint(), damaged);
    EXPECT_EQ(nodes->readFailure(), damaged);
  }

  // Restoring the original bytes lets the next read succeed. clearSearch then starts a page read,
  // which shows the rows and clears readFailure.
  std::ofstream(database, std::ios::binary | std::ios::trunc) << kept;
  nodes->clearSearch();
  waitForPage(*nodes);
  EXPECT_EQ(nodes->content(), Content::List);
  EXPECT_EQ(nodes->nodes()->rowCount(), 3);
  EXPECT_EQ(nodes->readFailure(), QString());
  EXPECT_EQ(nodes->emptyTitle(), "No nodes");
}

TEST_F(KnowledgeBaseListViewModelTest, TurningAPageResetsTheListOnceWithTheNewRows) {
  auto nodes = list(documents(120));
  nodes->appear();
  waitForPage(*nodes);
  // The rows of each reset, as a view rebuilding its delegates sees them.
  std::vector<std::vector<std::string>> resets;
  // Each reset records the labels present at that moment, which are the rows a view would rebuild
  // from.
  QObject::connect(nodes->nodes(), &QAbstractItemModel::modelReset,
                   [&] { resets.push_back(labels(*nodes)); });
  const std::pair<const char*, std::function<void()>> turns[] = {
      {"forward", [&] { nodes->goForward(); }},
      {"to the last page", [&] { nodes->setCurrentPage(2); }},
      {"back", [&] { nodes->goBack(); }},
      {"a smaller page", [&] { nodes->setPageSize(25); }},
  };
  for (const auto& [name, turn] : turns) {
    SCOPED_TRACE(name);
    const std::vector<std::string> before = labels(*nodes);
    resets.clear();
    turn();
    // Checked straight after the action: the old rows stay until the read ends.
    EXPECT_EQ(labels(*nodes), before);  // the old rows stay while the page is read
    waitForPage(*nodes);
    // Exactly one reset per turn, and its rows differ from the page before.
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_NE(resets.front(), before);
  }
}

TEST_F(KnowledgeBaseListViewModelTest, ShowsEachNodeWithItsConnectionCount) {
  const GraphNode report =
      node("report.pdf", NodeType::Document, "A summary", {{"filePath", "/Users/a/Docs/report.pdf"}});
  const GraphNode ada = node("Ada", NodeType::Entity, std::nullopt, {{"entityType", "person"}});
  const GraphNode bob = node("Bob", NodeType::Entity);
  auto nodes = list({report, ada, bob, node("part", NodeType::Chunk)},
                    {edge(report, ada, "contains"), edge(ada, bob, "knows")});
  nodes->appear();
  waitForPage(*nodes);
  EXPECT_THAT(labels(*nodes), UnorderedElementsAreArray({"report.pdf", "Ada", "Bob"}));  // never a chunk
  const NodeListModel& rows = *nodes->nodes();
  std::map<std::string, std::pair<qlonglong, bool>> counts;
  for (int row = 0; row < rows.rowCount(); ++row) {
    const QModelIndex index = rows.index(row);
    counts[index.data(NodeListModel::LabelRole).toString().toStdString()] = {
        index.data(NodeListModel::ConnectionCountRole).toLongLong(),
        index.data(NodeListModel::ShowsConnectionCountRole).toBool()};
    if (index.data(NodeListModel::LabelRole) == u"report.pdf"_s) {
      EXPECT_EQ(index.data(NodeListModel::FileNameRole), u"report.pdf"_s);
      EXPECT_EQ(index.data(NodeListModel::SummaryRole), u"A summary"_s);
      EXPECT_EQ(index.data(NodeListModel::TypeSymbolRole), u"doc.text.fill"_s);
    } else {
      // Only report carries a "filePath", so the other rows report no file.
      EXPECT_FALSE(index.data(NodeListModel::HasFileRole).toBool());
    }
  }
  EXPECT_EQ(counts["report.pdf"], std::pair(qlonglong{1}, true));
  EXPECT_EQ(counts["Ada"], std::pair(qlonglong{2}, true));
  EXPECT_EQ(counts["Bob"], std::pair(qlonglong{1}, true));

  // The type filter goes to the database.
  nodes->setTypeFilter(TypeFilter::Entity);
  waitForPage(*nodes);
  // The filter reaches the store as an Entity read of limit 50 at offset 0.
  EXPECT_EQ(m_environment.queries().pageReads.back(), (PageRead{NodeType::Entity, 50, 0}));
  EXPECT_THAT(labels(*nodes), UnorderedElementsAreArray({"Ada", "Bob"}));
}

// Every keystroke starts the pause again, so a burst of typing reaches the store once, with
// the text as it stands when the pause ends.
TEST_F(KnowledgeBaseListViewModelTest, ADebouncedSearchIssuesOneQuery) {
  auto nodes = list({node("alpha"), node("alphabet"), node("beta")});
  nodes->appear();
  waitForPage(*nodes);
  // Four keystrokes in a row. Each one restarts the pause, so nothing is sent to the store yet.
  for (const QString& text : {u"a"_s, u"al"_s, u"alp"_s, u"alph"_s}) nodes->setSearchText(text);
  EXPECT_TRUE(nodes->isSearching());
  EXPECT_THAT(m_environment.queries().searches, IsEmpty());
  // While the first search of the list waits, the list is empty and its pager stands still.
  EXPECT_EQ(nodes->content(), Content::List);
  EXPECT_EQ(nodes->pageText(), "Page 1 / 1");
  EXPECT_FALSE(nodes->canGoForward());
  waitForSearch(*nodes);
  // Only the text standing when the pause ended, "alph", is searched.
  EXPECT_THAT(m_environment.queries().searches, ElementsAre("alph"));
  EXPECT_THAT(labels(*nodes), UnorderedElementsAreArray({"alpha", "alphabet"}));
  // The search count is 2 out of all 3 stored nodes.
  EXPECT_EQ(nodes->searchCountText(), "2 in search, 3 total");

  // Clearing returns to browsing from the first page, with a read; a search still waiting is dropped.
  nodes->setSearchText(u"bet"_s);
  const auto reads = m_environment.queries().pageReads.size();
  nodes->clearSearch();
  EXPECT_FALSE(nodes->isSearching());
  EXPECT_FALSE(nodes->isSearchMode());
  // clearSearch starts the page read at once, before any event loop runs.
  EXPECT_EQ(m_environment.queries().pageReads.size(), reads + 1);
  waitForPage(*nodes);
  EXPECT_EQ(nodes->nodes()->rowCount(), 3);
  // The dropped "bet" search never reached the store.
  EXPECT_THAT(m_environment.queries().searches, ElementsAre("alph"));
}

// The search text is bound, not spliced into SQL, and LIKE's own characters in it match only
// themselves.
TEST_F(KnowledgeBaseListViewModelTest, SearchTextMatchesLiterally) {
  auto nodes = list({node("100% sure"), node("100 percent"), node("snake_case"), node("snakeXcase"),
                     node("back\\slash"), node("backslash"), node("it's quoted"),
                     node("plain", NodeType::Document, "a \"summary\"")});
  // Each case pairs a search text with the labels it must find. "0%" matches "100% sure" but not
  // "100 percent", and "e_c" does not match "snakeXcase", so % and _ are not wildcards. The
  // quote-and-OR text matches nothing.
  const std::pair<QString, std::vector<std::string>> cases[] = {
      {u"%"_s, {"100% sure"}},     {u"0%"_s, {"100% sure"}},
      {u"_"_s, {"snake_case"}},    {u"e_c"_s, {"snake_case"}},
      {u"\\"_s, {"back\\slash"}},  {u"'"_s, {"it's quoted"}},
      {u"\"summary"_s, {"plain"}}, {u"SNAKE"_s, {"snake_case", "snakeXcase"}},  // ASCII letters ignore case
      {u"') OR 1=1 --"_s, {}},
  };
  for (const auto& [text, found] : cases) {
    SCOPED_TRACE(text.toStdString());
    nodes->setSearchText(text);
    waitForSearch(*nodes);
    EXPECT_THAT(labels(*nodes), UnorderedElementsAreArray(found));
  }
  // The last case found nothing, which gives the search's own empty state.
  EXPECT_EQ(nodes->content(), Content::EmptyState);
  EXPECT_EQ(nodes->emptySymbol(), "magnifyingglass");
  EXPECT_EQ(nodes->emptyTitle(), "No matching nodes found");
  EXPECT_EQ(nodes->emptyHint(), "Try different search terms or adjust filters");
}

TEST_F(KnowledgeBaseListViewModelTest, TheTypeFilterAppliesToSearchResultsAndChunksNeverShow) {
  std::vector<GraphNode> stored;
  for (int i = 0; i < 30; ++i) stored.push_back(node("alpha doc " + std::to_string(i)));
  for (int i = 0; i < 3; ++i) stored.push_back(node("alpha entity " + std::to_string(i), NodeType::Entity));
  for (int i = 0; i < 5; ++i) stored.push_back(node("alpha chunk " + std::to_string(i), NodeType::Chunk));
  for (int i = 0; i < 24; ++i) stored.push_back(node("other " + std::to_string(i)));
  // 30 alpha documents, 3 alpha entities and 24 others make 57 listed nodes; the 5 chunks are left
  // out.
  auto nodes = list(stored);  // 57 nodes that are not chunks
  nodes->setPageSize(25);
  nodes->setSearchText(u"alpha"_s);
  waitForSearch(*nodes);
  // "alpha" matches 30 documents and 3 entities, and no chunks, for 33.
  EXPECT_EQ(nodes->totalCount(), 33);
  EXPECT_EQ(nodes->rangeText(), "1\u201325 of 33");
  EXPECT_EQ(nodes->searchCountText(), "33 in search, 57 total");
  nodes->goForward();
  // Checked without a wait: the second page of 25 holds rows 26 to 33, which is 8 rows.
  EXPECT_EQ(nodes->rangeText(), "26\u201333 of 33");
  EXPECT_EQ(nodes->nodes()->rowCount(), 8);

  // A new filter searches again from the first page.
  nodes->setTypeFilter(TypeFilter::Entity);
  // The page index returns to 0 as soon as the filter changes, before the new search ends.
  EXPECT_EQ(nodes->currentPage(), 0);
  waitForSearch(*nodes);
  EXPECT_EQ(m_environment.queries().searches.size(), 2u);
  EXPECT_THAT(labels(*nodes),
              UnorderedElementsAreArray({"alpha entity 0", "alpha entity 1", "alpha entity 2"}));
  EXPECT_EQ(nodes->searchCountText(),
            "3 in search, 57 total");  // the total is all nodes, whatever the filter
  nodes->setTypeFilter(TypeFilter::All);
  waitForSearch(*nodes);
  EXPECT_EQ(nodes->totalCount(), 33);
}

TEST_F(KnowledgeBaseListViewModelTest, OpensAChosenNodeAndItsViewInGraphClosesItFirst) {
  auto nodes = list({node("report.pdf")});
  nodes->appear();
  waitForPage(*nodes);
  nodes->selectNode(0);
  ASSERT_NE(nodes->selectedNode(), nullptr);
  EXPECT_EQ(nodes->selectedNode()->label(), "report.pdf");
  // Closing the node page clears the list's selection.
  nodes->selectedNode()->close();
  EXPECT_EQ(nodes->selectedNode(), nullptr);

  nodes->selectNode(0);
  QSignalSpy switchToGraph(nodes.get(), &KnowledgeBaseListViewModel::switchToGraphRequested);
  // This handler runs during the emission, so it checks that the selection was cleared before
  // switchToGraphRequested is emitted.
  QObject::connect(nodes.get(), &KnowledgeBaseListViewModel::switchToGraphRequested, nodes.get(),
                   [&] { EXPECT_EQ(nodes->selectedNode(), nullptr); });
  nodes->selectedNode()->viewInGraph();
  EXPECT_EQ(switchToGraph.count(), 1);
  EXPECT_EQ(nodes->selectedNode(), nullptr);
}

// A row's folder button, in the list and among a node page's relationships, shows the node's
// file through the desktop's one reveal: the file manager's D-Bus call, and with no file manager
// to answer (here no session bus at all) the folder holding the file, opened. Never a shell.
TEST_F(KnowledgeBaseListViewModelTest, RevealsARowsFileThroughTheDesktopsFileManagerOrItsFolder) {
  // The session bus points at a path with no bus, so the file manager call fails and the reveal
  // falls back to opening the folder.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  // The path has a space and a '#', so the URL built by fromLocalFile must match exactly.
  const GraphNode report = node("q3 report", NodeType::Document, std::nullopt,
                                {{"filePath", "/home/user/Reports 2024/q3 #1.pdf"}});
  const GraphNode ada = node("Ada", NodeType::Entity);
  auto nodes = list({report, ada}, {edge(report, ada, "mentions")});
  nodes->appear();
  waitForPage(*nodes);
  const QUrl reportFolder = QUrl::fromLocalFile(u"/home/user/Reports 2024"_s);
  // The index of the first row with the label, or the row count when no row has it.
  const auto rowOf = [&](const std::string& label) {
    const auto& shown = nodes->nodes()->nodes();
    return static_cast<int>(
        std::find_if(shown.begin(), shown.end(), [&](const GraphNode& n) { return n.label == label; }) -
        shown.begin());
  };

  // The handler is registered before any reveal, so every opened URL is recorded.
  OpenedFolders opened;
  nodes->revealFile(rowOf("Ada"));  // no "filePath": nothing to show
  EXPECT_THAT(opened.urls, IsEmpty());
  nodes->revealFile(rowOf("q3 report"));
  // The reveal finishes asynchronously, so the test waits for the first URL.
  waitUntil([&] { return !opened.urls.empty(); });
  EXPECT_THAT(opened.urls, ElementsAre(reportFolder));

  nodes->selectNode(rowOf("Ada"));
  NodeDetailViewModel* page = nodes->selectedNode();
  ASSERT_NE(page, nullptr);
  // The page's relationships are only there once its read ends.
  waitUntil([&] { return !page->isLoading(); });
  opened.urls.clear();
  // Ada's only relationship is to the report, so relationship 0 is the report and reveals the same
  // folder.
  page->revealFile(0);
  waitUntil([&] { return !opened.urls.empty(); });
  EXPECT_THAT(opened.urls, ElementsAre(reportFolder));
}

// Reads that the test ends itself.
class HeldQueries : public GraphQueries {
 public:
  using GraphQueries::GraphQueries;
  // Returns the future of the test's promise, so the read ends only when the test finishes the
  // promise, whatever the arguments.
  QFuture<NodesPage> nodesPage(const Uuid&, std::optional<NodeType>, std::int64_t, std::int64_t) override {
    return page.future();
  }
  QFuture<KnowledgeGraph> subgraph(const Uuid&, const Uuid&) override { return neighbourhood.future(); }
  QPromise<NodesPage> page;
  QPromise<KnowledgeGraph> neighbourhood;
};

// A list replaced (its counts changed) or a node page closed while its read runs: the read's
// end, on whatever thread, finds them gone and touches nothing. Qt 6.4's own continuation
// looked at the deleted receiver from the finishing thread.
TEST_F(KnowledgeBaseListViewModelTest, AListOrPageGoneBeforeItsReadEndsIsLeftAlone) {
  KnowledgeGraphStoreCache unused;
  HeldQueries queries(m_environment.registry(), unused);
  // Starting the promises leaves their futures running, so the list and the page both report
  // loading.
  queries.page.start();
  queries.neighbourhood.start();
  auto nodes = std::make_unique<KnowledgeBaseListViewModel>(
      queries, m_kb.id, 1, std::map<NodeType, std::int64_t>{{NodeType::Document, 1}});
  nodes->appear();
  ASSERT_TRUE(nodes->isLoadingPage());
  auto page = std::make_unique<NodeDetailViewModel>(queries, m_kb.id, node("report.pdf"));
  ASSERT_TRUE(page->isLoading());
  // Both are destroyed while their reads are still pending.
  nodes.reset();
  page.reset();

  // The results arrive on another thread after their receivers are gone.
  std::thread([&] {
    queries.page.addResult(GraphQueries::NodesPage{{node("late.pdf")}, {}});
    queries.page.finish();
    queries.neighbourhood.addResult(KnowledgeGraph{});
    queries.neighbourhood.finish();
  }).join();
  // Runs any queued continuations of those reads. The test passes when none of them touches the
  // deleted objects.
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace mindloom

#include "KnowledgeBaseListViewModelTest.moc"
