/*
 * Builds the keyword index lazily under m_mutex from the storage snapshot and its keyword cache
 * file, then hands each search a shared pointer so scoring runs outside the engine lock. When the
 * built index differs from the cache, a background thread writes the cache. The next build,
 * flushKeywordCache and the destructor all join that thread. Changes go straight into a loaded
 * index, or only mark it stale when none is loaded.
 */
#include "vectorstore/BM25SearchEngine.h"

#include <spdlog/spdlog.h>

#include "platform/base/Logging.h"
#include "vectorstore/BM25Index.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/SemblantStorage.h"

namespace semblant {

BM25SearchEngine::BM25SearchEngine(float k1, float b) : m_k1(k1), m_b(b) {}

namespace {

spdlog::logger& keywordLogger() {
  static const auto instance = mindloom::platform::makeLogger("rev.arozazoravu", "BM25SearchEngine");
  return *instance;
}

}  // namespace

// The writer thread is joined before the engine ends, since destroying a joinable std::thread
// calls std::terminate.
BM25SearchEngine::~BM25SearchEngine() {
  std::lock_guard lock(m_mutex);
  waitForCacheWriteLocked();
}

// Caller holds m_mutex; a finished writer stays joinable until joined here.
void BM25SearchEngine::waitForCacheWriteLocked() {
  if (m_cacheWriter.joinable()) m_cacheWriter.join();
}

void BM25SearchEngine::flushKeywordCache() {
  std::lock_guard lock(m_mutex);
  waitForCacheWriteLocked();
}

BM25SearchEngine::BuildStatistics BM25SearchEngine::lastBuildStatistics() const {
  std::lock_guard lock(m_mutex);
  return m_lastBuild;
}

std::vector<SemblantSearchResult> BM25SearchEngine::search(const SearchQuery& query, SemblantStorage& storage,
                                                           const SearchOptions& options) {
  return searchIndex(query, storage, options, true);
}

std::vector<SemblantSearchResult> BM25SearchEngine::searchWithoutTexts(const SearchQuery& query,
                                                                       SemblantStorage& storage,
                                                                       const SearchOptions& options) {
  return searchIndex(query, storage, options, false);
}

std::vector<SemblantSearchResult> BM25SearchEngine::searchIndex(const SearchQuery& query,
                                                                SemblantStorage& storage,
                                                                const SearchOptions& options,
                                                                bool withTexts) {
  if (!query.isText()) throw SemblantError::invalidInput("BM25 only supports text queries");
  std::shared_ptr<BM25Index> index;
  {
    // The lock is held through the build: a change that arrived while documents were being
    // loaded would otherwise be lost when the finished build clears the stale flag.
    std::lock_guard lock(m_mutex);
    if (!m_index || m_needsRebuild) {
      const auto documents = storage.loadDocumentSnapshot();
      const std::filesystem::path cacheFile = storage.keywordCacheFile();
      // The previous writer must finish before this build reads the cache file and before
      // m_cacheWriter is reassigned, since assigning to a joinable std::thread terminates.
      waitForCacheWriteLocked();
      m_index = std::make_shared<BM25Index>(*documents, m_k1, m_b, cacheFile);
      m_needsRebuild = false;
      const BM25Index::CacheUse& use = m_index->cacheUse();
      m_lastBuild = {use.fromCache, use.counted};
      if (!use.whyNot.empty())
        keywordLogger().warn("Rebuilding the keyword cache {}: {}", cacheFile.string(), use.whyNot);
      // The keyword cache file path is empty when storage keeps no cache; a cache that already
      // matches this index is not rewritten.
      if (!cacheFile.empty() && !use.current) {
        m_cacheWritten = std::make_shared<std::atomic<bool>>(false);
        // The lambda holds its own shared pointer, so the index outlives a later unloadIndex or
        // rebuild until the write ends.
        m_cacheWriter = std::thread([index = m_index, cacheFile, written = m_cacheWritten] {
          try {
            index->writeCache(cacheFile);
          } catch (const std::exception& error) {
            keywordLogger().warn("Failed to write the keyword cache {}: {}", cacheFile.string(),
                                 error.what());
          }
          // Set on success and on failure alike, telling unloadIndex the writer no longer reads
          // the index.
          written->store(true);
        });
      }
    }
    // Searching below uses the index's own shared lock, so concurrent searches do not serialize on
    // m_mutex.
    index = m_index;
  }
  std::vector<SemblantSearchResult> results;
  for (BM25Hit& hit : withTexts ? index->search(query.text(), options.numResults)
                                : index->searchWithoutTexts(query.text(), options.numResults)) {
    // The threshold is applied after topK, so fewer than numResults may return: with numResults 3
    // and threshold 2.0, scores 3.1, 1.5, 0.9 yield one result.
    if (options.threshold && hit.score < *options.threshold) continue;
    results.push_back({hit.document.id, std::move(hit.document.text), hit.score, hit.document.createdAt});
  }
  return results;
}

void BM25SearchEngine::indexDocument(const SemblantDocument& document) {
  std::lock_guard lock(m_mutex);
  if (m_index)
    m_index->addDocument(document);
  else
    m_needsRebuild = true;
}

void BM25SearchEngine::removeDocument(const Uuid& id) {
  std::lock_guard lock(m_mutex);
  if (m_index)
    m_index->removeDocument(id);
  else
    m_needsRebuild = true;
}

void BM25SearchEngine::unloadIndex() {
  std::lock_guard lock(m_mutex);
  // A search still holding it sees an empty index, not a stale one; an index whose cache is
  // being written is left whole for the writer, which lets it go when done.
  const bool writing = m_cacheWriter.joinable() && !m_cacheWritten->load();
  if (m_index && !writing) m_index->clear();
  m_index.reset();
  m_needsRebuild = true;
}

bool BM25SearchEngine::isIndexLoaded() const {
  std::lock_guard lock(m_mutex);
  return m_index != nullptr;
}

std::int64_t BM25SearchEngine::indexedDocumentCount() const {
  std::lock_guard lock(m_mutex);
  return m_index ? m_index->count() : 0;
}

}  // namespace semblant
