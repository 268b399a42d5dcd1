#include "model/KnowledgeGraphStore.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "platform/sqlite/Connection.h"
#include "platform/sqlite/Statement.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

constexpr const char* kLogger = "ziz.mindloom.storage/graph";

GraphNode document(std::string label) {
  return {Uuid::random(), std::move(label), NodeType::Document, {}, {}};
}
GraphNode entity(std::string label) { return {Uuid::random(), std::move(label), NodeType::Entity, {}, {}}; }
GraphNode chunk(std::string label) { return {Uuid::random(), std::move(label), NodeType::Chunk, {}, {}}; }
GraphEdge edge(const GraphNode& from, const GraphNode& to, std::string relation = "mentions",
               double weight = 1.0) {
  return {Uuid::random(), from.id, to.id, std::move(relation), weight};
}

std::vector<std::string> labels(const std::vector<GraphNode>& nodes) {
  std::vector<std::string> result;
  for (const auto& node : nodes) result.push_back(node.label);
  return result;
}

class KnowledgeGraphStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return m_folder / "kb.sqlite"; }
  // Writes a row behind the store's back, the way another program or an older version might.
  void insertRawNode(const std::string& valuesSql) {
    platform::sqlite::Connection raw(file());
    raw.execute("INSERT INTO graphNode (id, label, type, summary, metadata) VALUES " + valuesSql);
  }

  testing::TemporaryFolder m_folder;
  testing::LogCapture m_log;
  KnowledgeGraphStore m_store{file()};
};

TEST_F(KnowledgeGraphStoreTest, CreatesTheSchemaOnceAndReopensQuietly) {
  EXPECT_THAT(m_log.messages(kLogger), ElementsAre("Database initialized at: " + file().string()));
  const GraphNode kept = document("kept");
  m_store.addNode(kept);
  KnowledgeGraphStore reopened(file());
  EXPECT_EQ(reopened.fetchNode(kept.id), kept);
  platform::sqlite::Connection raw(file());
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
  row.bind(1, bare.id.byteSpan());
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.columnText(0), "null");
  EXPECT_EQ(row.columnText(1), "{}");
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
  m_store.addEdge(edge(b, a, "dislikes", 0.9));
  m_store.addEdge(edge(a, b, "likes", 0.5));
  EXPECT_THAT(m_store.fetchGraph().edges, ElementsAre(first));
  EXPECT_THAT(m_log.messages(kLogger), IsEmpty());
}

TEST_F(KnowledgeGraphStoreTest, AnEdgeToAMissingNodeIsRefusedAndLogged) {
  const GraphNode a = entity("a");
  m_store.addNode(a);
  m_store.addEdge(edge(a, entity("never stored")));
  EXPECT_THAT(m_store.fetchGraph().edges, IsEmpty());
  ASSERT_THAT(m_log.messages(kLogger, spdlog::level::err), SizeIs(1));
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err)[0], ::testing::StartsWith("Failed to add edge: "));
}

TEST_F(KnowledgeGraphStoreTest, FindsEntitiesIgnoringCaseButMatchesWildcardsLiterally) {
  const auto apple = m_store.findOrCreateEntityNode("apple", "fruit", std::string("red"));
  ASSERT_TRUE(apple);
  EXPECT_EQ(apple->metadata.value, (std::map<std::string, std::string>{{"entityType", "fruit"}}));
  m_store.addNode(document("Apple"));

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
  EXPECT_EQ(m_store.nodeTypeCounts().at(NodeType::Entity), 4);
}

TEST_F(KnowledgeGraphStoreTest, CountsAndPagesByKind) {
  for (int i = 0; i < 3; ++i) m_store.addNode(document("doc " + std::to_string(i)));
  EXPECT_EQ(m_store.nodeTypeCounts(), (std::map<NodeType, std::int64_t>{{NodeType::Document, 3}}));
  m_store.addNode(entity("e"));
  m_store.addNode(chunk("c"));
  EXPECT_EQ(m_store.totalNodeCount(), 5);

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
      EXPECT_EQ(nodes.front(), all[static_cast<std::size_t>(page.offset)]);
    }
  }
}

TEST_F(KnowledgeGraphStoreTest, CountsConnectionsOncePerEdge) {
  const GraphNode a = entity("a"), b = entity("b"), lonely = entity("lonely");
  for (const auto& n : {a, b, lonely}) m_store.addNode(n);
  m_store.addEdge(edge(a, a, "self"));
  m_store.addEdge(edge(a, b));
  const Uuid unknown = Uuid::random();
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

  const KnowledgeGraph graph = m_store.subgraph(centre.id);
  EXPECT_THAT(labels(graph.nodes), UnorderedElementsAre("centre", "left", "right"));
  EXPECT_THAT(graph.edges, UnorderedElementsAre(in, out, self));

  const GraphNode alone = entity("alone");
  m_store.addNode(alone);
  EXPECT_EQ(m_store.subgraph(alone.id), (KnowledgeGraph{{alone}, {}}));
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
    insertRawNode(c.values);
    m_log.clear();
    EXPECT_TRUE(m_store.fetchGraph().isEmpty());
    EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
                ElementsAre(::testing::StartsWith("Failed to fetch graph: ")));
    platform::sqlite::Connection(file()).execute("DELETE FROM graphNode WHERE label = 'x'");
  }
  EXPECT_THAT(m_store.fetchGraph().nodes, SizeIs(1));
}

TEST_F(KnowledgeGraphStoreTest, ReadsIdentifiersStoredAsText) {
  const auto id = *Uuid::fromString("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  insertRawNode("('3f2504e0-4f89-11d3-9a0c-0305e82c3301', 'texty', 'document', NULL, '{}')");
  const auto nodes = m_store.fetchGraph().nodes;
  ASSERT_THAT(nodes, SizeIs(1));
  EXPECT_EQ(nodes[0].id, id);
}

TEST(KnowledgeGraphStoreOpenTest, AStoreThatCannotOpenAnswersEmptyWithoutLogging) {
  testing::TemporaryFolder folder;
  testing::LogCapture log;
  KnowledgeGraphStore store(folder / "no such folder" / "kb.sqlite");
  EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
              ElementsAre(::testing::StartsWith("Failed to initialize database: ")));
  log.clear();
  const GraphNode node = document("lost");
  store.addNode(node);
  EXPECT_FALSE(store.fetchNode(node.id));
  EXPECT_TRUE(store.fetchGraph().isEmpty());
  EXPECT_EQ(store.totalNodeCount(), 0);
  EXPECT_FALSE(store.findOrCreateEntityNode("x", "y", std::nullopt));
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace mindloom
