/*
 * Each query finds the database file through the registry on the calling thread, then hands a read
 * to onStore. onStore runs it on QtConcurrent's pool against the cache's store for that file.
 * Stores report read errors through an exception_ptr out-parameter, which readFailureText turns
 * into the user's message, or leaves empty. Results come back by value in the future. onStore's
 * reference to the cache is the only thing the work holds of its caller.
 */
#include "browser/GraphQueries.h"

#include <QtConcurrent>

#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeBaseMetadata.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/base/ErrorDescription.h"

namespace mindloom {

namespace {

// Runs `read` with the store of the file on the worker pool. The path is taken on the calling
// (main) thread, where the registry lives.
// A store whose file could not be opened is opened anew: what the user reads again is read from
// the file as it is now.
template <typename Read>
auto onStore(KnowledgeGraphStoreCache& stores, std::filesystem::path databaseFile, Read read) {
  // The cache is held by reference, which is why it must outlive the work. The path and the read
  // are moved in so they live on the worker thread.
  return QtConcurrent::run([&stores, databaseFile = std::move(databaseFile), read = std::move(read)] {
    const std::shared_ptr<KnowledgeGraphStore> store =
        stores.store(databaseFile, KnowledgeGraphStoreCache::FailedOpen::OpenAgain);
    return read(*store);
  });
}

// Why the store's reads failed, as the user is told; empty when none did.
std::string readFailureText(const std::exception_ptr& failure, const KnowledgeGraphStore& store) {
  // With no failure the text is empty, which is how callers tell a read from an empty graph.
  return failure ? platform::describeForUser(failure, store.databaseFile()) : std::string();
}

}  // namespace

GraphQueries::GraphQueries(KnowledgeBaseManager& registry, KnowledgeGraphStoreCache& stores,
                           VectorStoreCheck vectorStoreCheck)
    : m_registry(registry), m_stores(stores), m_vectorStoreCheck(std::move(vectorStoreCheck)) {}

GraphQueries::~GraphQueries() = default;

QFuture<GraphQueries::NodeCounts> GraphQueries::nodeCounts(const Uuid& knowledgeBaseId) {
  // The record is the registry's, read here on the main thread.
  std::optional<KnowledgeBaseMetadata> knowledgeBase;
  // Scans the registry's records, keeping the last one whose id matches.
  for (const KnowledgeBaseMetadata& record : m_registry.knowledgeBases())
    if (record.id == knowledgeBaseId) knowledgeBase = record;
  // With no record the check is dropped, so *knowledgeBase below is reached only when a record was
  // found.
  const VectorStoreCheck vectorStoreCheck = knowledgeBase ? m_vectorStoreCheck : VectorStoreCheck();
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId),
                 [vectorStoreCheck, knowledgeBase](KnowledgeGraphStore& store) {
                   std::exception_ptr failure;
                   // Both reads report into one failure; braced initialisation runs them in order,
                   // total first.
                   NodeCounts counts{store.totalNodeCount(&failure), store.nodeTypeCounts(&failure)};
                   counts.readFailure = readFailureText(failure, store);
                   // The vector store is checked only after the graph was read, so a graph
                   // failure's message is never replaced. This message names no database file.
                   if (!failure && vectorStoreCheck)
                     if (const std::exception_ptr unopened = vectorStoreCheck(*knowledgeBase))
                       counts.readFailure = platform::describeForUser(unopened);
                   return counts;
                 });
}

QFuture<GraphQueries::Graph> GraphQueries::graph(const Uuid& knowledgeBaseId) {
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId), [](KnowledgeGraphStore& store) {
    std::exception_ptr failure;
    Graph read{store.fetchGraph(&failure)};
    read.readFailure = readFailureText(failure, store);
    return read;
  });
}

QFuture<GraphQueries::NodesPage> GraphQueries::nodesPage(const Uuid& knowledgeBaseId,
                                                         std::optional<NodeType> type, std::int64_t limit,
                                                         std::int64_t offset) {
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId),
                 [type, limit, offset](KnowledgeGraphStore& store) {
                   std::exception_ptr failure;
                   NodesPage page;
                   page.nodes = store.fetchNodesPage(offset, limit, type, &failure);
                   std::vector<Uuid> ids;
                   ids.reserve(page.nodes.size());
                   // The ids in page order, so the counts cover exactly the page's nodes. An empty
                   // page asks for none.
                   for (const GraphNode& node : page.nodes) ids.push_back(node.id);
                   page.connectionCounts = store.connectionCounts(ids);
                   page.readFailure = readFailureText(failure, store);
                   return page;
                 });
}

QFuture<GraphQueries::FoundNodes> GraphQueries::searchNodes(const Uuid& knowledgeBaseId, std::string text) {
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId),
                 [text = std::move(text)](KnowledgeGraphStore& store) {
                   std::exception_ptr failure;
                   FoundNodes found{store.searchNodes(text, &failure)};
                   found.readFailure = readFailureText(failure, store);
                   return found;
                 });
}

QFuture<std::map<Uuid, std::int64_t>> GraphQueries::connectionCounts(const Uuid& knowledgeBaseId,
                                                                     std::vector<Uuid> ids) {
  // This read and subgraph carry no readFailure; their results are returned as the store gives
  // them.
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId),
                 [ids = std::move(ids)](KnowledgeGraphStore& store) { return store.connectionCounts(ids); });
}

QFuture<KnowledgeGraph> GraphQueries::subgraph(const Uuid& knowledgeBaseId, const Uuid& nodeId) {
  return onStore(m_stores, m_registry.databaseURL(knowledgeBaseId),
                 [nodeId](KnowledgeGraphStore& store) { return store.subgraph(nodeId); });
}

}  // namespace mindloom
