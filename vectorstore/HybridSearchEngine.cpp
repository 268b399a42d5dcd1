#include "vectorstore/HybridSearchEngine.h"

#include <algorithm>
#include <future>
#include <unordered_map>

#include "vectorstore/BM25SearchEngine.h"
#include "vectorstore/SemblantEmbedder.h"
#include "vectorstore/SemblantStorage.h"

namespace semblant {
namespace {

float clampedUnit(float value) {
  if (value <= 0.0f) return 0.0f;
  if (value > 1.0f) return 1.0f;
  return value;
}

// Gives every result that has no text yet (those of the sub-searches that left them out) the
// stored text, shared with its document; a stored empty text stays empty.
void fillTexts(std::vector<SemblantSearchResult>& results, SemblantStorage& storage) {
  std::unordered_map<Uuid, std::size_t> missing;
  for (std::size_t i = 0; i < results.size(); ++i)
    if (results[i].text.empty()) missing.emplace(results[i].id, i);
  if (missing.empty()) return;
  const auto documents = storage.loadDocumentSnapshot();
  for (const SharedDocument& document : *documents) {
    const auto found = missing.find(document->id);
    if (found == missing.end()) continue;
    results[found->second].text = SharedText(document);
    missing.erase(found);
    if (missing.empty()) return;
  }
}

}  // namespace

HybridSearchEngine::HybridSearchEngine(VectorSearchEngine vectorEngine,
                                       std::shared_ptr<SemblantSearchEngine> textEngine, float vectorWeight,
                                       float bm25NormalizationFactor, bool shouldUnloadTextIndex)
    : m_vectorEngine(std::move(vectorEngine)),
      m_textEngine(std::move(textEngine)),
      m_vectorWeight([&] {
        const float capped = vectorWeight < 1.0f ? vectorWeight : 1.0f;  // NaN fails the test: 1
        return capped < 0.0f ? 0.0f : capped;
      }()),
      m_bm25NormalizationFactor(bm25NormalizationFactor <= 1e-9f ? 1e-9f : bm25NormalizationFactor),
      m_shouldUnloadTextIndex(shouldUnloadTextIndex) {}

std::vector<SemblantSearchResult> HybridSearchEngine::search(const SearchQuery& query,
                                                             SemblantStorage& storage,
                                                             const SearchOptions& options) {
  if (query.isVector()) return m_vectorEngine.search(query, storage, options);

  const std::vector<float> embedding = m_vectorEngine.embedder()->embed(query.text());
  std::int64_t doubled;
  if (__builtin_mul_overflow(options.numResults, 2, &doubled)) doubled = INT64_MAX;
  const SearchOptions subOptions(doubled, std::nullopt);
  // Both sub-searches leave out the texts they can: a hit on a large document would otherwise
  // copy its whole text, only for the fusion to keep it or not. The fused results share their
  // texts with the storage's list at the end.
  auto* bm25 = dynamic_cast<BM25SearchEngine*>(m_textEngine.get());
  auto textHitsFuture = std::async(std::launch::async, [&] {
    return bm25 ? bm25->searchWithoutTexts(query, storage, subOptions)
                : m_textEngine->search(query, storage, subOptions);
  });
  std::vector<SemblantSearchResult> vectorHits;
  try {
    vectorHits = m_vectorEngine.searchWithoutTexts(SearchQuery::vector(embedding), storage, subOptions);
  } catch (...) {
    textHitsFuture.wait();  // the keyword search uses this call's storage and options
    throw;
  }
  std::vector<SemblantSearchResult> textHits = textHitsFuture.get();

  // ---- Fusion
  const float w = m_vectorWeight;
  const float f = m_bm25NormalizationFactor;
  std::unordered_map<Uuid, float> keywordScores;
  keywordScores.reserve(textHits.size());
  for (const SemblantSearchResult& hit : textHits)
    keywordScores.emplace(hit.id, hit.score);  // first one stays

  std::vector<SemblantSearchResult> fused;
  std::unordered_map<Uuid, std::size_t> position;
  fused.reserve(vectorHits.size() + textHits.size());
  position.reserve(vectorHits.size() + textHits.size());
  // Each hit is put at most once, so its text moves rather than being copied: a hit on a
  // large document would otherwise copy all of its text again.
  auto put = [&](SemblantSearchResult& hit, float score) {
    if (options.threshold && score < *options.threshold) return;
    const auto [entry, inserted] = position.try_emplace(hit.id, fused.size());
    if (inserted)
      fused.push_back({hit.id, std::move(hit.text), score, hit.createdAt});
    else
      fused[entry->second] = {hit.id, std::move(hit.text), score, hit.createdAt};
  };
  for (SemblantSearchResult& hit : vectorHits) {
    const auto keyword = keywordScores.find(hit.id);
    const float k = keyword == keywordScores.end() ? 0.0f : keyword->second;
    put(hit, (1.0f - w) * clampedUnit(k / f) + w * hit.score);
  }
  // A document both engines found whose fused score missed the threshold is not in the map
  // yet, so it gets a second chance on its keyword score alone.
  for (SemblantSearchResult& hit : textHits)
    if (!position.contains(hit.id)) put(hit, (1.0f - w) * clampedUnit(hit.score / f) + w * 0.0f);

  std::stable_sort(
      fused.begin(), fused.end(),
      [](const SemblantSearchResult& a, const SemblantSearchResult& b) { return a.score > b.score; });
  if (static_cast<std::int64_t>(fused.size()) > options.numResults)
    fused.resize(static_cast<std::size_t>(options.numResults));
  fillTexts(fused, storage);

  if (m_shouldUnloadTextIndex) unloadTextIndex();
  return fused;
}

void HybridSearchEngine::indexDocument(const SemblantDocument& document) {
  m_textEngine->indexDocument(document);
}

void HybridSearchEngine::removeDocument(const Uuid& id) { m_textEngine->removeDocument(id); }

void HybridSearchEngine::unloadTextIndex() {
  if (auto* bm25 = dynamic_cast<BM25SearchEngine*>(m_textEngine.get())) bm25->unloadIndex();
}

}  // namespace semblant
