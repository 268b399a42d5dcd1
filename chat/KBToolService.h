#pragma once

#include <QThreadPool>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/GraphNode.h"
#include "model/KnowledgeBaseMetadata.h"
#include "model/SearchResult.h"
#include "storeadapter/SemblantKitManager.h"

namespace spdlog {
class logger;
}

namespace mindloom {

class KnowledgeGraphStoreCache;

// The application's one search entry: a query searched in several knowledge bases at once,
// each through its vector store (hybrid search with the literal keyword fallback), every hit
// mapped back to the graph node that carries its identifier, the lists merged into one ranking.
// The chat pipeline asks it once per keyword for 5 hits, the search screen once per query
// for 20.
//
// An actor: thread-safe, its operations block and keep no state between calls. The knowledge
// bases of one search are searched concurrently on the tool's own threads. The main thread
// never calls it directly.
class KBToolService {
 public:
  // A knowledge base's vector-store hits for a query, best first: SemblantKitManager::search.
  using VectorSearch = std::function<std::vector<SemblantKitManager::SearchHit>(
      const std::string& query, const KnowledgeBaseMetadata& knowledgeBase, std::int64_t numResults,
      std::optional<double> threshold)>;

  struct Services {
    VectorSearch vectorSearch;
    KnowledgeGraphStoreCache* graphStores = nullptr;
    // A knowledge base's graph database file: KnowledgeBaseManager::databaseURL.
    std::function<std::filesystem::path(const Uuid& knowledgeBaseId)> databaseURL;
  };

  // Every vector store is asked for this many times topK hits at this threshold, so that the
  // cut to topK ranks more than topK candidates.
  static constexpr std::int64_t kCandidateFactor = 3;
  static constexpr double kThreshold = 0.25;

  // The services must outlive the tool.
  explicit KBToolService(Services services);
  ~KBToolService();
  KBToolService(const KBToolService&) = delete;
  KBToolService& operator=(const KBToolService&) = delete;

  // At most topK hits of the knowledge bases among `knowledgeBases` (the registry's list, in
  // its order) whose ids are in `knowledgeBaseIds`, best first: each knowledge base's own best
  // topK, appended in the order their searches finish, duplicates of an id after the first
  // dropped, then sorted by similarity (absent counting 0; stable, so equal ones keep that
  // order) and cut to topK. Ids that name no listed knowledge base are ignored, and a repeated
  // one searches once.
  // Throws KBToolError noKnowledgeBaseSelected when no id names a listed knowledge base.
  std::vector<SearchResult> search(const std::string& query, const std::vector<Uuid>& knowledgeBaseIds,
                                   const std::vector<KnowledgeBaseMetadata>& knowledgeBases,
                                   std::int64_t topK);

  // At most topK hits of one knowledge base, best first: its vector store's 3 x topK hits at
  // threshold 0.25, each mapped to its graph node, sorted (stable) and cut. Never throws: a
  // store that cannot be opened or searched (topK 0 included) is logged and gives no hits.
  std::vector<SearchResult> searchKnowledgeBase(const KnowledgeBaseMetadata& knowledgeBase,
                                                const std::string& query, std::int64_t topK);

  // ---- The steps, for tests

  // The hit as a search result of `knowledgeBase`, filled from its graph node when there is
  // one (node type, media links, source file and full path), else a chunk with no media and
  // no file.
  static SearchResult makeSearchResult(SemblantKitManager::SearchHit hit,
                                       const KnowledgeBaseMetadata& knowledgeBase,
                                       const std::optional<GraphNode>& node);
  // The node's label; for a chunk whose label holds "-chunk-", the part before the last one.
  static std::string displayName(const GraphNode& node);
  // Keeps the first hit of each id, the others in their order.
  static void dropRepeatedIds(std::vector<SearchResult>& results);
  // Best first by similarity, an absent one counting 0; equal similarities keep their order.
  static void sortBySimilarity(std::vector<SearchResult>& results);

 private:
  const Services m_services;
  const std::shared_ptr<spdlog::logger> m_logger;
  // The per-knowledge-base searches of a call; they never wait for each other or for a
  // free thread, up to this many at once.
  static constexpr int kMaxConcurrentSearches = 256;
  QThreadPool m_workers;
};

}  // namespace mindloom
