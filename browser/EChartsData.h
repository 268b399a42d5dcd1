#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/JsonCoding.h"

namespace mindloom {

struct KnowledgeGraph;

// What the chart page draws, as it crosses into the page: each record encodes to a JSON object
// whose keys are its field names. Node ids and link ends are the same upper-case UUID text, so
// a link finds its nodes by id.
struct EChartsLabel {
  bool show = true;
  friend bool operator==(const EChartsLabel&, const EChartsLabel&) = default;
};

struct EChartsNode {
  std::string id;
  std::string name;
  int symbolSize = 0;
  int category = 0;   // index into EChartsData::categories
  std::string value;  // the node's summary, "" when it has none; the tooltip shows it
  EChartsLabel label;
  friend bool operator==(const EChartsNode&, const EChartsNode&) = default;
};

struct EChartsLink {
  std::string source;
  std::string target;
  std::string value;  // the relation
  friend bool operator==(const EChartsLink&, const EChartsLink&) = default;
};

struct EChartsItemStyle {
  std::string color;  // CSS hexadecimal colour
  friend bool operator==(const EChartsItemStyle&, const EChartsItemStyle&) = default;
};

struct EChartsCategory {
  std::string name;
  EChartsItemStyle itemStyle;
  friend bool operator==(const EChartsCategory&, const EChartsCategory&) = default;
};

struct EChartsData {
  std::vector<EChartsNode> nodes;
  std::vector<EChartsLink> links;
  std::vector<EChartsCategory> categories;
  friend bool operator==(const EChartsData&, const EChartsData&) = default;
};

// The chart's two categories: "Document" (#34C759) at index 0, "Entity" (#AF52DE) at 1.
const std::vector<EChartsCategory>& chartCategories();

// The graph's nodes without chunks, in graph order (documents size 30 in category 0, entities
// size 25 in category 1, each valued with its summary as it is stored), one link per edge in
// graph order (edges touching a chunk included), and the two categories.
EChartsData makeChartData(const KnowledgeGraph& graph);

// Compact JSON text (UTF-8). None when a text of the data is not valid UTF-8, which JSON
// cannot carry.
std::optional<std::string> encodeChartData(const EChartsData& data);

void to_json(Json& json, const EChartsLabel& label);
void to_json(Json& json, const EChartsNode& node);
void to_json(Json& json, const EChartsLink& link);
void to_json(Json& json, const EChartsItemStyle& style);
void to_json(Json& json, const EChartsCategory& category);
void to_json(Json& json, const EChartsData& data);

}  // namespace mindloom
