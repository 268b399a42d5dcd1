#pragma once

// What the browser's view-model tests share: the services of a knowledge-base screen over a
// temporary documents folder (registry, graph stores, vector stores, import queue with an
// analysis the test lets through file by file, file service), graph queries that count what the screens ask,
// and helpers that fill a knowledge base's graph.

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFuture>
#include <QTest>
#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/BrowserServices.h"
#include "browser/GraphQueries.h"
#include "ingest/AnalysisError.h"
#include "ingest/ImportAnalysis.h"
#include "ingest/ImportTaskManager.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/TemporaryFolder.h"

// QString values in test failures as text, not as arrays of 16-bit units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace mindloom::testing {

template <typename T>
T await(QFuture<T> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return future.result();
}

// Graph queries that count each kind of read the screens make, and remember the search texts.
// Called on the main thread, like the queries themselves.
class CountingQueries : public GraphQueries {
 public:
  using GraphQueries::GraphQueries;

  QFuture<NodeCounts> nodeCounts(const Uuid& knowledgeBaseId) override {
    ++nodeCountReads;
    return GraphQueries::nodeCounts(knowledgeBaseId);
  }
  QFuture<Graph> graph(const Uuid& knowledgeBaseId) override {
    ++graphReads;
    return GraphQueries::graph(knowledgeBaseId);
  }
  QFuture<NodesPage> nodesPage(const Uuid& knowledgeBaseId, std::optional<NodeType> type, std::int64_t limit,
                               std::int64_t offset) override {
    pageReads.push_back({type, limit, offset});
    return GraphQueries::nodesPage(knowledgeBaseId, type, limit, offset);
  }
  QFuture<FoundNodes> searchNodes(const Uuid& knowledgeBaseId, std::string text) override {
    searches.push_back(text);
    return GraphQueries::searchNodes(knowledgeBaseId, std::move(text));
  }
  QFuture<std::map<Uuid, std::int64_t>> connectionCounts(const Uuid& knowledgeBaseId,
                                                         std::vector<Uuid> ids) override {
    ++connectionCountReads;
    return GraphQueries::connectionCounts(knowledgeBaseId, std::move(ids));
  }

  struct PageRead {
    std::optional<NodeType> type;
    std::int64_t limit;
    std::int64_t offset;
    friend bool operator==(const PageRead&, const PageRead&) = default;
  };
  int nodeCountReads = 0;
  int graphReads = 0;
  int connectionCountReads = 0;
  std::vector<PageRead> pageReads;
  std::vector<std::string> searches;
};

// Stands in for the analysis behind the import queue: holds each file until the test lets it
// through, and honours pause and cancel between files as the real one does. Thread-safe.
class HeldAnalysis : public ImportAnalysis {
 public:
  void analyzeFiles(const Uuid&, const std::vector<ImportFile>& files, const KnowledgeBaseMetadata&,
                    std::int64_t startIndex, std::int64_t totalCount, const AnalysisCallbacks& callbacks,
                    std::stop_token stop) override {
    for (std::size_t index = 0; index < files.size(); ++index) {
      if (stop.stop_requested() || callbacks.isCancelled()) throw AnalysisError::cancelledByUser();
      while (!stop.stop_requested() && callbacks.isPaused())
        callbacks.waitWhilePaused(std::chrono::milliseconds(50));
      if (stop.stop_requested() || callbacks.isCancelled()) throw AnalysisError::cancelledByUser();
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, stop, [&] { return m_passes > 0; });
        if (stop.stop_requested()) throw AnalysisError::cancelledByUser();
        --m_passes;
      }
      const auto position = startIndex + static_cast<std::int64_t>(index);
      const std::string name = files[index].path.filename().string();
      callbacks.onProgress(name, static_cast<double>(position + 1) / static_cast<double>(totalCount));
      callbacks.onFileCompleted(name);
    }
  }
  std::int64_t settleInterruptedRun(const Uuid&, const KnowledgeBaseMetadata&, std::int64_t firstUnfinished,
                                    std::int64_t) override {
    return firstUnfinished;
  }
  // Lets `count` more files through.
  void release(int count = 1) {
    std::lock_guard lock(m_mutex);
    m_passes += count;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  int m_passes = 0;
};

// The services of a first launch over a temporary documents folder.
class BrowserEnvironment {
 public:
  BrowserEnvironment()
      : m_documents((std::filesystem::create_directories(m_folder / "Documents"), m_folder / "Documents")),
        m_registry(m_documents,
                   {.embeddingDimensions = nullptr, .vectorStorage = nullptr, .graphStores = &m_stores}),
        m_importTasks(std::make_unique<ImportTaskManager>(m_documents, m_registry, m_analysis)) {
    auto queries = std::make_unique<CountingQueries>(m_registry, m_stores,
                                                     [this](const KnowledgeBaseMetadata& knowledgeBase) {
                                                       return m_vectorStores.storageFailure(knowledgeBase);
                                                     });
    m_queries = queries.get();
    m_services = std::make_unique<BrowserServices>(m_registry, *m_importTasks, std::move(queries));
  }
  ~BrowserEnvironment() {
    m_analysis.release(1'000'000);  // no run may stay held at the end of a test
    // Reads that a view model started may still run on the pool, with the stores they use; the
    // application waits for them the same way before its services go.
    QThreadPool::globalInstance()->waitForDone();
    m_services.reset();
    m_importTasks.reset();
  }

  KnowledgeBaseMetadata createKnowledgeBase(const std::string& name) {
    return await(m_registry.createKnowledgeBase(name));
  }
  KnowledgeGraphStore& store(const KnowledgeBaseMetadata& knowledgeBase) {
    m_held.push_back(m_stores.store(m_registry.databaseURL(knowledgeBase.id)));
    return *m_held.back();
  }
  // Closes the knowledge base's graph store, as the end of a process does: its file stands
  // alone, and the next read opens it anew.
  void closeStore(const KnowledgeBaseMetadata& knowledgeBase) {
    const std::filesystem::path file = m_registry.databaseURL(knowledgeBase.id);
    std::erase_if(m_held, [&](const auto& store) { return store->databaseFile() == file; });
    m_stores.removeStore(file);
  }

  const std::filesystem::path& folder() const { return m_folder.path(); }
  KnowledgeBaseManager& registry() { return m_registry; }
  SemblantKitManager& vectorStores() { return m_vectorStores; }
  ImportTaskManager& importTasks() { return *m_importTasks; }
  HeldAnalysis& analysis() { return m_analysis; }
  CountingQueries& queries() { return *m_queries; }
  BrowserServices& services() { return *m_services; }

 private:
  TemporaryFolder m_folder;
  const std::filesystem::path m_documents;
  KnowledgeGraphStoreCache m_stores;
  KnowledgeBaseManager m_registry;
  // No store is opened here, so no embedder is ever asked for.
  SemblantKitManager m_vectorStores{m_documents, [] { return nullptr; }};
  HeldAnalysis m_analysis;
  std::unique_ptr<ImportTaskManager> m_importTasks;
  CountingQueries* m_queries = nullptr;
  std::unique_ptr<BrowserServices> m_services;
  std::vector<std::shared_ptr<KnowledgeGraphStore>> m_held;
};

inline GraphNode node(std::string label, NodeType type = NodeType::Document,
                      std::optional<std::string> summary = std::nullopt,
                      std::map<std::string, std::string> metadata = {}) {
  return GraphNode{Uuid::random(), std::move(label), type, std::move(summary),
                   GraphNode::Metadata{std::move(metadata)}};
}

inline GraphEdge edge(const GraphNode& source, const GraphNode& target, std::string relation,
                      double weight = 1.0) {
  return GraphEdge{Uuid::random(), source.id, target.id, std::move(relation), weight};
}

// Writes the nodes and edges in one transaction.
inline void write(KnowledgeGraphStore& store, const std::vector<GraphNode>& nodes,
                  const std::vector<GraphEdge>& edges = {}) {
  ASSERT_TRUE(store.writeBatch([&](KnowledgeGraphStore::Batch& batch) {
    for (const GraphNode& node : nodes) batch.addNode(node);
    for (const GraphEdge& edge : edges) batch.addEdge(edge);
  }));
}

// Runs the event loop until `done` holds; fails the test after twenty seconds.
inline void waitUntil(const std::function<bool()>& done) { ASSERT_TRUE(QTest::qWaitFor(done, 20'000)); }

}  // namespace mindloom::testing
