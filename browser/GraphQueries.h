#pragma once

#include <QFuture>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/KnowledgeGraph.h"
#include "model/NodeType.h"

namespace mindloom {

class KnowledgeBaseManager;
class KnowledgeGraphStoreCache;

// The reads the browser makes of a knowledge base's graph. Each finds the graph store as every
// user does (the registry's database file for the knowledge base, the cache's store for that
// file, opened on first use) and runs on the worker pool, so the screens never wait on the
// database; the future finishes on a worker thread, and the caller takes the result back with
// platform::async::onMainThread. Like the store, nothing here fails: a database that cannot be read gives
// the empty result.
//
// Main thread only (the registry is). The registry and the cache must outlive the queries and
// the work they started (the application waits for the worker pool before they go). The
// operations are virtual so that tests can watch what the screens ask.
class GraphQueries {
 public:
  struct NodeCounts {
    std::int64_t total = 0;  // every node, chunks included
    std::map<NodeType, std::int64_t> byType;
  };
  struct NodesPage {
    std::vector<GraphNode> nodes;
    std::map<Uuid, std::int64_t> connectionCounts;  // one entry per node of the page
  };

  GraphQueries(KnowledgeBaseManager& registry, KnowledgeGraphStoreCache& stores);
  virtual ~GraphQueries();
  GraphQueries(const GraphQueries&) = delete;
  GraphQueries& operator=(const GraphQueries&) = delete;

  // The node count and the counts per kind: two aggregate reads, loading no node.
  virtual QFuture<NodeCounts> nodeCounts(const Uuid& knowledgeBaseId);
  // Every node and edge.
  virtual QFuture<KnowledgeGraph> graph(const Uuid& knowledgeBaseId);
  // One page in id order (every kind but chunks when `type` is none), with the connection
  // counts of its nodes from one more read.
  virtual QFuture<NodesPage> nodesPage(const Uuid& knowledgeBaseId, std::optional<NodeType> type,
                                       std::int64_t limit, std::int64_t offset);
  // The nodes whose label or summary contains `text` (KnowledgeGraphStore::searchNodes: bound,
  // and literal for "%", "_" and "\").
  virtual QFuture<std::vector<GraphNode>> searchNodes(const Uuid& knowledgeBaseId, std::string text);
  virtual QFuture<std::map<Uuid, std::int64_t>> connectionCounts(const Uuid& knowledgeBaseId,
                                                                 std::vector<Uuid> ids);
  // The node, its edges and the nodes at their other ends.
  virtual QFuture<KnowledgeGraph> subgraph(const Uuid& knowledgeBaseId, const Uuid& nodeId);

 private:
  KnowledgeBaseManager& m_registry;
  KnowledgeGraphStoreCache& m_stores;
};

}  // namespace mindloom
