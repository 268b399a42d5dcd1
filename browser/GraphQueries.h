#pragma once

#include <QFuture>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/KnowledgeGraph.h"
#include "model/NodeType.h"

namespace mindloom {

class KnowledgeBaseManager;
class KnowledgeGraphStoreCache;
struct KnowledgeBaseMetadata;

// The reads the browser makes of a knowledge base's graph. Each finds the graph store as every
// user does (the registry's database file for the knowledge base, the cache's store for that
// file, opened on first use, and opened anew when it could not be opened before, so that what the
// user reads again is read from the file as it is now) and runs on the worker pool, so the screens never wait
// on the database; the future finishes on a worker thread, and the caller takes the result back with
// platform::async::onMainThread. Like the store, nothing here fails: a database that cannot be read gives
// the empty result, and the reads the screens show say so as well (readFailure), so that they
// do not show it as an empty graph.
//
// Main thread only (the registry is). The registry and the cache must outlive the queries and
// the work they started (the application waits for the worker pool before they go). The
// operations are virtual so that tests can watch what the screens ask.
class GraphQueries {
 public:
  // In each result, `readFailure` is why the database could not be opened or read, as the user
  // is told (platform::describeForUser, naming the database file); empty when it was read.
  struct NodeCounts {
    std::int64_t total = 0;  // every node, chunks included
    std::map<NodeType, std::int64_t> byType;
    std::string readFailure;
  };
  struct NodesPage {
    std::vector<GraphNode> nodes;
    std::map<Uuid, std::int64_t> connectionCounts;  // one entry per node of the page
    std::string readFailure;
  };
  struct FoundNodes {
    std::vector<GraphNode> nodes;
    std::string readFailure;
  };
  struct Graph {
    KnowledgeGraph graph;
    std::string readFailure;
  };

  // Why a knowledge base's vector store cannot be opened, found without opening it
  // (SemblantKitManager::storageFailure); null when it can. Called on the worker pool.
  using VectorStoreCheck = std::function<std::exception_ptr(const KnowledgeBaseMetadata&)>;

  // Without a vector-store check, the counts look at the graph alone.
  GraphQueries(KnowledgeBaseManager& registry, KnowledgeGraphStoreCache& stores,
               VectorStoreCheck vectorStoreCheck = {});
  virtual ~GraphQueries();
  GraphQueries(const GraphQueries&) = delete;
  GraphQueries& operator=(const GraphQueries&) = delete;

  // The node count and the counts per kind: two aggregate reads, loading no node. A knowledge
  // base whose vector store cannot be opened is not read whole either: that is the counts'
  // readFailure when the graph was read.
  virtual QFuture<NodeCounts> nodeCounts(const Uuid& knowledgeBaseId);
  // Every node and edge.
  virtual QFuture<Graph> graph(const Uuid& knowledgeBaseId);
  // One page in id order (every kind but chunks when `type` is none), with the connection
  // counts of its nodes from one more read.
  virtual QFuture<NodesPage> nodesPage(const Uuid& knowledgeBaseId, std::optional<NodeType> type,
                                       std::int64_t limit, std::int64_t offset);
  // The nodes whose label or summary contains `text` (KnowledgeGraphStore::searchNodes: bound,
  // and literal for "%", "_" and "\").
  virtual QFuture<FoundNodes> searchNodes(const Uuid& knowledgeBaseId, std::string text);
  virtual QFuture<std::map<Uuid, std::int64_t>> connectionCounts(const Uuid& knowledgeBaseId,
                                                                 std::vector<Uuid> ids);
  // The node, its edges and the nodes at their other ends.
  virtual QFuture<KnowledgeGraph> subgraph(const Uuid& knowledgeBaseId, const Uuid& nodeId);

 private:
  KnowledgeBaseManager& m_registry;
  KnowledgeGraphStoreCache& m_stores;
  const VectorStoreCheck m_vectorStoreCheck;
};

}  // namespace mindloom
