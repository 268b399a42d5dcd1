/*
 * Tests the value semantics of the graph records. A GraphNode compares and hashes by its id alone,
 * a GraphEdge by all of its fields, with a zero weight of either sign counted as the same, and a
 * KnowledgeGraph by its node and edge lists in order. The last test pins the JSON form of a node
 * and the inputs its decoder rejects.
 */
#include <gmock/gmock.h>

#include <unordered_set>

#include "model/GraphEdge.h"
#include "model/GraphNode.h"
#include "model/KnowledgeGraph.h"

namespace mindloom {
namespace {

// Builds an entity node with an empty summary and empty metadata, so nodes made here differ only
// in id and label.
GraphNode node(const Uuid& id, std::string label) {
  return GraphNode{id, std::move(label), NodeType::Entity, {}, {}};
}

TEST(GraphRecordsTest, NodesAreIdentifiedByIdAlone) {
  const Uuid id = Uuid::random();
  const GraphNode apple = node(id, "Apple");
  const GraphNode renamed = node(id, "Pear");
  EXPECT_EQ(apple, renamed);
  // Equal nodes must hash alike, so the hash too must ignore the label.
  EXPECT_EQ(std::hash<GraphNode>{}(apple), std::hash<GraphNode>{}(renamed));
  EXPECT_NE(apple, node(Uuid::random(), "Apple"));
  // Both nodes share an id, so the set keeps only one of them.
  EXPECT_EQ((std::unordered_set<GraphNode>{apple, renamed}.size()), 1u);
}

TEST(GraphRecordsTest, EdgesCompareEveryFieldAndSignedZerosAlike) {
  const GraphEdge edge{Uuid::random(), Uuid::random(), Uuid::random(), "knows", 0.0};
  GraphEdge negativeZero = edge;
  // -0.0 compares equal to 0.0 as a double, so the edges are equal.
  negativeZero.weight = -0.0;
  EXPECT_EQ(edge, negativeZero);
  // The hash must also treat the two zeros alike, even though their bit patterns differ.
  EXPECT_EQ(std::hash<GraphEdge>{}(edge), std::hash<GraphEdge>{}(negativeZero));
  GraphEdge heavier = edge;
  heavier.weight = 1.0;
  EXPECT_NE(edge, heavier);
}

TEST(GraphRecordsTest, GraphsCompareListsInOrder) {
  const GraphNode a = node(Uuid::random(), "a"), b = node(Uuid::random(), "b");
  const GraphEdge ab{Uuid::random(), a.id, b.id, "r", 1}, ba{Uuid::random(), b.id, a.id, "r", 1};
  // The first node differs only in its label, which node equality ignores, so the two graphs are
  // equal.
  EXPECT_EQ((KnowledgeGraph{{a, b}, {ab, ba}}), (KnowledgeGraph{{node(a.id, "other"), b}, {ab, ba}}));
  // The same edges in the other order make the graphs unequal, since lists are compared element by
  // element in order.
  EXPECT_NE((KnowledgeGraph{{a, b}, {ab, ba}}), (KnowledgeGraph{{a, b}, {ba, ab}}));
}

TEST(GraphRecordsTest, NodeJsonLeavesOutAnAbsentSummary) {
  const auto id = *Uuid::fromString("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  GraphNode document{id, "notes.pdf", NodeType::Document, {}, {{{"filePath", "/home/u/notes.pdf"}}}};
  // The summary is absent, so it is left out of the output rather than written as null; the id is
  // written in upper case and the type in lower case.
  EXPECT_EQ(Json(document).dump(), R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","label":"notes.pdf",)"
                                   R"("metadata":{"filePath":"/home/u/notes.pdf"},"type":"document"})");
  Json withNullSummary = Json(document);
  withNullSummary["summary"] = nullptr;
  // An explicit null summary decodes the same way as a missing one.
  EXPECT_EQ(withNullSummary.get<GraphNode>().summary, std::nullopt);

  Json capitalised = Json(document);
  capitalised["type"] = "Document";
  // The type name is case-sensitive, so "Document" is rejected.
  EXPECT_THROW(capitalised.get<GraphNode>(), JsonDecodingError);
  Json numericMetadata = Json(document);
  numericMetadata["metadata"] = {{"pages", 3}};
  // A metadata value that is a number, not a string, makes decoding throw.
  EXPECT_THROW(numericMetadata.get<GraphNode>(), JsonDecodingError);
}

}  // namespace
}  // namespace mindloom
