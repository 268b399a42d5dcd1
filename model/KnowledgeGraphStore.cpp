#include "model/KnowledgeGraphStore.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <span>

#include "model/detail/GraphRows.h"
#include "platform/base/Logging.h"
#include "platform/sqlite/Connection.h"
#include "platform/sqlite/Migrator.h"
#include "platform/sqlite/Statement.h"
#include "platform/sqlite/Transaction.h"

namespace mindloom {

using model::detail::EdgeRowReader;
using model::detail::NodeRowReader;
using platform::sqlite::Connection;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

const platform::sqlite::Migrator& graphMigrator() {
  static const platform::sqlite::Migrator migrator = [] {
    platform::sqlite::Migrator m;
    m.registerMigration("v1", [](Connection& connection) {
      connection.execute(
          "CREATE TABLE graphNode ("
          "id TEXT PRIMARY KEY, "
          "label TEXT NOT NULL, "
          "type TEXT NOT NULL, "
          "summary TEXT, "
          "metadata TEXT NOT NULL);"
          "CREATE TABLE graphEdge ("
          "id TEXT PRIMARY KEY, "
          "sourceId TEXT NOT NULL REFERENCES graphNode(id) ON DELETE CASCADE, "
          "targetId TEXT NOT NULL REFERENCES graphNode(id) ON DELETE CASCADE, "
          "relation TEXT NOT NULL, "
          "weight DOUBLE NOT NULL);");
    });
    // Every filter of this store has an index. A node's edges are found from either end;
    // (sourceId, targetId) also answers whether two nodes are joined. Pages of one kind walk
    // (type, id) in order. Entities are found by label ignoring the case of A-Z, which LIKE
    // can take from a NOCASE index. The foreign keys' cascades use the edge indexes too.
    m.registerMigration("v2", [](Connection& connection) {
      connection.execute(
          "CREATE INDEX graphNodeByType ON graphNode(type, id);"
          "CREATE INDEX graphNodeByTypeAndLabel ON graphNode(type, label COLLATE NOCASE);"
          "CREATE INDEX graphEdgeBySource ON graphEdge(sourceId, targetId);"
          "CREATE INDEX graphEdgeByTarget ON graphEdge(targetId, sourceId);");
    });
    return m;
  }();
  return migrator;
}

void bindNodeColumns(Statement& statement, const GraphNode& node) {
  statement.bindAll(node.label, rawValue(node.type), node.summary,
                    model::detail::metadataColumnText(node.metadata), node.id.byteSpan());
}

// Update first, insert only when no row has the id: a delete-and-insert would cascade to
// the node's edges.
void saveNode(Connection& connection, const GraphNode& node) {
  auto update = connection.prepareCached(
      "UPDATE graphNode SET label = ?, type = ?, summary = ?, metadata = ? WHERE id = ?");
  bindNodeColumns(*update, node);
  update->run();
  if (connection.changes() > 0) return;
  auto insert = connection.prepareCached(
      "INSERT INTO graphNode (label, type, summary, metadata, id) VALUES (?, ?, ?, ?, ?)");
  bindNodeColumns(*insert, node);
  insert->run();
}

void saveEdge(Connection& connection, const GraphEdge& edge) {
  auto update = connection.prepareCached(
      "UPDATE graphEdge SET sourceId = ?, targetId = ?, relation = ?, weight = ? WHERE id = ?");
  update->bindAll(edge.sourceId.byteSpan(), edge.targetId.byteSpan(), edge.relation, edge.weight,
                  edge.id.byteSpan());
  update->run();
  if (connection.changes() > 0) return;
  auto insert = connection.prepareCached(
      "INSERT INTO graphEdge (sourceId, targetId, relation, weight, id) VALUES (?, ?, ?, ?, ?)");
  insert->bindAll(edge.sourceId.byteSpan(), edge.targetId.byteSpan(), edge.relation, edge.weight,
                  edge.id.byteSpan());
  insert->run();
}

std::vector<GraphNode> readNodes(Statement& statement);

std::optional<GraphNode> findOrCreateEntity(Connection& connection, std::string_view label,
                                            std::string_view entityType,
                                            const std::optional<std::string>& summary) {
  auto select = connection.prepareCached(
      "SELECT * FROM graphNode WHERE type = 'entity' AND label LIKE ? ESCAPE '\\' LIMIT 1");
  select->bind(1, KnowledgeGraphStore::escapeLikePattern(label));
  if (auto existing = readNodes(*select); !existing.empty()) return existing.front();
  GraphNode node{Uuid::random(), std::string(label), NodeType::Entity, summary,
                 GraphNode::Metadata{{{"entityType", std::string(entityType)}}}};
  saveNode(connection, node);
  return node;
}

// At most one edge joins two nodes, whichever way it points.
void saveEdgeUnlessJoined(Connection& connection, const GraphEdge& edge) {
  auto count = connection.prepareCached(
      "SELECT COUNT(*) FROM graphEdge WHERE (sourceId = ? AND targetId = ?) OR (sourceId = ? AND targetId "
      "= ?)");
  count->bindAll(edge.sourceId.byteSpan(), edge.targetId.byteSpan(), edge.targetId.byteSpan(),
                 edge.sourceId.byteSpan());
  count->step();
  if (count->columnInt64(0) == 0) saveEdge(connection, edge);
}

// Runs one write of a batch inside a savepoint: when it fails, only its own changes are undone,
// the failure is logged with `failureMessage`, and `emptyResult` is returned.
template <typename Result, typename Work>
Result inSavepoint(Connection& connection, spdlog::logger& logger, const char* failureMessage,
                   Result emptyResult, Work&& work) {
  connection.execute("SAVEPOINT batchWrite");
  try {
    Result result = work();
    connection.execute("RELEASE batchWrite");
    return result;
  } catch (const std::exception& error) {
    logger.error(fmt::runtime(failureMessage), error.what());
    try {
      connection.execute("ROLLBACK TO batchWrite; RELEASE batchWrite");
    } catch (const std::exception&) {
      // The batch's own transaction is rolled back when it fails to commit.
    }
    return emptyResult;
  }
}

std::vector<GraphNode> readNodes(Statement& statement) {
  std::vector<GraphNode> nodes;
  std::optional<NodeRowReader> reader;
  while (statement.step()) {
    if (!reader) reader.emplace(statement);
    nodes.push_back(reader->read(statement));
  }
  return nodes;
}

std::vector<GraphEdge> readEdges(Statement& statement) {
  std::vector<GraphEdge> edges;
  std::optional<EdgeRowReader> reader;
  while (statement.step()) {
    if (!reader) reader.emplace(statement);
    edges.push_back(reader->read(statement));
  }
  return edges;
}

std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

// Ids bound in one statement: SQLite refuses a statement with more parameters than its limit
// (999 in older builds, and a program may lower it), and a well-linked node has more neighbours.
constexpr int kMaxIdsPerStatement = 500;

// Runs `select + " IN (?, ...)"` once for each slice of `ids` that fits one statement and
// hands each statement, bound and not yet stepped, to `read`.
template <typename Read>
void selectByIds(Connection& connection, const std::string& select, std::span<const Uuid> ids, Read&& read) {
  const auto sliceSize =
      static_cast<std::size_t>(std::max(1, std::min(kMaxIdsPerStatement, connection.parameterLimit())));
  for (std::size_t start = 0; start < ids.size(); start += sliceSize) {
    const auto slice = ids.subspan(start, std::min(sliceSize, ids.size() - start));
    auto statement = connection.prepareCached(select + " IN (" + placeholders(slice.size()) + ")");
    for (std::size_t i = 0; i < slice.size(); ++i)
      statement->bind(static_cast<int>(i + 1), slice[i].byteSpan());
    read(*statement);
  }
}

// The listed kinds, each read from graphNodeByType in id order and merged: a filter on
// "type != 'chunk'" would walk every chunk, which most nodes are, to fill a page. The merge
// and the offset walk only the index, which holds the ids; whole rows are read for the page
// alone, where merging whole rows would read every skipped row with its summary.
const std::string& listedKindsPageSql() {
  static const std::string sql = [] {
    std::string text;
    for (NodeType type : {NodeType::Document, NodeType::Entity}) {
      if (!text.empty()) text += " UNION ALL ";
      text += "SELECT id FROM graphNode WHERE type = '" + std::string(rawValue(type)) + "'";
    }
    return "SELECT * FROM graphNode WHERE id IN (" + text + " ORDER BY id LIMIT ? OFFSET ?) ORDER BY id";
  }();
  return sql;
}

}  // namespace

KnowledgeGraphStore::KnowledgeGraphStore(std::filesystem::path databaseFile)
    : m_databaseFile(std::move(databaseFile)),
      m_logger(platform::makeLogger("ziz.mindloom.storage", "graph")) {
  try {
    m_connection = std::make_unique<Connection>(m_databaseFile, Connection::Options{});
    // A write-ahead log syncs once per transaction where a rollback journal syncs about four
    // times; an import writes one transaction per file. Synchronous FULL keeps each commit on
    // disk before the next file's, as the rollback journal did.
    // Reads go through a memory map of the file's first GiB. A node's page reads its neighbours'
    // rows from all over the file, and a search reads the whole file: through SQLite's own cache
    // each page is copied into it on every read, and a cache large enough to keep a well-linked
    // node's neighbours (32 MiB) made a search of 100,000 nodes a third slower as it cycled
    // through the cache's memory. The map shares the system's file cache and copies nothing.
    // A file cut short under the map by another program ends the process with SIGBUS rather than
    // with an error; only this process writes the file, through SQLite, which keeps its map in
    // step with its own writes.
    m_connection->execute(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA mmap_size = 1073741824;");
    graphMigrator().migrate(*m_connection);
    m_logger->info("Database initialized at: {}", m_databaseFile.string());
  } catch (const std::exception& error) {
    m_logger->error("Failed to initialize database: {}", error.what());
    m_initializationFailure = std::current_exception();
  }
}

KnowledgeGraphStore::~KnowledgeGraphStore() = default;

void KnowledgeGraphStore::close() {
  std::lock_guard lock(m_mutex);
  m_connection.reset();
}

// Runs `work` on the connection under the store's lock. Without a connection: the empty
// result, no log, and the reason it could not be opened into `failure` (none after close()).
// On failure: the message at error level, the failure into `failure`, and the empty result.
template <typename Result, typename Work>
Result KnowledgeGraphStore::withDatabase(const char* failureMessage, Result emptyResult, Work&& work,
                                         std::exception_ptr* failure) {
  std::lock_guard lock(m_mutex);
  if (!m_connection) {
    if (failure && m_initializationFailure) *failure = m_initializationFailure;
    return emptyResult;
  }
  try {
    return work(*m_connection);
  } catch (const std::exception& error) {
    if (failureMessage) m_logger->error(fmt::runtime(failureMessage), error.what());
    if (failure) *failure = std::current_exception();
    return emptyResult;
  }
}

void KnowledgeGraphStore::addNode(const GraphNode& node) {
  withDatabase("Failed to add node: {}", 0, [&](Connection& connection) {
    Transaction transaction(connection);
    saveNode(connection, node);
    transaction.commit();
    return 0;
  });
}

std::optional<GraphNode> KnowledgeGraphStore::findOrCreateEntityNode(
    std::string_view label, std::string_view entityType, const std::optional<std::string>& summary) {
  return withDatabase("Failed to findOrCreate entity node: {}", std::optional<GraphNode>(),
                      [&](Connection& connection) -> std::optional<GraphNode> {
                        Transaction transaction(connection);
                        auto node = findOrCreateEntity(connection, label, entityType, summary);
                        transaction.commit();
                        return node;
                      });
}

void KnowledgeGraphStore::addEdge(const GraphEdge& edge) {
  withDatabase("Failed to add edge: {}", 0, [&](Connection& connection) {
    Transaction transaction(connection);
    saveEdgeUnlessJoined(connection, edge);
    transaction.commit();
    return 0;
  });
}

bool KnowledgeGraphStore::Batch::addNode(const GraphNode& node) {
  return inSavepoint(m_connection, m_logger, "Failed to add node: {}", false, [&] {
    saveNode(m_connection, node);
    return true;
  });
}

std::optional<GraphNode> KnowledgeGraphStore::Batch::findOrCreateEntityNode(
    std::string_view label, std::string_view entityType, const std::optional<std::string>& summary) {
  return inSavepoint(m_connection, m_logger, "Failed to findOrCreate entity node: {}",
                     std::optional<GraphNode>(),
                     [&] { return findOrCreateEntity(m_connection, label, entityType, summary); });
}

void KnowledgeGraphStore::Batch::addEdge(const GraphEdge& edge) {
  inSavepoint(m_connection, m_logger, "Failed to add edge: {}", 0, [&] {
    saveEdgeUnlessJoined(m_connection, edge);
    return 0;
  });
}

bool KnowledgeGraphStore::writeBatch(const std::function<void(Batch&)>& write) {
  return withDatabase("Failed to write batch: {}", false, [&](Connection& connection) {
    Transaction transaction(connection);
    Batch batch(connection, *m_logger);
    write(batch);
    transaction.commit();
    return true;
  });
}

KnowledgeGraph KnowledgeGraphStore::fetchGraph(std::exception_ptr* failure) {
  return withDatabase(
      "Failed to fetch graph: {}", KnowledgeGraph{},
      [](Connection& connection) {
        auto nodes = connection.prepareCached("SELECT * FROM graphNode");
        auto edges = connection.prepareCached("SELECT * FROM graphEdge");
        return KnowledgeGraph{readNodes(*nodes), readEdges(*edges)};
      },
      failure);
}

std::int64_t KnowledgeGraphStore::totalNodeCount(std::exception_ptr* failure) {
  return withDatabase(
      nullptr, std::int64_t{0},
      [](Connection& connection) {
        auto count = connection.prepareCached("SELECT COUNT(*) FROM graphNode");
        count->step();
        return count->columnInt64(0);
      },
      failure);
}

std::map<NodeType, std::int64_t> KnowledgeGraphStore::nodeTypeCounts(std::exception_ptr* failure) {
  using Counts = std::map<NodeType, std::int64_t>;
  return withDatabase(
      "Failed to get node type counts: {}", Counts{},
      [](Connection& connection) {
        Counts counts;
        auto statement =
            connection.prepareCached("SELECT type, COUNT(*) AS cnt FROM graphNode GROUP BY type");
        while (statement->step()) {
          const auto typeText = model::detail::readText(*statement, 0);
          const auto type =
              typeText ? fromRawValue(*typeText, static_cast<NodeType*>(nullptr)) : std::nullopt;
          if (!type || statement->columnType(1) != platform::sqlite::ColumnType::Integer) continue;
          counts[*type] = statement->columnInt64(1);
        }
        return counts;
      },
      failure);
}

std::vector<GraphNode> KnowledgeGraphStore::fetchNodesPage(std::int64_t offset, std::int64_t limit,
                                                           std::optional<NodeType> type,
                                                           std::exception_ptr* failure) {
  return withDatabase(
      "Failed to fetch nodes page: {}", std::vector<GraphNode>{},
      [&](Connection& connection) {
        // SQLite reads a negative LIMIT as "no limit"; a negative limit asks for nothing.
        if (limit <= 0) return std::vector<GraphNode>{};
        auto statement = type ? connection.prepareCached(
                                    "SELECT * FROM graphNode WHERE type = ? ORDER BY id LIMIT ? OFFSET ?")
                              : connection.prepareCached(listedKindsPageSql());
        int index = 0;
        if (type) statement->bind(++index, rawValue(*type));
        statement->bind(++index, limit);
        statement->bind(++index, std::max<std::int64_t>(offset, 0));
        return readNodes(*statement);
      },
      failure);
}

std::map<Uuid, std::int64_t> KnowledgeGraphStore::connectionCounts(const std::vector<Uuid>& ids,
                                                                   std::exception_ptr* failure) {
  using Counts = std::map<Uuid, std::int64_t>;
  if (ids.empty()) return {};
  return withDatabase(
      "Failed to get connection counts: {}", Counts{},
      [&](Connection& connection) {
        Counts counts;
        for (const Uuid& id : ids) counts[id] = 0;
        std::vector<Uuid> distinct;
        for (const auto& entry : counts) distinct.push_back(entry.first);
        selectByIds(connection,
                    "SELECT id, (SELECT COUNT(*) FROM graphEdge e WHERE e.sourceId = n.id OR e.targetId = "
                    "n.id) AS cnt\n"
                    "FROM graphNode n WHERE n.id",
                    distinct, [&](Statement& statement) {
                      while (statement.step()) {
                        const auto id = model::detail::readUuid(statement, 0);
                        if (!id || statement.columnType(1) != platform::sqlite::ColumnType::Integer) continue;
                        counts[*id] = statement.columnInt64(1);
                      }
                    });
        return counts;
      },
      failure);
}

KnowledgeGraph KnowledgeGraphStore::subgraph(const Uuid& around) {
  return withDatabase("Failed to get subgraph: {}", KnowledgeGraph{}, [&](Connection& connection) {
    auto centre = connection.prepareCached("SELECT * FROM graphNode WHERE id = ?");
    centre->bind(1, around.byteSpan());
    if (readNodes(*centre).empty()) return KnowledgeGraph{};

    auto edgeQuery = connection.prepareCached("SELECT * FROM graphEdge WHERE sourceId = ? OR targetId = ?");
    edgeQuery->bindAll(around.byteSpan(), around.byteSpan());
    KnowledgeGraph graph;
    graph.edges = readEdges(*edgeQuery);

    std::vector<Uuid> ids{around};
    std::set<Uuid> seen{around};
    for (const GraphEdge& edge : graph.edges)
      for (const Uuid& end : {edge.sourceId, edge.targetId})
        if (seen.insert(end).second) ids.push_back(end);
    selectByIds(connection, "SELECT * FROM graphNode WHERE id", ids, [&](Statement& nodeQuery) {
      for (GraphNode& node : readNodes(nodeQuery)) graph.nodes.push_back(std::move(node));
    });
    return graph;
  });
}

std::optional<GraphNode> KnowledgeGraphStore::fetchNode(const Uuid& id) {
  return withDatabase("Failed to fetch node: {}", std::optional<GraphNode>(),
                      [&](Connection& connection) -> std::optional<GraphNode> {
                        auto statement = connection.prepareCached("SELECT * FROM graphNode WHERE id = ?");
                        statement->bind(1, id.byteSpan());
                        auto nodes = readNodes(*statement);
                        if (nodes.empty()) return std::nullopt;
                        return std::move(nodes.front());
                      });
}

std::vector<GraphNode> KnowledgeGraphStore::searchNodes(std::string_view text, std::exception_ptr* failure) {
  if (text.empty()) return {};
  const std::string pattern = "%" + escapeLikePattern(text) + "%";
  return withDatabase(
      "Failed to search nodes: {}", std::vector<GraphNode>{},
      [&](Connection& connection) {
        auto statement = connection.prepareCached(
            "SELECT * FROM graphNode WHERE label LIKE ? ESCAPE '\\' OR summary LIKE ? ESCAPE '\\'");
        statement->bindAll(pattern, pattern);
        return readNodes(*statement);
      },
      failure);
}

std::string KnowledgeGraphStore::escapeLikePattern(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace mindloom
