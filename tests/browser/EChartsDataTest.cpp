/*
 * Checks the chart data built from a knowledge graph and encoded as JSON text. makeChartData turns
 * the graph into nodes, links and categories, and encodeChartData gives compact text or no value
 * at all. The tests parse that text and compare it with expected JSON, so key order and spacing
 * matter only through a separate compactness check. Cases cover which nodes and links are kept, an
 * empty graph, labels that must stay plain JSON strings, and node values taken straight from
 * stored summaries.
 */
#include "browser/EChartsData.h"

#include <gmock/gmock.h>

#include "ingest/AnalysisService.h"
#include "model/KnowledgeGraph.h"

namespace mindloom {
namespace {

// Dereferences the parsed id without a check, so each text given here has to parse.
Uuid id(const char* text) { return *Uuid::fromString(text); }

GraphNode graphNode(const char* uuid, std::string label, NodeType type, std::optional<std::string> summary) {
  // Metadata is left empty in every node these tests build.
  return GraphNode{id(uuid), std::move(label), type, std::move(summary), {}};
}

// Both categories in the order their indices are used, as the expected nodes show: category 0 for
// documents and 1 for entities.
const Json kCategories = Json::parse(
    R"([{"name":"Document","itemStyle":{"color":"#34C759"}},{"name":"Entity","itemStyle":{"color":"#AF52DE"}}])");

TEST(EChartsDataTest, EncodesNodesWithoutChunksEveryEdgeAndTheCategories) {
  // Lower-case ids in, upper-case text out: links find their nodes only by equal texts.
  const KnowledgeGraph graph{
      {graphNode("aaaaaaaa-0000-4000-8000-000000000001", "report.pdf", NodeType::Document,
                 "Quarterly numbers"),
       graphNode("aaaaaaaa-0000-4000-8000-000000000002", "part 1", NodeType::Chunk, "chunk text"),
       graphNode("aaaaaaaa-0000-4000-8000-000000000003", "Ada", NodeType::Entity, std::nullopt)},
      {{id("eeeeeeee-0000-4000-8000-000000000001"), id("aaaaaaaa-0000-4000-8000-000000000001"),
        id("aaaaaaaa-0000-4000-8000-000000000003"), "mentions", 0.5},
       {id("eeeeeeee-0000-4000-8000-000000000002"), id("aaaaaaaa-0000-4000-8000-000000000002"),
        id("aaaaaaaa-0000-4000-8000-000000000003"), "", 1.0}}};

  const auto text = encodeChartData(makeChartData(graph));
  ASSERT_TRUE(text.has_value());
  // Parsing and dumping again yields the compact form, so equality means the encoder added no
  // whitespace.
  EXPECT_EQ(*text, Json::parse(*text).dump()) << "not compact";
  // The chunk node is dropped from the nodes but its edge stays among the links, so a link may
  // name an id no node carries. The entity's missing summary becomes an empty value, and sizes
  // differ by type: 30 for the document, 25 for the entity.
  const Json expected = {{"nodes",
                          {{{"id", "AAAAAAAA-0000-4000-8000-000000000001"},
                            {"name", "report.pdf"},
                            {"symbolSize", 30},
                            {"category", 0},
                            {"value", "Quarterly numbers"},
                            {"label", {{"show", true}}}},
                           {{"id", "AAAAAAAA-0000-4000-8000-000000000003"},
                            {"name", "Ada"},
                            {"symbolSize", 25},
                            {"category", 1},
                            {"value", ""},
                            {"label", {{"show", true}}}}}},
                         {"links",
                          {{{"source", "AAAAAAAA-0000-4000-8000-000000000001"},
                            {"target", "AAAAAAAA-0000-4000-8000-000000000003"},
                            {"value", "mentions"}},
                           {{"source", "AAAAAAAA-0000-4000-8000-000000000002"},
                            {"target", "AAAAAAAA-0000-4000-8000-000000000003"},
                            {"value", ""}}}},
                         {"categories", kCategories}};
  EXPECT_EQ(Json::parse(*text), expected);
}

TEST(EChartsDataTest, AnEmptyGraphStillHasBothCategories) {
  const auto text = encodeChartData(makeChartData(KnowledgeGraph{}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(Json::parse(*text),
            Json({{"nodes", Json::array()}, {"links", Json::array()}, {"categories", kCategories}}));
}

TEST(EChartsDataTest, TextsFromFilesTravelAsJsonStringsOrNotAtAll) {
  struct Case {
    const char* name;
    std::string label;
    bool encodes;
  };
  // Each label serves as both name and summary and must come back equal after parsing. Only the
  // invalid UTF-8 case makes the encoder return no value instead of passing the bytes on.
  const Case cases[] = {
      {"markup", "<img src=x onerror=alert(1)>", true},
      {"the end of a script element", "</script><script>alert(1)</script>", true},
      {"quotes and a call", "\"); alert(1); (\"", true},
      {"line separators that end a JavaScript line", "a\u2028b\u2029c", true},
      {"control characters", std::string("nul\0bell\x07", 9), true},
      {"emoji", "📊 chart", true},
      {"bytes that are not UTF-8", "caf\xe9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KnowledgeGraph graph{
        {graphNode("aaaaaaaa-0000-4000-8000-000000000001", c.label, NodeType::Entity, c.label)}, {}};
    const auto text = encodeChartData(makeChartData(graph));
    ASSERT_EQ(text.has_value(), c.encodes);
    if (!text) continue;
    const Json node = Json::parse(*text).at("nodes").at(0);
    EXPECT_EQ(node.at("name"), c.label);
    EXPECT_EQ(node.at("value"), c.label);
  }
}

// A node's value is its summary as stored. A document whose whole text was exactly as long as
// the summary's cut came to the page with an ellipsis, as if its text went on.
TEST(EChartsDataTest, ANodesValueIsItsSummaryWithNothingAdded) {
  // Repeats a unit `times` times, so that a summary exactly as long as AnalysisService's cut can
  // be formed.
  const auto repeated = [](const std::string& text, std::size_t times) {
    std::string result;
    for (std::size_t time = 0; time < times; ++time) result += text;
    return result;
  };
  constexpr std::size_t cut = AnalysisService::kSummaryCharacters;
  struct Case {
    const char* name;
    NodeType type;
    std::optional<std::string> summary;
    std::string value;
  };
  // Each expected value equals the stored summary, even at exactly the cut length, with multi-unit
  // characters, or for an entity. A missing summary becomes an empty string.
  const Case cases[] = {
      {"a document's text as long as the cut", NodeType::Document, repeated("a", cut), repeated("a", cut)},
      {"the cut in characters as a reader counts them", NodeType::Document, repeated("e\xcc\x81", cut),
       repeated("e\xcc\x81", cut)},
      {"a short summary", NodeType::Document, "Quarterly numbers", "Quarterly numbers"},
      {"an entity's description", NodeType::Entity, repeated("a", cut), repeated("a", cut)},
      {"no summary", NodeType::Document, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GraphNode node = graphNode("aaaaaaaa-0000-4000-8000-000000000001", "report.pdf", c.type, c.summary);
    const auto text = encodeChartData(makeChartData(KnowledgeGraph{{node}, {}}));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(Json::parse(*text).at("nodes").at(0).at("value"), c.value);
  }
}

}  // namespace
}  // namespace mindloom
