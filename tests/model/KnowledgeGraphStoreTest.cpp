/*
 * Tests KnowledgeGraphStore, a SQLite store of graph nodes and edges. It covers schema creation
 * and upgrade, node and edge writes, batches, entity lookup, counts, paging, subgraphs, search,
 * unreadable rows, and a file that cannot be opened. Helpers build nodes of each kind with random
 * ids. ConnectionHook runs a callback on each connection opened while it exists, which reaches the
 * store's private connection. StatementTrace attached there records each statement with its bound
 * values, and tableReads replays them under EXPLAIN QUERY PLAN on a separate connection to check
 * how each table is read. Raw connections write and read rows behind the store's back.
 */
#include "model/KnowledgeGraphStore.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <utility>

#include "platform/sqlite/Connection.h"
#include "platform/sqlite/Migrator.h"
#include "platform/sqlite/Statement.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Only messages from this logger are compared in the expectations below.
constexpr const char* kLogger = "ziz.mindloom.storage/graph";

// Each helper gives a new random id and leaves summary and metadata empty.
GraphNode document(std::string label) {
  return {Uuid::random(), std::move(label), NodeType::Document, {}, {}};
}
GraphNode entity(std::string label) { return {Uuid::random(), std::move(label), NodeType::Entity, {}, {}}; }
GraphNode chunk(std::string label) { return {Uuid::random(), std::move(label), NodeType::Chunk, {}, {}}; }
// The edge points from the first node to the second; relation and weight default to "mentions" and
// 1.0.
GraphEdge edge(const GraphNode& from, const GraphNode& to, std::string relation = "mentions",
               double weight = 1.0) {
  return {Uuid::random(), from.id, to.id, std::move(relation), weight};
}

std::vector<std::string> labels(const std::vector<GraphNode>& nodes) {
  std::vector<std::string> result;
  for (const auto& node : nodes) result.push_back(node.label);
  return result;
}

// Calls a function with each SQLite connection opened while it exists, so that a test reaches
// the connection a store keeps to itself. One at a time.
class ConnectionHook {
 public:
  // sqlite3_auto_extension makes SQLite call run for each connection opened afterwards in the
  // process, and s_current sends that call to the living hook, so only one hook may exist at a
  // time.
  explicit ConnectionHook(std::function<void(sqlite3*)> onOpen) : m_onOpen(std::move(onOpen)) {
    s_current = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&ConnectionHook::run));
  }
  // Unregistering and clearing s_current keeps connections opened later, in this test or others,
  // from being hooked.
  ~ConnectionHook() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&ConnectionHook::run));
    s_current = nullptr;
  }
  ConnectionHook(const ConnectionHook&) = delete;
  ConnectionHook& operator=(const ConnectionHook&) = delete;

 private:
  // Has the signature of an extension entry point; returning SQLITE_OK lets the connection open
  // normally.
  static int run(sqlite3* db, const char**, const sqlite3_api_routines*) {
    if (s_current) s_current->m_onOpen(db);
    return SQLITE_OK;
  }

  static inline ConnectionHook* s_current = nullptr;
  const std::function<void(sqlite3*)> m_onOpen;
};

// The statements a connection runs, with their bound values written in, in the order they start.
class StatementTrace {
 public:
  // SQLITE_TRACE_STMT calls record as each statement starts running.
  void attach(sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementTrace::record, this); }
  // Hands back the statements recorded so far and empties the list, so each operation's statements
  // can be taken apart from the others.
  std::vector<std::string> take() { return std::exchange(m_statements, {}); }

 private:
  static int record(unsigned, void* context, void* statement, void* text) {
    if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;  // trigger lines
    // The expanded text has the bound values written in, so it can be replayed alone; the memory
    // comes from SQLite, and freeing a null result does nothing.
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (expanded) static_cast<StatementTrace*>(context)->m_statements.emplace_back(expanded);
    sqlite3_free(expanded);
    return 0;
  }

  std::vector<std::string> m_statements;
};

// The lines of the statements' query plans that say how each table is read or sorted.
std::vector<std::string> tableReads(const std::filesystem::path& file,
                                    const std::vector<std::string>& statements) {
  // A separate connection on the same file, opened after the hook is gone, so its statements are
  // not traced.
  platform::sqlite::Connection raw(file);
  std::vector<std::string> reads;
  for (const std::string& sql : statements) {
    // Transaction statements have no query plan to explain.
    if (sql.starts_with("BEGIN") || sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK")) continue;
    auto plan = raw.prepare("EXPLAIN QUERY PLAN " + sql);
    while (plan.step()) {
      // Column 3 of an EXPLAIN QUERY PLAN row is its detail text.
      std::string detail = plan.columnText(3);
      // Keeps only lines that name how a table is read (SCAN or SEARCH) or a temporary b-tree used
      // for sorting.
      if (detail.starts_with("SCAN ") || detail.starts_with("SEARCH ") || detail.starts_with("USE TEMP"))
        reads.push_back(std::move(detail));
    }
  }
  return reads;
}

// A read that seeks rows of `table` through an index ("<index> (<constraints>)").
Matcher<std::string> seeks(const std::string& table, const std::string& indexAndConstraints) {
  // For example, "SEARCH graphNode USING INDEX sqlite_autoindex_graphNode_1 (id=?)" matches
  // seeks("graphNode", "sqlite_autoindex_graphNode_1 (id=?)"), and ending on "INDEX ..." also
  // admits a covering index.
  return AllOf(StartsWith("SEARCH " + table + " USING "), EndsWith("INDEX " + indexAndConstraints));
}
// A read of every row of `table`, or of every entry of one of its indexes.
Matcher<std::string> scans(const std::string& table) { return StartsWith("SCAN " + table); }

class KnowledgeGraphStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return m_folder / "kb.sqlite"; }
  // Writes a row behind the store's back, the way another program or an older version might.
  void insertRawNode(const std::string& valuesSql) {
    platform::sqlite::Connection raw(file());
    // The caller supplies the whole VALUES list, so rows the store would never write can be
    // inserted.
    raw.execute("INSERT INTO graphNode (id, label, type, summary, metadata) VALUES " + valuesSql);
  }

  testing::TemporaryFolder m_folder;
  testing::LogCapture m_log;
  // Declared after the folder and the log capture, so the folder exists and the store's first log
  // message is captured when it opens.
  KnowledgeGraphStore m_store{file()};
};

TEST_F(KnowledgeGraphStoreTest, CreatesTheSchemaOnceAndReopensQuietly) {
  EXPECT_THAT(m_log.messages(kLogger), ElementsAre("Database initialized at: " + file().string()));
  const GraphNode kept = document("kept");
  m_store.addNode(kept);
  // A second store over the same file reads the node the first one wrote.
  KnowledgeGraphStore reopened(file());
  EXPECT_EQ(reopened.fetchNode(kept.id), kept);
  platform::sqlite::Connection raw(file());
  // The last two characters are the notnull flag and the primary key position, so "id TEXT 01" is
  // the nullable key and each "10" is a required column outside the key.
  auto columns = raw.prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info('graphEdge')");
  std::vector<std::string> described;
  while (columns.step())
    described.push_back(columns.columnText(0) + " " + columns.columnText(1) + " " + columns.columnText(2) +
                        columns.columnText(3));
  EXPECT_THAT(described, ElementsAre("id TEXT 01", "sourceId TEXT 10", "targetId TEXT 10", "relation TEXT 10",
                                     "weight DOUBLE 10"));
}

TEST_F(KnowledgeGraphStoreTest, RoundTripsNodesWithAndWithoutSummary) {
  GraphNode withSummary = entity("Ada");
  withSummary.summary = "mathematician";
  withSummary.metadata.value = {{"entityType", "person"}, {"path", "a/b \"c\""}};
  const GraphNode bare = document("bare");
  m_store.addNode(withSummary);
  m_store.addNode(bare);

  const auto readBack = m_store.fetchNode(withSummary.id);
  ASSERT_TRUE(readBack);
  EXPECT_EQ(readBack->summary, "mathematician");
  EXPECT_EQ(readBack->metadata, withSummary.metadata);
  EXPECT_EQ(m_store.fetchNode(bare.id)->summary, std::nullopt);

  platform::sqlite::Connection raw(file());
  auto row =
      raw.prepare("SELECT typeof(summary), metadata, typeof(id), length(id) FROM graphNode WHERE id = ?");
  // Ids are bound as raw bytes, because the row stores them that way.
  row.bind(1, bare.id.byteSpan());
  ASSERT_TRUE(row.step());
  // A missing summary is stored as SQL NULL, and empty metadata as the text "{}".
  EXPECT_EQ(row.columnText(0), "null");
  EXPECT_EQ(row.columnText(1), "{}");
  // The id is a 16-byte blob, not its text form.
  EXPECT_EQ(row.columnText(2), "blob");
  EXPECT_EQ(row.columnInt64(3), 16);
}

TEST_F(KnowledgeGraphStoreTest, SavingAnExistingNodeUpdatesItInPlaceAndKeepsItsEdges) {
  GraphNode a = document("first label");
  const GraphNode b = entity("b");
  m_store.addNode(a);
  m_store.addNode(b);
  m_store.addEdge(edge(a, b));
  a.label = "second label";
  // Saving the same id again changes the label in place.
  m_store.addNode(a);
  const KnowledgeGraph graph = m_store.fetchGraph();
  EXPECT_THAT(labels(graph.nodes), UnorderedElementsAre("second label", "b"));
  EXPECT_THAT(graph.edges, SizeIs(1));  // a delete-and-insert would have cascaded to the edge
}

TEST_F(KnowledgeGraphStoreTest, KeepsOneEdgePerPairOfNodes) {
  const GraphNode a = entity("a"), b = entity("b");
  m_store.addNode(a);
  m_store.addNode(b);
  const GraphEdge first = edge(a, b, "likes", 0.5);
  m_store.addEdge(first);
  m_log.clear();
  // The same pair in the other direction, with another relation and weight, is skipped without a
  // log line; so is an exact repeat of the first edge.
  m_store.addEdge(edge(b, a, "dislikes", 0.9));
  m_store.addEdge(edge(a, b, "likes", 0.5));
  EXPECT_THAT(m_store.fetchGraph().edges, ElementsAre(first));
  EXPECT_THAT(m_log.messages(kLogger), IsEmpty());
}

TEST_F(KnowledgeGraphStoreTest, AnEdgeToAMissingNodeIsRefusedAndLogged) {
  const GraphNode a = entity("a");
  m_store.addNode(a);
  // The target was never saved, so the edge is refused and one error is logged.
  m_store.addEdge(edge(a, entity("never stored")));
  EXPECT_THAT(m_store.fetchGraph().edges, IsEmpty());
  ASSERT_THAT(m_log.messages(kLogger, spdlog::level::err), SizeIs(1));
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err)[0], ::testing::StartsWith("Failed to add edge: "));
}

TEST_F(KnowledgeGraphStoreTest, ABatchCommitsItsWritesTogetherAndSkipsOnlyAFailedOne) {
  const GraphNode doc = document("notes.txt");
  std::optional<GraphNode> ada;
  const bool committed = m_store.writeBatch([&](KnowledgeGraphStore::Batch& batch) {
    EXPECT_TRUE(batch.addNode(doc));
    // Returns the found or created node as an optional; the summary is given only here.
    ada = batch.findOrCreateEntityNode("Ada", "Person", std::string("mathematician"));
    ASSERT_TRUE(ada);
    // Found again inside the same transaction, so one file's repeated entity is one node.
    EXPECT_EQ(batch.findOrCreateEntityNode("ADA", "Person", std::nullopt), ada);
    batch.addEdge(edge(doc, *ada, "contains"));
    batch.addEdge(edge(*ada, entity("never stored"), "knows"));  // refused; the rest stays
    batch.addEdge(edge(*ada, doc, "contains"));                  // the pair is already joined
  });
  // The refused edge does not stop the batch from committing the node, the entity and the one
  // edge.
  EXPECT_TRUE(committed);
  const KnowledgeGraph graph = m_store.fetchGraph();
  EXPECT_THAT(labels(graph.nodes), UnorderedElementsAre("notes.txt", "Ada"));
  ASSERT_THAT(graph.edges, SizeIs(1));
  EXPECT_EQ(graph.edges[0].relation, "contains");
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err), ElementsAre(StartsWith("Failed to add edge: ")));
}

TEST_F(KnowledgeGraphStoreTest, ABatchThatFailsLeavesNothingBehind) {
  const GraphNode doc = document("notes.txt");
  const bool committed = m_store.writeBatch([&](KnowledgeGraphStore::Batch& batch) {
    batch.addNode(doc);
    batch.findOrCreateEntityNode("Ada", "Person", std::nullopt);
    // An exception from the callback rolls the whole batch back, makes writeBatch return false and
    // logs the exception's message.
    throw std::runtime_error("cut off");
  });
  EXPECT_FALSE(committed);
  EXPECT_TRUE(m_store.fetchGraph().isEmpty());
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err), ElementsAre("Failed to write batch: cut off"));
}

TEST_F(KnowledgeGraphStoreTest, FindsEntitiesIgnoringCaseButMatchesWildcardsLiterally) {
  const auto apple = m_store.findOrCreateEntityNode("apple", "fruit", std::string("red"));
  ASSERT_TRUE(apple);
  // The metadata holds only the entity type; the summary is kept in its own field.
  EXPECT_EQ(apple->metadata.value, (std::map<std::string, std::string>{{"entityType", "fruit"}}));
  // A document with the same label as the entity, which the entity lookup below must not return.
  m_store.addNode(document("Apple"));

  // A differently cased label finds the stored entity, and the new type and summary are ignored.
  const auto again = m_store.findOrCreateEntityNode("APPLE", "company", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, apple->id);
  EXPECT_EQ(again->summary, "red");  // returned as stored
  EXPECT_EQ(again->metadata.value.at("entityType"), "fruit");

  // Labels come from model output: a "_" or "%" in them must not match other entities.
  const struct {
    const char* label;
    bool matchesApple;
  } cases[] = {{"A_ple", false}, {"%", false}, {"app%", false}, {"Apple", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = m_store.findOrCreateEntityNode(c.label, "thing", std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id == apple->id, c.matchesApple);
  }
  const auto literal = m_store.findOrCreateEntityNode("A_ple", "thing", std::nullopt);
  EXPECT_EQ(literal->label, "A_ple");  // the one created above, found again
  // Four entities: apple plus the new "A_ple", "%" and "app%"; the repeated "A_ple" and the
  // "Apple" lookup make none.
  EXPECT_EQ(m_store.nodeTypeCounts().at(NodeType::Entity), 4);
}

TEST_F(KnowledgeGraphStoreTest, CountsAndPagesByKind) {
  for (int i = 0; i < 3; ++i) m_store.addNode(document("doc " + std::to_string(i)));
  // Only the kinds present are counted; there are no zero entries for the others.
  EXPECT_EQ(m_store.nodeTypeCounts(), (std::map<NodeType, std::int64_t>{{NodeType::Document, 3}}));
  m_store.addNode(entity("e"));
  m_store.addNode(chunk("c"));
  EXPECT_EQ(m_store.totalNodeCount(), 5);

  // With no kind given, chunks are left out: four of the five nodes, ordered by id.
  auto all = m_store.fetchNodesPage(0, 100, std::nullopt);
  EXPECT_THAT(labels(all), UnorderedElementsAre("doc 0", "doc 1", "doc 2", "e"));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.id < b.id; }));
  EXPECT_THAT(labels(m_store.fetchNodesPage(0, 100, NodeType::Chunk)), ElementsAre("c"));

  const struct {
    std::int64_t offset, limit;
    std::size_t expected;
  } pages[] = {{0, 2, 2}, {2, 2, 2}, {3, 10, 1}, {4, 10, 0}, {0, 0, 0}, {0, -1, 0}};
  for (const auto& page : pages) {
    SCOPED_TRACE(::testing::Message() << page.offset << "+" << page.limit);
    const auto nodes = m_store.fetchNodesPage(page.offset, page.limit, std::nullopt);
    ASSERT_THAT(nodes, SizeIs(page.expected));
    if (!nodes.empty()) {
      // A page starts at the node at its offset in the full ordered list.
      EXPECT_EQ(nodes.front(), all[static_cast<std::size_t>(page.offset)]);
    }
  }
}

TEST_F(KnowledgeGraphStoreTest, CountsConnectionsOncePerEdge) {
  const GraphNode a = entity("a"), b = entity("b"), lonely = entity("lonely");
  for (const auto& n : {a, b, lonely}) m_store.addNode(n);
  // A self-loop counts once for its node, so a has 2 connections: the loop and the edge to b.
  m_store.addEdge(edge(a, a, "self"));
  m_store.addEdge(edge(a, b));
  const Uuid unknown = Uuid::random();
  // A repeated id shows up once in the result, and unknown or unconnected ids count 0.
  EXPECT_EQ(m_store.connectionCounts({a.id, b.id, lonely.id, unknown, a.id}),
            (std::map<Uuid, std::int64_t>{{a.id, 2}, {b.id, 1}, {lonely.id, 0}, {unknown, 0}}));
  EXPECT_THAT(m_store.connectionCounts({}), IsEmpty());
}

TEST_F(KnowledgeGraphStoreTest, SubgraphTakesOneHop) {
  const GraphNode centre = entity("centre"), left = entity("left"), right = entity("right"),
                  far = entity("far");
  for (const auto& n : {centre, left, right, far}) m_store.addNode(n);
  const GraphEdge in = edge(left, centre), out = edge(centre, right), between = edge(left, right),
                  beyond = edge(right, far), self = edge(centre, centre);
  for (const auto& e : {in, out, between, beyond, self}) m_store.addEdge(e);

  // The centre, its direct neighbours, and only the edges that touch the centre: left to right is
  // left out though both its ends are in the result.
  const KnowledgeGraph graph = m_store.subgraph(centre.id);
  EXPECT_THAT(labels(graph.nodes), UnorderedElementsAre("centre", "left", "right"));
  EXPECT_THAT(graph.edges, UnorderedElementsAre(in, out, self));

  const GraphNode alone = entity("alone");
  m_store.addNode(alone);
  EXPECT_EQ(m_store.subgraph(alone.id), (KnowledgeGraph{{alone}, {}}));
  // An unknown id gives an empty graph, while a node without edges comes back alone.
  EXPECT_TRUE(m_store.subgraph(Uuid::random()).isEmpty());
}

TEST_F(KnowledgeGraphStoreTest, SearchMatchesTextLiterally) {
  GraphNode summarised = entity("plain");
  summarised.summary = "see my doc";
  for (const auto& n : {entity("50% off"), entity("500 apples"), entity("axb"), entity("a_b"), summarised,
                        entity("back\\slash")})
    m_store.addNode(n);
  const struct {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {"50%", {"50% off"}},    {"a_b", {"a_b"}}, {"DOC", {"plain"}},
      {"\\", {"back\\slash"}}, {"zzz", {}},      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(labels(m_store.searchNodes(c.text)), ::testing::UnorderedElementsAreArray(c.expected));
  }
  // Puts a backslash before each %, _ and backslash: "100%_\x" becomes 100\%\_\\x.
  EXPECT_EQ(KnowledgeGraphStore::escapeLikePattern("100%_\\x"), "100\\%\\_\\\\x");
}

TEST_F(KnowledgeGraphStoreTest, OneUnreadableRowFailsTheWholeQuery) {
  m_store.addNode(document("good"));
  const struct {
    const char* name;
    const char* values;
  } cases[] = {
      {"metadata not JSON", "(randomblob(16), 'x', 'entity', NULL, 'not json')"},
      {"metadata an array", "(randomblob(16), 'x', 'entity', NULL, '[\"a\"]')"},
      {"metadata with a number", "(randomblob(16), 'x', 'entity', NULL, '{\"a\":1}')"},
      {"capitalised type", "(randomblob(16), 'x', 'Entity', NULL, '{}')"},
      {"short id", "(randomblob(15), 'x', 'entity', NULL, '{}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One bad row beside the good one; the whole fetch comes back empty and logs a single error.
    insertRawNode(c.values);
    m_log.clear();
    EXPECT_TRUE(m_store.fetchGraph().isEmpty());
    EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
                ElementsAre(::testing::StartsWith("Failed to fetch graph: ")));
    // Removes the bad row before the next case.
    platform::sqlite::Connection(file()).execute("DELETE FROM graphNode WHERE label = 'x'");
  }
  // With the bad rows gone, the good node is read again.
  EXPECT_THAT(m_store.fetchGraph().nodes, SizeIs(1));
}

TEST_F(KnowledgeGraphStoreTest, ReadsIdentifiersStoredAsText) {
  const auto id = *Uuid::fromString("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  // A lower-case text id is read as the same Uuid as its 16-byte form.
  insertRawNode("('3f2504e0-4f89-11d3-9a0c-0305e82c3301', 'texty', 'document', NULL, '{}')");
  const auto nodes = m_store.fetchGraph().nodes;
  ASSERT_THAT(nodes, SizeIs(1));
  EXPECT_EQ(nodes[0].id, id);
}

TEST(KnowledgeGraphStoreQueryPlanTest, EveryFilterSeeksThroughAnIndex) {
  testing::TemporaryFolder folder;
  const auto file = folder / "kb.sqlite";
  StatementTrace trace;
  std::unique_ptr<KnowledgeGraphStore> store;
  {
    // The hook lasts only while the store opens, so only the store's connection is traced.
    ConnectionHook hook([&](sqlite3* db) { trace.attach(db); });
    store = std::make_unique<KnowledgeGraphStore>(file);
  }
  const GraphNode alice = entity("alice"), bob = entity("bob"), report = document("report");
  for (const auto& n : {alice, bob, report}) store->addNode(n);
  store->addEdge(edge(report, alice));
  // Drops the statements of the setup writes, so the first case sees only its own.
  trace.take();

  // SQLite's automatic index for the graphNode primary key.
  const std::string byId = "sqlite_autoindex_graphNode_1 (id=?)";
  // Either edge index finds the edge between two given nodes.
  const Matcher<std::string> byBothEnds =
      AnyOf(seeks("graphEdge", "graphEdgeBySource (sourceId=? AND targetId=?)"),
            seeks("graphEdge", "graphEdgeByTarget (targetId=? AND sourceId=?)"));
  const struct {
    const char* operation;
    std::function<void(KnowledgeGraphStore&)> run;
    // The table reads each operation's statements must show, in the order they run.
    std::vector<Matcher<std::string>> reads;
  } cases[] = {
      {"save a node", [&](auto& s) { s.addNode(document("new")); }, {seeks("graphNode", byId)}},
      {"find an entity by label",
       [](auto& s) { s.findOrCreateEntityNode("ALICE", "person", std::nullopt); },
       {seeks("graphNode", "graphNodeByTypeAndLabel (type=? AND label>? AND label<?)")}},
      {"join two nodes",
       [&](auto& s) { s.addEdge(edge(alice, bob)); },
       {byBothEnds, byBothEnds, seeks("graphEdge", "sqlite_autoindex_graphEdge_1 (id=?)")}},
      {"page one kind",
       [](auto& s) { s.fetchNodesPage(1, 10, NodeType::Entity); },
       {seeks("graphNode", "graphNodeByType (type=?)")}},
      {"page every kind but chunks",
       [](auto& s) { s.fetchNodesPage(1, 10, std::nullopt); },
       {seeks("graphNode", byId), seeks("graphNode", "graphNodeByType (type=?)"),
        seeks("graphNode", "graphNodeByType (type=?)")}},
      {"count connections",
       [&](auto& s) {
         s.connectionCounts({alice.id, report.id});
       },
       {seeks("n", byId), seeks("e", "graphEdgeBySource (sourceId=?)"),
        seeks("e", "graphEdgeByTarget (targetId=?)")}},
      {"take a subgraph",
       [&](auto& s) { s.subgraph(alice.id); },
       {seeks("graphNode", byId), seeks("graphEdge", "graphEdgeBySource (sourceId=?)"),
        seeks("graphEdge", "graphEdgeByTarget (targetId=?)"), seeks("graphNode", byId)}},
      {"fetch a node", [&](auto& s) { s.fetchNode(bob.id); }, {seeks("graphNode", byId)}},
      // These read every row by design: they have no filter, or (the search) one that matches
      // inside the text, which no ordered index can seek.
      {"count each kind", [](auto& s) { s.nodeTypeCounts(); }, {scans("graphNode")}},
      {"count all nodes", [](auto& s) { s.totalNodeCount(); }, {scans("graphNode")}},
      {"fetch the graph", [](auto& s) { s.fetchGraph(); }, {scans("graphNode"), scans("graphEdge")}},
      {"search text", [](auto& s) { s.searchNodes("li"); }, {scans("graphNode")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    c.run(*store);
    // Replays the traced statements and compares their table reads in order.
    EXPECT_THAT(tableReads(file, trace.take()), ElementsAreArray(c.reads));
  }
}

TEST(KnowledgeGraphStoreLimitTest, ReadsNeighbourhoodsLargerThanAStatementMayBind) {
  // 1,200 neighbours, far more than the lowered limit of 100 parameters per statement.
  constexpr std::int64_t kNeighbours = 1'200;
  // The build's own limit (far above what the store binds at once), and one lowered below it.
  for (const int parameterLimit : {-1, 100}) {
    SCOPED_TRACE(parameterLimit);
    testing::TemporaryFolder folder;
    testing::LogCapture log;
    const auto file = folder / "kb.sqlite";
    std::unique_ptr<KnowledgeGraphStore> store;
    {
      // Applied only to the store's connection, which opens while the hook exists; the raw
      // connection below keeps the default.
      ConnectionHook hook(
          [&](sqlite3* db) { sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, parameterLimit); });
      store = std::make_unique<KnowledgeGraphStore>(file);
    }
    const GraphNode hub = entity("hub");
    store->addNode(hub);
    {
      platform::sqlite::Connection raw(file);
      // A recursive query adds chunk nodes numbered 1 to 1,200.
      raw.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kNeighbours) +
                  ") INSERT INTO graphNode (id, label, type, summary, metadata) "
                  "SELECT randomblob(16), 'chunk ' || i, 'chunk', NULL, '{}' FROM n");
      // One edge from the hub to every other node, bound as raw id bytes.
      auto edges = raw.prepare(
          "INSERT INTO graphEdge (id, sourceId, targetId, relation, weight) "
          "SELECT randomblob(16), ?, id, 'contains', 1.0 FROM graphNode WHERE id != ?");
      edges.bindAll(hub.id.byteSpan(), hub.id.byteSpan());
      edges.run();
    }

    const KnowledgeGraph graph = store->subgraph(hub.id);
    // The hub and its 1,200 neighbours, and one edge to each.
    EXPECT_EQ(graph.nodes.size(), kNeighbours + 1);
    EXPECT_EQ(graph.edges.size(), kNeighbours);

    std::vector<Uuid> ids;
    for (const GraphNode& node : graph.nodes) ids.push_back(node.id);
    const auto counts = store->connectionCounts(ids);
    ASSERT_EQ(counts.size(), ids.size());
    // The hub counts 1,200 connections and each chunk exactly one, with no error logged.
    EXPECT_EQ(counts.at(hub.id), kNeighbours);
    EXPECT_TRUE(std::all_of(counts.begin(), counts.end(),
                            [&](const auto& count) { return count.first == hub.id || count.second == 1; }));
    EXPECT_THAT(log.messages(kLogger, spdlog::level::err), IsEmpty());
  }
}

// The schema as the first version of the store made it, kept here so that the upgrade is
// tested against what users' files hold rather than against today's code.
constexpr const char* kFirstSchema =
    "CREATE TABLE graphNode (id TEXT PRIMARY KEY, label TEXT NOT NULL, type TEXT NOT NULL, summary TEXT, "
    "metadata TEXT NOT NULL);"
    "CREATE TABLE graphEdge (id TEXT PRIMARY KEY, "
    "sourceId TEXT NOT NULL REFERENCES graphNode(id) ON DELETE CASCADE, "
    "targetId TEXT NOT NULL REFERENCES graphNode(id) ON DELETE CASCADE, "
    "relation TEXT NOT NULL, weight DOUBLE NOT NULL);";

// Every schema entry sorted by name; ifnull covers the automatic indexes, which have no SQL text.
std::vector<std::string> schemaOf(const std::filesystem::path& file) {
  platform::sqlite::Connection raw(file);
  auto schema =
      raw.prepare("SELECT type || ' ' || name || ': ' || ifnull(sql, '') FROM sqlite_master ORDER BY name");
  std::vector<std::string> entries;
  while (schema.step()) entries.push_back(schema.columnText(0));
  return entries;
}

TEST(KnowledgeGraphStoreMigrationTest, AFileOfTheFirstSchemaGainsTheIndexesAndKeepsItsRows) {
  testing::TemporaryFolder folder;
  const auto file = folder / "kb.sqlite";
  GraphNode report = document("report");
  report.metadata.value = {{"filePath", "/home/ada/report.pdf"}};
  GraphNode ada = entity("Ada");
  ada.summary = "mathematician";
  ada.metadata.value = {{"entityType", "person"}};
  const GraphEdge mention = edge(report, ada, "mentions", 0.75);
  {
    platform::sqlite::Connection old(file);
    platform::sqlite::Migrator first;
    // Only the first migration is registered, so the file records just "v1" as applied, as a
    // first-version file would.
    first.registerMigration("v1", [](platform::sqlite::Connection& c) { c.execute(kFirstSchema); });
    first.migrate(old);
    for (const GraphNode& node : {report, ada}) {
      // Ids are bound as raw bytes even though the first schema declares TEXT columns.
      auto insert =
          old.prepare("INSERT INTO graphNode (label, type, summary, metadata, id) VALUES (?, ?, ?, ?, ?)");
      insert.bindAll(node.label, rawValue(node.type), node.summary, Json(node.metadata).dump(),
                     node.id.byteSpan());
      insert.run();
    }
    auto insert = old.prepare(
        "INSERT INTO graphEdge (sourceId, targetId, relation, weight, id) VALUES (?, ?, ?, ?, ?)");
    insert.bindAll(mention.sourceId.byteSpan(), mention.targetId.byteSpan(), mention.relation, mention.weight,
                   mention.id.byteSpan());
    insert.run();
  }

  testing::LogCapture log;
  KnowledgeGraphStore store(file);
  // Opening the old file upgrades it without logging an error.
  EXPECT_THAT(log.messages(kLogger, spdlog::level::err), IsEmpty());
  for (const GraphNode& expected : {report, ada}) {
    const auto stored = store.fetchNode(expected.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->label, expected.label);
    EXPECT_EQ(stored->type, expected.type);
    EXPECT_EQ(stored->summary, expected.summary);
    EXPECT_EQ(stored->metadata, expected.metadata);
  }
  EXPECT_THAT(store.fetchGraph().edges, ElementsAre(mention));
  // The case-insensitive entity lookup works on the upgraded file.
  EXPECT_EQ(store.findOrCreateEntityNode("ada", "person", std::nullopt)->id, ada.id);

  platform::sqlite::Connection raw(file);
  EXPECT_THAT(platform::sqlite::Migrator::appliedMigrations(raw), ElementsAre("v1", "v2"));
  std::vector<std::string> indexes;
  auto names =
      raw.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  while (names.step()) indexes.push_back(names.columnText(0));
  EXPECT_THAT(indexes, ElementsAre("graphEdgeBySource", "graphEdgeByTarget", "graphNodeByType",
                                   "graphNodeByTypeAndLabel"));
  KnowledgeGraphStore fresh(folder / "new.sqlite");
  // The upgraded file's schema equals that of a file the store creates from scratch.
  EXPECT_EQ(schemaOf(file), schemaOf(folder / "new.sqlite"));
}

TEST(KnowledgeGraphStoreOpenTest, AStoreThatCannotOpenAnswersEmptyWithoutLogging) {
  testing::TemporaryFolder folder;
  testing::LogCapture log;
  // The folder does not exist, so opening fails and one error is logged.
  KnowledgeGraphStore store(folder / "no such folder" / "kb.sqlite");
  EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
              ElementsAre(::testing::StartsWith("Failed to initialize database: ")));
  log.clear();
  const GraphNode node = document("lost");
  // After the failed open, each call answers empty, zero or false.
  store.addNode(node);
  EXPECT_FALSE(store.fetchNode(node.id));
  EXPECT_TRUE(store.fetchGraph().isEmpty());
  EXPECT_EQ(store.totalNodeCount(), 0);
  EXPECT_FALSE(store.findOrCreateEntityNode("x", "y", std::nullopt));
  // The batch's callback is never run and the batch reports no commit.
  EXPECT_FALSE(
      store.writeBatch([](KnowledgeGraphStore::Batch&) { ADD_FAILURE() << "ran without a database"; }));
  // None of these calls logs anything, so a failed store is reported only once.
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace mindloom
