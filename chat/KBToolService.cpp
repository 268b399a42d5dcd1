#include "chat/KBToolService.h"

#include <spdlog/logger.h>

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "chat/ChatContext.h"
#include "chat/KBToolError.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "model/MediaURL.h"
#include "platform/base/Graphemes.h"
#include "platform/base/Logging.h"

namespace mindloom {
namespace {

constexpr std::string_view kChunkMarker = "-chunk-";
constexpr std::size_t kLoggedQueryCharacters = 50;

void cutTo(std::vector<SearchResult>& results, std::int64_t topK) {
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(topK, 0));
  if (results.size() > keep) results.resize(keep);
}

}  // namespace

KBToolService::KBToolService(Services services)
    : m_services(std::move(services)), m_logger(platform::makeLogger("ziz.mindloom.kbtool", "service")) {
  // A search spends its time inside one store, which spreads its own work over the cores. A
  // pool of one thread per core would queue the other knowledge bases behind as many slow
  // ones; a thread each lets every store answer as fast as it can.
  m_workers.setMaxThreadCount(kMaxConcurrentSearches);
}

KBToolService::~KBToolService() { m_workers.waitForDone(); }

std::vector<SearchResult> KBToolService::search(const std::string& query,
                                                const std::vector<Uuid>& knowledgeBaseIds,
                                                const std::vector<KnowledgeBaseMetadata>& knowledgeBases,
                                                std::int64_t topK) {
  // The query is the user's text: debug level only.
  m_logger->debug("Searching KBs: {} for query: '{}' with topK: {}", knowledgeBaseIds.size(),
                  platform::characterPrefix(query, kLoggedQueryCharacters), topK);
  std::vector<KnowledgeBaseMetadata> selected;
  for (const KnowledgeBaseMetadata& knowledgeBase : knowledgeBases)
    if (std::find(knowledgeBaseIds.begin(), knowledgeBaseIds.end(), knowledgeBase.id) !=
        knowledgeBaseIds.end())
      selected.push_back(knowledgeBase);
  if (selected.empty()) throw KBToolError::noKnowledgeBaseSelected();

  std::vector<SearchResult> collected;
  if (selected.size() == 1) {
    collected = searchKnowledgeBase(selected.front(), query, topK);
  } else {
    std::mutex mutex;
    std::vector<QFuture<void>> children;
    for (const KnowledgeBaseMetadata& knowledgeBase : selected)
      children.push_back(QtConcurrent::run(&m_workers, [&, knowledgeBase] {
        std::vector<SearchResult> results = searchKnowledgeBase(knowledgeBase, query, topK);
        std::lock_guard lock(mutex);
        collected.insert(collected.end(), std::make_move_iterator(results.begin()),
                         std::make_move_iterator(results.end()));
      }));
    for (QFuture<void>& child : children) child.waitForFinished();
  }
  if (collected.empty()) return collected;

  dropRepeatedIds(collected);
  sortBySimilarity(collected);
  cutTo(collected, topK);
  return collected;
}

std::vector<SearchResult> KBToolService::searchKnowledgeBase(const KnowledgeBaseMetadata& knowledgeBase,
                                                             const std::string& query, std::int64_t topK) {
  std::vector<SemblantKitManager::SearchHit> hits;
  try {
    hits = m_services.vectorSearch(query, knowledgeBase, kCandidateFactor * topK, kThreshold);
  } catch (const std::exception& error) {
    m_logger->error("SemblantKit search failed: {}", error.what());
    return {};
  }
  if (hits.empty()) return {};

  // Opened only for hits to map, so an empty search touches no graph database.
  const std::shared_ptr<KnowledgeGraphStore> graph =
      m_services.graphStores->store(m_services.databaseURL(knowledgeBase.id));
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  for (SemblantKitManager::SearchHit& hit : hits) {
    auto node = graph->fetchNode(hit.id);
    results.push_back(makeSearchResult(std::move(hit), knowledgeBase, node));
  }
  sortBySimilarity(results);
  cutTo(results, topK);
  return results;
}

SearchResult KBToolService::makeSearchResult(SemblantKitManager::SearchHit hit,
                                             const KnowledgeBaseMetadata& knowledgeBase,
                                             const std::optional<GraphNode>& node) {
  SearchResult result;
  result.id = hit.id;
  // What any reader of a result uses of its text: the chat's cut (one character more, so it
  // still sees that the text runs on) and the few lines a result card shows.
  result.content = std::string(platform::characterPrefix(hit.text, ChatContext::kMaxCharactersPerHit + 1));
  result.source = knowledgeBase;
  result.similarity = hit.score;
  if (!node) {
    // The node was deleted, or the graph database cannot be read: the passage still counts.
    result.nodeType = NodeType::Chunk;
    return result;
  }
  result.nodeType = node->type;
  result.mediaUrls = MediaURL::list(*node);
  const auto& metadata = node->metadata.value;
  const auto sourceFile = metadata.find("sourceFile");
  const auto filePath = metadata.find("filePath");
  if (sourceFile != metadata.end())
    result.sourceFile = sourceFile->second;
  else if (filePath != metadata.end())
    result.sourceFile = filePath->second;
  else
    result.sourceFile = displayName(*node);
  if (filePath != metadata.end()) result.fullFilePath = filePath->second;
  return result;
}

std::string KBToolService::displayName(const GraphNode& node) {
  if (node.type != NodeType::Chunk) return node.label;
  const std::size_t marker = node.label.rfind(kChunkMarker);
  return marker == std::string::npos ? node.label : node.label.substr(0, marker);
}

void KBToolService::dropRepeatedIds(std::vector<SearchResult>& results) {
  std::unordered_set<Uuid> seen;
  std::vector<SearchResult> kept;
  kept.reserve(results.size());
  for (SearchResult& result : results)
    if (seen.insert(result.id).second) kept.push_back(std::move(result));
  results = std::move(kept);
}

void KBToolService::sortBySimilarity(std::vector<SearchResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) {
    return a.similarity.value_or(0.0) > b.similarity.value_or(0.0);
  });
}

}  // namespace mindloom
