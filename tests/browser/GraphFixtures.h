#pragma once

// Graphs of a chosen size for the 3D graph's screenshots and benchmarks: documents and
// entities (every third node a document) with labels of every length, markup and emoji among
// them, and random edges from a fixed seed, so every run draws the same picture.

#include <random>
#include <string>

#include "model/KnowledgeGraph.h"

namespace mindloom::testing {

inline KnowledgeGraph sampleGraph(int nodeCount, int edgeCount) {
  static const char* const kLabels[] = {
      "report.pdf",        "Ada Lovelace",     "Analytical Engine", "<img src=x onerror=alert(1)>",
      "Charles Babbage",   "notes-2024-03.md", "Jacquard loom",     "😀 emoji",
      "Bernoulli numbers", "Menabrea"};
  std::mt19937 random(20'240'301);
  KnowledgeGraph graph;
  for (int index = 0; index < nodeCount; ++index) {
    GraphNode node;
    node.id = Uuid::random();
    node.label = std::string(kLabels[index % std::size(kLabels)]) + " " + std::to_string(index);
    node.type = index % 3 == 0 ? NodeType::Document : NodeType::Entity;
    if (index % 2) node.summary = "Summary of " + node.label + ", mentioned in the imported documents.";
    graph.nodes.push_back(std::move(node));
  }
  std::uniform_int_distribution<int> pick(0, nodeCount - 1);
  for (int index = 0; index < edgeCount && nodeCount > 1; ++index) {
    const int source = pick(random);
    int target = pick(random);
    if (target == source) target = (source + 1) % nodeCount;
    graph.edges.push_back(
        GraphEdge{Uuid::random(), graph.nodes[source].id, graph.nodes[target].id, "mentions", 1.0});
  }
  return graph;
}

}  // namespace mindloom::testing
