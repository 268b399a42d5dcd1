#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/KnowledgeGraph.h"

namespace spdlog {
class logger;
}
namespace mindloom::platform::sqlite {
class Connection;
}

namespace mindloom {

// The nodes and edges of one knowledge base, kept in its own SQLite file
// ("kb_<ID>.sqlite": tables graphNode and graphEdge, made by migration "v1"; "v2" adds the
// indexes that every filter below but searchNodes reads through). A label lookup uses its
// index only when it compares without the case of A-Z (LIKE, or COLLATE NOCASE).
//
// No operation reports a failure: each logs it at error level and returns its empty result
// (nothing stored, an empty list or map, the empty graph, none, 0). A store whose file could
// not be opened stays without a connection; its operations return their empty results at once.
// The reads a screen shows take an optional `failure` as well, so that a graph that could not
// be read is not shown as an empty one: when the read fails, or the file could not be opened,
// it receives the failure as thrown (platform::describeForUser tells it to the user); it is
// left as it is otherwise, and the result is the empty one either way.
//
// Thread-safe: public operations block and run one at a time. The main thread never calls
// it directly; it goes through QtConcurrent::run and platform::async::onMainThread. Users get their store
// from KnowledgeGraphStoreCache, so each file has one store and one connection in the process.
class KnowledgeGraphStore {
 public:
  // Opens or creates the file (foreign keys on, 10 s busy timeout, a write-ahead log synced at
  // every commit, so the file has "-wal" and "-shm" files beside it) and applies the migrations
  // the file has not recorded: both on a new file, "v2" alone on a file made before it. Never
  // throws: a failure is logged and leaves the store without a connection (open failed) or with
  // one whose tables or indexes are missing (migration failed).
  explicit KnowledgeGraphStore(std::filesystem::path databaseFile);
  ~KnowledgeGraphStore();
  KnowledgeGraphStore(const KnowledgeGraphStore&) = delete;
  KnowledgeGraphStore& operator=(const KnowledgeGraphStore&) = delete;

  // Saves the node: its row is updated in place when the id exists (so its edges stay),
  // inserted otherwise.
  void addNode(const GraphNode& node);
  // The first entity whose label equals `label` ignoring the case of A-Z, unchanged; or a new
  // entity node with metadata {"entityType": entityType}, saved and returned. The label comes
  // from model output and is matched literally: "%" and "_" match only themselves.
  std::optional<GraphNode> findOrCreateEntityNode(std::string_view label, std::string_view entityType,
                                                  const std::optional<std::string>& summary);
  // Stores the edge unless the two nodes are already joined in either direction; a second
  // edge between them is dropped silently. Both nodes must be stored already.
  void addEdge(const GraphEdge& edge);
  // Writes made inside writeBatch(): the store's addNode, findOrCreateEntityNode and addEdge,
  // with the same rules and log lines; a write that fails is logged and undone alone, and the
  // batch goes on. Lives only during the call of writeBatch() that hands it out.
  class Batch {
   public:
    // True when the node was stored.
    bool addNode(const GraphNode& node);
    std::optional<GraphNode> findOrCreateEntityNode(std::string_view label, std::string_view entityType,
                                                    const std::optional<std::string>& summary);
    void addEdge(const GraphEdge& edge);

   private:
    friend class KnowledgeGraphStore;
    Batch(platform::sqlite::Connection& connection, spdlog::logger& logger)
        : m_connection(connection), m_logger(logger) {}
    platform::sqlite::Connection& m_connection;
    spdlog::logger& m_logger;
  };

  // Runs `write` in one transaction, so that everything it writes reaches the file together,
  // with one sync, or not at all: an import's document node with its entities and edges.
  // Returns whether it committed; false without a database, and when `write` throws or the
  // commit fails (logged as "Failed to write batch: <reason>"). The store is locked while
  // `write` runs: it must use the batch, never the store's own operations.
  bool writeBatch(const std::function<void(Batch&)>& write);

  // Every node and edge of the file, in the database's order.
  KnowledgeGraph fetchGraph(std::exception_ptr* failure = nullptr);
  // All nodes, chunks included.
  std::int64_t totalNodeCount(std::exception_ptr* failure = nullptr);
  // Number of nodes of each kind; kinds without nodes are absent.
  std::map<NodeType, std::int64_t> nodeTypeCounts(std::exception_ptr* failure = nullptr);
  // Up to `limit` nodes after skipping `offset`, in id order; without a type, every kind but
  // chunks.
  std::vector<GraphNode> fetchNodesPage(std::int64_t offset, std::int64_t limit, std::optional<NodeType> type,
                                        std::exception_ptr* failure = nullptr);
  // For each id, the number of edges that start or end at it (a self-loop counts once);
  // ids that are not stored get 0. Any number of ids: a long list is read in slices.
  std::map<Uuid, std::int64_t> connectionCounts(const std::vector<Uuid>& ids,
                                                std::exception_ptr* failure = nullptr);
  // The node, its direct neighbours in both directions and the edges joining it to them,
  // however many; the empty graph when the node is not stored.
  KnowledgeGraph subgraph(const Uuid& around);
  std::optional<GraphNode> fetchNode(const Uuid& id);
  // Nodes whose label or summary contains `text` (A-Z case-insensitive; "%", "_" and "\"
  // literal). An empty text gives an empty list without touching the database. Reads every
  // row: no ordered index finds a match inside a text.
  std::vector<GraphNode> searchNodes(std::string_view text, std::exception_ptr* failure = nullptr);

  // A backslash before every "%", "_" and "\", for a LIKE pattern with ESCAPE '\'.
  static std::string escapeLikePattern(std::string_view text);

  // Closes the connection. Later operations find no database and return their empty results.
  // The graph-store cache calls this when the knowledge base is deleted, so no connection
  // still writes into the file after it is gone.
  void close();

  const std::filesystem::path& databaseFile() const { return m_databaseFile; }
  // Why the file could not be opened and set up (opened, or its migrations applied); null when
  // it was. The graph-store cache opens such a file anew on the next request.
  const std::exception_ptr& initializationFailure() const { return m_initializationFailure; }

 private:
  template <typename Result, typename Work>
  Result withDatabase(const char* failureMessage, Result emptyResult, Work&& work,
                      std::exception_ptr* failure = nullptr);

  const std::filesystem::path m_databaseFile;
  const std::shared_ptr<spdlog::logger> m_logger;
  std::exception_ptr m_initializationFailure;  // set by the constructor only
  std::mutex m_mutex;
  // Guarded by m_mutex; absent when opening failed or after close().
  std::unique_ptr<platform::sqlite::Connection> m_connection;
};

}  // namespace mindloom
