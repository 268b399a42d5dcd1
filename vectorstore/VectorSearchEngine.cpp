#include "vectorstore/VectorSearchEngine.h"

#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <variant>

#include "vectorstore/ConcurrentBatch.h"
#include "vectorstore/SemblantEmbedder.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/SemblantStorage.h"
#include "vectorstore/VectorMath.h"
#include "vectorstore/detail/LargeText.h"

namespace semblant {

using Documents = DocumentSnapshot;

// The embeddings of one document list, one row per document.
struct VectorSearchEngine::PackedMatrix {
  std::weak_ptr<const Documents> source;
  std::size_t dimension = 0;
  std::vector<float> values;  // (documents, dimension), row-major
};

struct VectorSearchEngine::MatrixCache {
  std::mutex mutex;
  std::shared_ptr<const PackedMatrix> last;  // guarded by mutex
};

namespace {

// Rows in list order; the first embedding of another width fails the whole search.
std::vector<float> packEmbeddings(const Documents& documents, std::size_t dimension) {
  std::vector<float> matrix;
  matrix.reserve(documents.size() * dimension);
  detail::prepareLargeBlock(matrix.data(), matrix.capacity() * sizeof(float));
  for (const SharedDocument& document : documents) {
    if (document->embedding.size() != dimension)
      throw SemblantError::dimensionMismatch(static_cast<std::int64_t>(dimension),
                                             static_cast<std::int64_t>(document->embedding.size()));
    matrix.insert(matrix.end(), document->embedding.begin(), document->embedding.end());
  }
  if (matrix.size() != documents.size() * dimension)
    throw SemblantError::invalidInput(fmt::format("Vector search matrix size mismatch (expected {}, got {})",
                                                  documents.size() * dimension, matrix.size()));
  return matrix;
}

// scores = matrix (rows x dimension) . unitQuery
std::vector<float> scoreRows(const std::vector<float>& matrix, std::size_t rows,
                             const std::vector<float>& unitQuery) {
  std::vector<float> scores(rows, 0.0f);
  if (rows == 0 || unitQuery.empty()) return scores;
  const auto dimension = static_cast<blasint>(unitQuery.size());
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(rows), dimension, 1.0f, matrix.data(),
              dimension, unitQuery.data(), 1, 0.0f, scores.data(), 1);
  return scores;
}

// The best `numResults` rows at or above the threshold, highest first, equal scores in row
// order: the same as a stable sort of every passing row followed by a cut, without sorting
// rows that cannot make the cut. `resultOf` makes the result of one row.
template <typename ResultOf>
std::vector<SemblantSearchResult> rankedResults(const std::vector<float>& scores, std::int64_t numResults,
                                                std::optional<float> threshold, ResultOf&& resultOf) {
  std::vector<std::uint32_t> passing;
  passing.reserve(scores.size());
  for (std::uint32_t row = 0; row < scores.size(); ++row) {
    const float score = scores[row];
    if (std::isnan(score)) continue;  // NaN has no rank; only a non-finite query produces it
    if (!threshold || !(score < *threshold)) passing.push_back(row);
  }
  const std::size_t keep =
      std::min(passing.size(), static_cast<std::size_t>(std::max<std::int64_t>(numResults, 0)));
  std::partial_sort(passing.begin(), passing.begin() + static_cast<std::ptrdiff_t>(keep), passing.end(),
                    [&](std::uint32_t left, std::uint32_t right) {
                      return scores[left] != scores[right] ? scores[left] > scores[right] : left < right;
                    });
  std::vector<SemblantSearchResult> results;
  results.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) results.push_back(resultOf(passing[i], scores[passing[i]]));
  return results;
}

std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
  std::int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return product;
}

}  // namespace

VectorSearchEngine::VectorSearchEngine(std::shared_ptr<SemblantEmbedder> embedder,
                                       SemblantConfig::MemoryStrategy strategy)
    : m_embedder(std::move(embedder)), m_strategy(strategy), m_matrixCache(std::make_shared<MatrixCache>()) {}

void VectorSearchEngine::indexDocument(const SemblantDocument&) {}

void VectorSearchEngine::removeDocument(const Uuid&) {}

std::vector<SemblantSearchResult> VectorSearchEngine::searchWithoutTexts(const SearchQuery& query,
                                                                         SemblantStorage& storage,
                                                                         const SearchOptions& options) {
  return search(query, storage, options);
}

std::vector<SemblantSearchResult> VectorSearchEngine::search(const SearchQuery& query,
                                                             SemblantStorage& storage,
                                                             const SearchOptions& options) {
  const std::vector<float> queryVector = query.isVector() ? query.vector() : m_embedder->embed(query.text());
  using Kind = SemblantConfig::MemoryStrategy::Kind;
  auto* indexed = dynamic_cast<IndexedSemblantStorage*>(&storage);
  bool useCandidates = false;
  switch (m_strategy.kind()) {
    case Kind::Automatic:
      // Only an indexed storage can take the candidate path, so only it is asked for its size:
      // counting may mean loading every document.
      useCandidates = indexed != nullptr && storage.getTotalDocumentCount() >= m_strategy.threshold();
      break;
    case Kind::Indexed:
      useCandidates = indexed != nullptr;
      break;
    case Kind::FullMemory:
      break;
  }
  if (useCandidates) return searchCandidates(queryVector, *indexed, options.numResults, options.threshold);
  return searchExhaustively(queryVector, storage, options.numResults, options.threshold);
}

std::vector<SemblantSearchResult> VectorSearchEngine::searchExhaustively(
    const std::vector<float>& query, SemblantStorage& storage, std::int64_t numResults,
    std::optional<float> threshold) const {
  const std::shared_ptr<const Documents> documents = storage.loadDocumentSnapshot();
  if (documents->empty()) return {};  // before normalising: a zero query on an empty store is fine
  const std::size_t dimension = query.size();
  const std::vector<float> unitQuery = VectorMath::normalize(query);

  std::shared_ptr<const PackedMatrix> matrix;
  {
    std::lock_guard lock(m_matrixCache->mutex);
    const auto& last = m_matrixCache->last;
    if (last && last->dimension == dimension && last->source.lock() == documents) matrix = last;
  }
  if (!matrix) {
    auto packed = std::make_shared<PackedMatrix>();
    packed->source = documents;
    packed->dimension = dimension;
    packed->values = packEmbeddings(*documents, dimension);
    matrix = packed;
    // Worth keeping only when the storage keeps handing out this same list.
    const bool storageKeepsList = documents.use_count() > 1;
    if (storageKeepsList && m_strategy.kind() != SemblantConfig::MemoryStrategy::Kind::Indexed) {
      std::lock_guard lock(m_matrixCache->mutex);
      m_matrixCache->last = matrix;
    }
  }
  // Every result shares its text with the list, so a search never copies a text.
  return rankedResults(scoreRows(matrix->values, documents->size(), unitQuery), numResults, threshold,
                       [&](std::uint32_t row, float score) -> SemblantSearchResult {
                         const SharedDocument& document = (*documents)[row];
                         return {document->id, SharedText(document), score, document->createdAt};
                       });
}

std::vector<SemblantSearchResult> VectorSearchEngine::searchCandidates(const std::vector<float>& query,
                                                                       IndexedSemblantStorage& storage,
                                                                       std::int64_t numResults,
                                                                       std::optional<float> threshold) const {
  const std::int64_t prefilterSize = saturatingProduct(numResults, m_strategy.candidateMultiplier());
  std::optional<std::vector<Uuid>> candidates = storage.candidateIDs(query, numResults, prefilterSize);
  if (!candidates) {
    if (prefilterSize < 1)
      throw SemblantError::invalidInput("numResults must be greater than 0, got " +
                                        std::to_string(prefilterSize));
    candidates.emplace();
    for (const SemblantSearchResult& hit : searchExhaustively(query, storage, prefilterSize, std::nullopt))
      candidates->push_back(hit.id);
  }
  if (candidates->empty()) return {};
  const std::unordered_map<Uuid, SemblantDocument> loaded = loadCandidates(storage, *candidates);
  if (loaded.empty()) return {};

  const std::size_t dimension = query.size();
  const std::vector<float> unitQuery = VectorMath::normalize(query);
  std::vector<const SemblantDocument*> rows;
  std::vector<float> matrix;
  rows.reserve(loaded.size());
  matrix.reserve(loaded.size() * dimension);
  for (const auto& [id, document] : loaded) {
    if (document.embedding.size() != dimension)
      throw SemblantError::dimensionMismatch(static_cast<std::int64_t>(dimension),
                                             static_cast<std::int64_t>(document.embedding.size()));
    rows.push_back(&document);
    matrix.insert(matrix.end(), document.embedding.begin(), document.embedding.end());
  }
  return rankedResults(scoreRows(matrix, rows.size(), unitQuery), numResults, threshold,
                       [&](std::uint32_t row, float score) -> SemblantSearchResult {
                         const SemblantDocument& document = *rows[row];
                         return {document.id, document.text, score, document.createdAt};
                       });
}

std::unordered_map<Uuid, SemblantDocument> VectorSearchEngine::loadCandidates(
    IndexedSemblantStorage& storage, const std::vector<Uuid>& ids) const {
  const std::int64_t batchSize = m_strategy.batchSize();
  if (static_cast<std::int64_t>(ids.size()) <= batchSize) return storage.loadDocuments(ids);

  using Outcome = std::variant<std::unordered_map<Uuid, SemblantDocument>, std::string>;
  const auto batches = chunked(ids, batchSize);
  std::unordered_map<Uuid, SemblantDocument> accumulated;
  std::size_t failedBatches = 0;
  std::optional<std::string> firstFailure;
  for (const auto& wave : chunked(batches, m_strategy.maxConcurrentBatches())) {
    // One failing batch does not stop the others; the search fails once, after every wave.
    const auto outcomes = concurrentCompactMap(wave, m_strategy.maxConcurrentBatches(),
                                               [&](const std::vector<Uuid>& batch) -> std::optional<Outcome> {
                                                 try {
                                                   return Outcome(storage.loadDocuments(batch));
                                                 } catch (const std::exception& error) {
                                                   return Outcome(std::string(error.what()));
                                                 }
                                               });
    for (const Outcome& outcome : outcomes) {
      if (const auto* documents = std::get_if<0>(&outcome)) {
        for (const auto& [id, document] : *documents) accumulated.insert_or_assign(id, document);
      } else {
        ++failedBatches;
        if (!firstFailure) firstFailure = std::get<1>(outcome);
      }
    }
  }
  if (failedBatches > 0)
    throw SemblantError::loadFailed(fmt::format("Failed to load {} of {} batch(es). First error: {}",
                                                failedBatches, batches.size(), *firstFailure));
  return accumulated;
}

}  // namespace semblant
