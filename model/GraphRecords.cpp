#include "model/GraphEdge.h"
#include "model/GraphNode.h"
#include "model/NodeType.h"

namespace mindloom {

// ---- NodeType

namespace {
constexpr platform::RawValueTable<NodeType> kNodeTypeNames[] = {
    {NodeType::Document, "document"},
    {NodeType::Entity, "entity"},
    {NodeType::Chunk, "chunk"},
};
}  // namespace

std::string_view rawValue(NodeType type) { return platform::nameIn(kNodeTypeNames, type); }

std::optional<NodeType> fromRawValue(std::string_view text, NodeType*) {
  return platform::valueIn(kNodeTypeNames, text);
}

// ---- GraphNode

void to_json(Json& json, const GraphNode::Metadata& metadata) { json = metadata.value; }

void from_json(const Json& json, GraphNode::Metadata& metadata) {
  if (!json.is_object()) platform::throwDecodingError("metadata is not an object");
  metadata.value.clear();
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) platform::throwDecodingError("metadata value of \"" + key + "\" is not a string");
    metadata.value.emplace(key, value.get<std::string>());
  }
}

void to_json(Json& json, const GraphNode& node) {
  json = Json{
      {"id", node.id}, {"label", node.label}, {"type", rawValue(node.type)}, {"metadata", node.metadata}};
  platform::putOptional(json, "summary", node.summary);
}

void from_json(const Json& json, GraphNode& node) {
  node.id = platform::requiredUuid(json, "id");
  node.label = platform::requiredString(json, "label");
  node.type = platform::requiredEnum<NodeType>(json, "type");
  node.summary = platform::optionalString(json, "summary");
  node.metadata = platform::requiredField(json, "metadata").get<GraphNode::Metadata>();
}

// ---- GraphEdge

void to_json(Json& json, const GraphEdge& edge) {
  json = Json{{"id", edge.id},
              {"sourceId", edge.sourceId},
              {"targetId", edge.targetId},
              {"relation", edge.relation},
              {"weight", edge.weight}};
}

void from_json(const Json& json, GraphEdge& edge) {
  edge.id = platform::requiredUuid(json, "id");
  edge.sourceId = platform::requiredUuid(json, "sourceId");
  edge.targetId = platform::requiredUuid(json, "targetId");
  edge.relation = platform::requiredString(json, "relation");
  edge.weight = platform::requiredNumber(json, "weight");
}

}  // namespace mindloom

std::size_t std::hash<mindloom::GraphNode::Metadata>::operator()(
    const mindloom::GraphNode::Metadata& metadata) const noexcept {
  // The map is ordered, so equal maps feed their entries in the same order.
  std::size_t seed = metadata.value.size();
  for (const auto& [key, value] : metadata.value) {
    mindloom::platform::hashCombine(seed, key);
    mindloom::platform::hashCombine(seed, value);
  }
  return seed;
}

std::size_t std::hash<mindloom::GraphEdge>::operator()(const mindloom::GraphEdge& edge) const noexcept {
  std::size_t seed = 0;
  mindloom::platform::hashCombine(seed, edge.id);
  mindloom::platform::hashCombine(seed, edge.sourceId);
  mindloom::platform::hashCombine(seed, edge.targetId);
  mindloom::platform::hashCombine(seed, edge.relation);
  seed ^= mindloom::platform::hashDouble(edge.weight) + (seed << 6);
  return seed;
}
