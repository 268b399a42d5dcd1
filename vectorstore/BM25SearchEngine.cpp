#include "vectorstore/BM25SearchEngine.h"

#include "vectorstore/BM25Index.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/SemblantStorage.h"

namespace semblant {

BM25SearchEngine::BM25SearchEngine(float k1, float b) : m_k1(k1), m_b(b) {}

BM25SearchEngine::~BM25SearchEngine() = default;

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
      m_index = std::make_shared<BM25Index>(*documents, m_k1, m_b);
      m_needsRebuild = false;
    }
    index = m_index;
  }
  std::vector<SemblantSearchResult> results;
  for (BM25Hit& hit : withTexts ? index->search(query.text(), options.numResults)
                                : index->searchWithoutTexts(query.text(), options.numResults)) {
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
  if (m_index) m_index->clear();  // a search still holding it sees an empty index, not a stale one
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
