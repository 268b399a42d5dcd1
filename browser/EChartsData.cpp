/*
 * Turns a knowledge graph into the records the chart page draws and encodes them as compact JSON.
 * makeChartData drops chunk nodes, turns every edge into a link and attaches the shared two-entry
 * category list. encodeChartData then serializes the result through the to_json overloads, which
 * the Json type uses for each nested record.
 */
#include "browser/EChartsData.h"

#include "model/KnowledgeGraph.h"
#include "model/NodeTypeLook.h"

namespace mindloom {

const std::vector<EChartsCategory>& chartCategories() {
  // Copies each text by pointer and length, so the look's texts need not end in a null character.
  const auto category = [](NodeType type) {
    const NodeTypeLook look = nodeTypeLook(type);
    return EChartsCategory{std::string(look.label.data(), look.label.size()),
                           {std::string(look.chartColor.data(), look.chartColor.size())}};
  };
  // Built once, on the first call; this order fixes the indices makeChartData writes: 0 for
  // documents, 1 for entities.
  static const std::vector<EChartsCategory> categories = {category(NodeType::Document),
                                                          category(NodeType::Entity)};
  return categories;
}

EChartsData makeChartData(const KnowledgeGraph& graph) {
  EChartsData data;
  data.nodes.reserve(graph.nodes.size());
  for (const GraphNode& node : graph.nodes) {
    if (node.type == NodeType::Chunk) continue;
    // Any type other than Document is drawn as an entity here, since only chunks were filtered
    // out.
    const bool isDocument = node.type == NodeType::Document;
    data.nodes.push_back({.id = node.id.toString(),
                          .name = node.label,
                          .symbolSize = isDocument ? 30 : 25,
                          .category = isDocument ? 0 : 1,
                          .value = node.summary.value_or(std::string()),
                          .label = {.show = true}});
  }
  // Every edge becomes a link, also one that names a node left out above: the graph handed to
  // the chart has none of those, and the page ignores a link whose end it does not know.
  data.links.reserve(graph.edges.size());
  for (const GraphEdge& edge : graph.edges)
    data.links.push_back({edge.sourceId.toString(), edge.targetId.toString(), edge.relation});
  data.categories = chartCategories();
  return data;
}

std::optional<std::string> encodeChartData(const EChartsData& data) {
  try {
    // Conversion goes through the to_json overloads; dump throws on invalid text in its default
    // strict mode, and that throw is caught here to give none.
    return Json(data).dump();
  } catch (const Json::type_error&) {
    return std::nullopt;  // a text that is not valid UTF-8
  }
}

void to_json(Json& json, const EChartsLabel& label) { json = Json{{"show", label.show}}; }

void to_json(Json& json, const EChartsNode& node) {
  json = Json{{"id", node.id},
              {"name", node.name},
              {"symbolSize", node.symbolSize},
              {"category", node.category},
              {"value", node.value},
              {"label", node.label}};
}

void to_json(Json& json, const EChartsLink& link) {
  json = Json{{"source", link.source}, {"target", link.target}, {"value", link.value}};
}

void to_json(Json& json, const EChartsItemStyle& style) { json = Json{{"color", style.color}}; }

void to_json(Json& json, const EChartsCategory& category) {
  json = Json{{"name", category.name}, {"itemStyle", category.itemStyle}};
}

// Nested records convert through the overloads above, so renaming a field also means changing its
// key there.
void to_json(Json& json, const EChartsData& data) {
  json = Json{{"nodes", data.nodes}, {"links", data.links}, {"categories", data.categories}};
}

}  // namespace mindloom
