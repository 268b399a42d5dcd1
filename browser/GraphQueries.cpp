#include "browser/GraphQueries.h"

#include <QtConcurrent>

#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"

namespace mindloom {

namespace {

// Runs `read` with the store of the file on the worker pool. The path is taken on the calling
// (main) thread, where the registry lives.
template <typename Read>
auto onStore(KnowledgeGraphStoreCache& stores, std::filesystem::path databaseFile, Read read) {
  return QtConcurrent::run([&stores, databaseFile = std::move(databaseFile), read = std::move(read)] {
    const std::shared_ptr<KnowledgeGraphStore> store = stores.store(databaseFile);
    return read(*store);
  });
}

}  // namespace

GraphQueries::GraphQueries(KnowledgeBaseManager& registry, KnowledgeGraphStoreCache& stores)
    : m_registry(registry), m_stores(stores) {}

GraphQueries::~GraphQueries() = default;

QFuture<GraphQueries::NodeCounts> GraphQueries::nodeCounts(const Uuid& knowledgeBaseId) {
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId), [](KnowledgeGraphStore& store) {
    return NodeCounts{store.totalNodeCount(), store.nodeTypeCounts()};
  });
}

QFuture<KnowledgeGraph> GraphQueries::graph(const Uuid& knowledgeBaseId) {
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId),
                 [](KnowledgeGraphStore& store) { return store.fetchGraph(); });
}

QFuture<GraphQueries::NodesPage> GraphQueries::nodesPage(const Uuid& knowledgeBaseId,
                                                         std::optional<NodeType> type, std::int64_t limit,
                                                         std::int64_t offset) {
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId),
                 [type, limit, offset](KnowledgeGraphStore& store) {
                   NodesPage page;
                   page.nodes = store.fetchNodesPage(offset, limit, type);
                   std::vector<Uuid> ids;
                   ids.reserve(page.nodes.size());
                   for (const GraphNode& node : page.nodes) ids.push_back(node.id);
                   page.connectionCounts = store.connectionCounts(ids);
                   return page;
                 });
}

QFuture<std::vector<GraphNode>> GraphQueries::searchNodes(const Uuid& knowledgeBaseId, std::string text) {
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId),
                 [text = std::move(text)](KnowledgeGraphStore& store) { return store.searchNodes(text); });
}

QFuture<std::map<Uuid, std::int64_t>> GraphQueries::connectionCounts(const Uuid& knowledgeBaseId,
                                                                     std::vector<Uuid> ids) {
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId),
                 [ids = std::move(ids)](KnowledgeGraphStore& store) { return store.connectionCounts(ids); });
}

QFuture<KnowledgeGraph> GraphQueries::subgraph(const Uuid& knowledgeBaseId, const Uuid& nodeId) {
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId),
                 [nodeId](KnowledgeGraphStore& store) { return store.subgraph(nodeId); });
}

}  // namespace mindloom
