// Browser benchmark: how long the knowledge-base screen takes to show what the user asks for,
// for a graph of 100,000 nodes (20,000 documents, 50,000 entities, 30,000 chunks, summaries as
// an import writes them) and 300,000 edges, through the view models as the screen drives them:
//   first page     a new node list shown: its first page of 50 and their connection counts
//   page 100       the pager moved from the first page to the hundredth
//   search         from the end of the typing pause to the first page of hits with their
//                  connection counts (the 300 ms pause itself is the design's, not work)
//   relationships  a node's page: its neighbourhood read and its relationship rows made, for an
//                  entity of about 100 edges and for the most connected node
// Each is timed from the call to the rows being in their list model, the reads running on the
// worker pool as on screen; beside it, the same reads of the store called directly on this
// thread. Baseline in the same run: the same SQL statements run by the sqlite3 shell on the same
// file (output formatted into /dev/null), timed as the difference between a shell that runs them
// kShellRepetitions times and one that only opens the file.
// Target: each at most 1.5 times the shell's time and under 50 ms.
// Last, the time an empty read takes to the worker pool and back, which every view model's
// read adds to its store's.
//
// Needs the sqlite3 shell. Usage: browser_bench [work folder]
// (default: browser-bench-data beside the program; the graph is kept there for the next run).

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QtConcurrent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser/GraphQueries.h"
#include "browser/KnowledgeBaseListViewModel.h"
#include "browser/NodeDetailViewModel.h"
#include "browser/NodeListModel.h"
#include "browser/RelationshipListModel.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/async/MainThreadResult.h"

using namespace mindloom;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDocuments = 20'000;
constexpr int kEntities = 50'000;
constexpr int kChunks = 30'000;
constexpr int kEdges = 300'000;
constexpr int kPageSize = KnowledgeBaseListViewModel::kDefaultPageSize;
constexpr int kRuns = 15;
constexpr int kShellRuns = 5;
constexpr int kShellRepetitions = 15;
constexpr double kTargetMilliseconds = 50.0;
constexpr double kTargetRatio = 1.5;
// A word in about one summary of a thousand (see summary()).
constexpr const char* kSearchWord = "quasar";

void require(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "browser_bench: %s\n", what.c_str());
  std::exit(1);
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---- The graph

const std::vector<std::string>& words() {
  static const std::vector<std::string> list = {
      "graph",  "node",   "edge",    "vector", "import", "search", "entity", "document", "summary",
      "file",   "folder", "library", "model",  "query",  "index",  "page",   "record",   "author",
      "report", "system", "network", "table",  "column", "value",  "review", "meeting",  "project",
      "budget", "design", "release", "server", "client", "cache",  "thread", "signal",   "screen"};
  return list;
}

// Text of about `characters` characters of common words; one text in a thousand holds the
// search word.
std::string summary(std::mt19937_64& random, std::size_t characters) {
  std::string text;
  std::uniform_int_distribution<std::size_t> word(0, words().size() - 1);
  const bool holdsSearchWord = std::uniform_int_distribution<int>(0, 999)(random) == 0;
  while (text.size() < characters) {
    if (!text.empty()) text += ' ';
    text += holdsSearchWord && text.size() > characters / 2 && text.find(kSearchWord) == std::string::npos
                ? kSearchWord
                : words()[word(random)];
  }
  return text;
}

GraphNode makeNode(std::mt19937_64& random, NodeType type, int number) {
  GraphNode node;
  node.id = Uuid::random();
  switch (type) {
    case NodeType::Document:
      node.label = "report-" + std::to_string(number) + ".pdf";
      node.summary = summary(random, 500);  // what an import keeps of a document's text
      node.metadata.value = {{"filePath", "/home/user/Documents/" + node.label}, {"sourceFile", node.label}};
      break;
    case NodeType::Entity:
      node.label = words()[static_cast<std::size_t>(number) % words().size()] + " " + std::to_string(number);
      node.summary = summary(random, 80);
      node.metadata.value = {{"entityType", "concept"}};
      break;
    case NodeType::Chunk:
      node.label = "chunk " + std::to_string(number);
      node.summary = summary(random, 500);
      break;
  }
  node.type = type;
  return node;
}

struct Graph {
  std::vector<GraphNode> nodes;  // documents, then entities, then chunks
  std::vector<GraphEdge> edges;
};

// Documents and chunks mention entities, entities relate to entities; the entities a Zipf-like
// draw, so that a few are joined to thousands of nodes, as common names are. No two edges join
// the same two nodes (the store drops a second one).
Graph makeGraph() {
  std::mt19937_64 random(20261215);
  Graph graph;
  for (int i = 0; i < kDocuments; ++i) graph.nodes.push_back(makeNode(random, NodeType::Document, i));
  for (int i = 0; i < kEntities; ++i) graph.nodes.push_back(makeNode(random, NodeType::Entity, i));
  for (int i = 0; i < kChunks; ++i) graph.nodes.push_back(makeNode(random, NodeType::Chunk, i));
  std::vector<double> weights;
  for (int i = 0; i < kEntities; ++i) weights.push_back(1.0 / (i + 10.0));
  std::discrete_distribution<int> entity(weights.begin(), weights.end());
  std::uniform_int_distribution<int> any(0, kDocuments + kEntities + kChunks - 1);
  std::set<std::pair<int, int>> joined;
  const char* relations[] = {"mentions", "contains", "related to", "part of"};
  while (static_cast<int>(graph.edges.size()) < kEdges) {
    const int source = any(random);
    const int target = kDocuments + entity(random);
    if (source == target || !joined.insert({std::min(source, target), std::max(source, target)}).second)
      continue;
    const auto& from = graph.nodes[static_cast<std::size_t>(source)];
    const auto& to = graph.nodes[static_cast<std::size_t>(target)];
    graph.edges.push_back(GraphEdge{Uuid::random(), from.id, to.id, relations[graph.edges.size() % 4],
                                    graph.edges.size() % 3 == 0 ? 0.5 : 1.0});
  }
  return graph;
}

// ---- The sqlite3 shell

std::string blob(const Uuid& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string text = "X'";
  for (const std::byte byte : id.byteSpan()) {
    text += digits[static_cast<unsigned>(byte) >> 4];
    text += digits[static_cast<unsigned>(byte) & 0xF];
  }
  return text + "'";
}

std::string idList(const std::vector<Uuid>& ids) {
  std::string text;
  for (const Uuid& id : ids) text += (text.empty() ? "" : ",") + blob(id);
  return text;
}

// The statements of the store's reads, as the store writes them, with the values bound.
std::string pageSql(int offset) {
  return "SELECT * FROM graphNode WHERE id IN (SELECT id FROM graphNode WHERE type = 'document' UNION ALL "
         "SELECT id FROM graphNode WHERE type = 'entity' ORDER BY id LIMIT " +
         std::to_string(kPageSize) + " OFFSET " + std::to_string(offset) + ") ORDER BY id;\n";
}
std::string countsSql(const std::vector<Uuid>& ids) {
  return "SELECT id, (SELECT COUNT(*) FROM graphEdge e WHERE e.sourceId = n.id OR e.targetId = n.id) AS cnt "
         "FROM graphNode n WHERE n.id IN (" +
         idList(ids) + ");\n";
}
std::string searchSql(const std::string& word) {
  return "SELECT * FROM graphNode WHERE label LIKE '%" + word + "%' ESCAPE '\\' OR summary LIKE '%" + word +
         "%' ESCAPE '\\';\n";
}
std::string subgraphSql(const Uuid& id, const std::vector<Uuid>& ends) {
  std::string sql = "SELECT * FROM graphNode WHERE id = " + blob(id) + ";\n" +
                    "SELECT * FROM graphEdge WHERE sourceId = " + blob(id) + " OR targetId = " + blob(id) +
                    ";\n";
  // In slices of 500 ids, as the store binds them.
  for (std::size_t start = 0; start < ends.size(); start += 500) {
    const std::vector<Uuid> slice(
        ends.begin() + static_cast<std::ptrdiff_t>(start),
        ends.begin() + static_cast<std::ptrdiff_t>(std::min(start + 500, ends.size())));
    sql += "SELECT * FROM graphNode WHERE id IN (" + idList(slice) + ");\n";
  }
  return sql;
}

// Runs `script` in the shell on `file`; its standard output, and the wall time of the run.
std::pair<QByteArray, double> runShell(const fs::path& file, const std::string& script) {
  QProcess shell;
  const auto start = Clock::now();
  shell.start(QStringLiteral("sqlite3"), {QString::fromStdString(file.string())});
  require(shell.waitForStarted(), "cannot start the sqlite3 shell (scripts/setup installs it)");
  shell.write(QByteArray::fromStdString(script));
  shell.closeWriteChannel();
  require(shell.waitForFinished(600'000) && shell.exitCode() == 0,
          "the sqlite3 shell failed: " + shell.readAllStandardError().toStdString());
  const double elapsed = milliseconds(Clock::now() - start);
  return {shell.readAllStandardOutput(), elapsed};
}

// The shell's time for `statements`, less what starting it and opening the file take.
double shellMilliseconds(const fs::path& file, const std::string& statements) {
  std::string repeated = ".output /dev/null\n";
  for (int i = 0; i < kShellRepetitions; ++i) repeated += statements;
  std::vector<double> estimates;
  for (int run = 0; run < kShellRuns; ++run) {
    const double empty =
        runShell(file, ".output /dev/null\nSELECT COUNT(*) FROM graphNode WHERE 0;\n").second;
    const double full = runShell(file, repeated).second;
    estimates.push_back((full - empty) / kShellRepetitions);
  }
  return median(estimates);
}

// The ids the shell reads for `sql`, in its order.
std::vector<std::string> shellIds(const fs::path& file, const std::string& sqlWithoutSemicolon) {
  const QByteArray output = runShell(file, "SELECT hex(id) FROM (" + sqlWithoutSemicolon + ");\n").first;
  std::vector<std::string> ids;
  for (const QByteArray& line : output.split('\n'))
    if (!line.isEmpty()) ids.push_back(line.toStdString());
  return ids;
}

std::string hex(const Uuid& id) {
  const std::string text = blob(id);
  return text.substr(2, text.size() - 3);
}

// ---- Driving the view models

void waitUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (!done()) {
    require(Clock::now() < deadline, "a read did not finish in two minutes");
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);  // sleeps until an event comes
  }
}

// Queries that note when the list's search goes to the store: the end of the typing pause.
class TimedQueries : public GraphQueries {
 public:
  using GraphQueries::GraphQueries;
  QFuture<FoundNodes> searchNodes(const Uuid& knowledgeBaseId, std::string text) override {
    searchIssued = Clock::now();
    return GraphQueries::searchNodes(knowledgeBaseId, std::move(text));
  }
  Clock::time_point searchIssued;
};

std::vector<Uuid> rowIds(const KnowledgeBaseListViewModel& list) {
  std::vector<Uuid> ids;
  for (const GraphNode& node : list.nodes()->nodes()) ids.push_back(node.id);
  return ids;
}

// The median time of `read`, a blocking call of the store's on this thread.
double storeMilliseconds(const std::function<void()>& read) {
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    read();
    times.push_back(milliseconds(Clock::now() - start));
  }
  return median(times);
}

struct Row {
  std::string name;
  double viewModel;
  double store;  // the same reads of the store, called directly
  double shell;
};

void print(const std::vector<Row>& rows) {
  std::printf("\n%-38s %12s %12s %12s %8s\n", "", "view model", "(its store)", "sqlite3", "ratio");
  bool met = true;
  for (const Row& row : rows) {
    const double ratio = row.viewModel / row.shell;
    std::printf("%-38s %9.2f ms %9.2f ms %9.2f ms %7.2fx\n", row.name.c_str(), row.viewModel, row.store,
                row.shell, ratio);
    met = met && ratio <= kTargetRatio && row.viewModel < kTargetMilliseconds;
  }
  std::printf("\ntarget: each at most %.1fx the shell and under %.0f ms: %s\n", kTargetRatio,
              kTargetMilliseconds, met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "browser-bench-data";
  fs::create_directories(work / "Documents");

  KnowledgeGraphStoreCache stores;
  KnowledgeBaseManager registry(work / "Documents", {nullptr, nullptr, &stores});
  const Uuid knowledgeBaseId = *Uuid::fromString("6B1D3F5E-2C4A-4E8B-9F10-0A1B2C3D4E5F");
  const fs::path file = registry.databaseURL(knowledgeBaseId);
  if (stores.store(file)->totalNodeCount() != kDocuments + kEntities + kChunks) {
    std::printf("writing the graph into %s ...\n", file.string().c_str());
    stores.removeStore(file);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    const Graph graph = makeGraph();
    require(stores.store(file)->writeBatch([&](KnowledgeGraphStore::Batch& batch) {
      for (const GraphNode& node : graph.nodes) batch.addNode(node);
      for (const GraphEdge& edge : graph.edges) batch.addEdge(edge);
    }),
            "writing the graph failed");
  }
  const auto store = stores.store(file);
  const auto kinds = store->nodeTypeCounts();
  std::map<NodeType, std::int64_t> listed = kinds;
  listed.erase(NodeType::Chunk);
  const std::int64_t nodeCount = listed[NodeType::Document] + listed[NodeType::Entity];
  require(nodeCount == kDocuments + kEntities && kinds.at(NodeType::Chunk) == kChunks,
          "unexpected node counts");

  TimedQueries queries(registry, stores);
  std::vector<Row> rows;

  // ---- The first page, and page 100
  {
    std::vector<double> first, hundredth;
    std::vector<Uuid> firstIds, hundredthIds;
    for (int run = 0; run < kRuns; ++run) {
      KnowledgeBaseListViewModel list(queries, knowledgeBaseId, nodeCount, listed);
      auto start = Clock::now();
      list.appear();
      waitUntil([&] { return !list.isLoadingPage(); });
      first.push_back(milliseconds(Clock::now() - start));
      firstIds = rowIds(list);
      start = Clock::now();
      list.setCurrentPage(99);
      waitUntil([&] { return !list.isLoadingPage(); });
      hundredth.push_back(milliseconds(Clock::now() - start));
      hundredthIds = rowIds(list);
      require(list.pageText() == QStringLiteral("Page 100 / 1400"), "unexpected pager text");
    }
    // The rows are the shell's rows, in its order, both for the store's statement and for the
    // plainest statement of a page, which reads every row it skips.
    for (const auto& [ids, offset] : {std::pair(firstIds, 0), std::pair(hundredthIds, 99 * kPageSize)}) {
      std::vector<std::string> shown;
      for (const Uuid& id : ids) shown.push_back(hex(id));
      std::string sql = pageSql(offset);
      sql.erase(sql.find(';'));
      require(shown == shellIds(file, sql), "the list's page differs from the shell's");
      require(shown == shellIds(file, "SELECT * FROM graphNode WHERE type != 'chunk' ORDER BY id LIMIT " +
                                          std::to_string(kPageSize) + " OFFSET " + std::to_string(offset)),
              "the list's page differs from the shell's plain page");
    }
    const auto pageRead = [&](int offset) {
      return storeMilliseconds([&, offset] {
        std::vector<Uuid> ids;
        for (const GraphNode& node : store->fetchNodesPage(offset, kPageSize, std::nullopt))
          ids.push_back(node.id);
        store->connectionCounts(ids);
      });
    };
    rows.push_back({"first page (50 rows, their counts)", median(first), pageRead(0),
                    shellMilliseconds(file, pageSql(0) + countsSql(firstIds))});
    rows.push_back({"page 100", median(hundredth), pageRead(99 * kPageSize),
                    shellMilliseconds(file, pageSql(99 * kPageSize) + countsSql(hundredthIds))});
  }

  // ---- A search
  {
    std::vector<double> times;
    std::size_t hits = 0;
    std::vector<Uuid> pageIds;
    for (int run = 0; run < kRuns; ++run) {
      KnowledgeBaseListViewModel list(queries, knowledgeBaseId, nodeCount, listed);
      int countUpdates = 0;
      QObject::connect(list.nodes(), &QAbstractItemModel::dataChanged, [&] { ++countUpdates; });
      list.setSearchText(QString::fromUtf8(kSearchWord));
      waitUntil([&] { return !list.isSearching() && countUpdates > 0; });
      times.push_back(milliseconds(Clock::now() - queries.searchIssued));
      hits = static_cast<std::size_t>(list.totalCount());
      pageIds = rowIds(list);
    }
    std::string sql = searchSql(kSearchWord);
    sql.erase(sql.find(';'));
    const std::string shellCount =
        runShell(file, "SELECT COUNT(*) FROM (" + sql + ") WHERE type != 'chunk';\n")
            .first.trimmed()
            .toStdString();
    require(std::to_string(hits) == shellCount,
            "the search found " + std::to_string(hits) + " nodes, the shell " + shellCount);
    const double storeTime = storeMilliseconds([&] {
      store->searchNodes(kSearchWord);
      store->connectionCounts(pageIds);
    });
    rows.push_back({"search (" + std::to_string(hits) + " hits)", median(times), storeTime,
                    shellMilliseconds(file, searchSql(kSearchWord) + countsSql(pageIds))});
  }

  // ---- A node's relationships: an entity of about 100 edges, and the most connected node
  {
    std::vector<Uuid> entityIds;
    for (int offset = 0;; offset += 5'000) {
      const auto page = store->fetchNodesPage(offset, 5'000, NodeType::Entity);
      if (page.empty()) break;
      for (const GraphNode& node : page) entityIds.push_back(node.id);
    }
    const auto degrees = store->connectionCounts(entityIds);
    const auto closestTo = [&](std::int64_t wanted) {
      return std::min_element(degrees.begin(), degrees.end(), [&](const auto& a, const auto& b) {
        return std::llabs(a.second - wanted) < std::llabs(b.second - wanted);
      });
    };
    const auto typical = closestTo(100);
    const auto hub = std::max_element(degrees.begin(), degrees.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [id, degree] : {*typical, *hub}) {
      const GraphNode node = *store->fetchNode(id);
      std::vector<double> times;
      int relationshipRows = 0;
      for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        NodeDetailViewModel page(queries, knowledgeBaseId, node);
        waitUntil([&] { return !page.isLoading(); });
        times.push_back(milliseconds(Clock::now() - start));
        require(page.connectionCount() == degree, "the page counts another number of connections");
        relationshipRows = page.relationships()->rowCount();
      }
      require(relationshipRows == degree, "a relationship has no row");
      std::vector<Uuid> ends{id};
      for (const GraphNode& end : store->subgraph(id).nodes)
        if (end.id != id) ends.push_back(end.id);
      rows.push_back({"relationships (" + std::to_string(degree) + " edges)", median(times),
                      storeMilliseconds([&, id = id] { store->subgraph(id); }),
                      shellMilliseconds(file, subgraphSql(id, ends))});
    }
  }

  // What the view models add to a read of any size: the read handed to the worker pool and its
  // result handed back to this thread's event loop, with both threads idle for a moment before,
  // as they are between a user's steps.
  std::vector<double> handOvers;
  for (int run = 0; run < kRuns; ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    bool applied = false;
    const auto start = Clock::now();
    platform::async::onMainThread(QtConcurrent::run([] { return 0; }), &application,
                                  [&](int) { applied = true; });
    waitUntil([&] { return applied; });
    handOvers.push_back(milliseconds(Clock::now() - start));
  }

  std::printf("browser_bench: %d nodes, %d edges; medians of %d runs (the shell: %d runs of %d)\n",
              kDocuments + kEntities + kChunks, kEdges, kRuns, kShellRuns, kShellRepetitions);
  print(rows);
  std::printf("(an empty read handed to the worker pool and back: %.2f ms)\n", median(handOvers));
  return 0;
}
