#pragma once

#include <memory>
#include <unordered_map>

#include "vectorstore/SemblantConfig.h"
#include "vectorstore/SemblantSearchEngine.h"

namespace semblant {

class IndexedSemblantStorage;
class SemblantEmbedder;

// Answers a search by cosine similarity between the query and the stored embeddings (stored
// unit length, so one matrix-vector product scores them all). Holds no documents: every search
// reads them through the storage it is handed, so indexing needs no work here.
//
// Two paths, chosen per search by the memory strategy:
//   exhaustive  score every stored document;
//   candidate   only with an IndexedSemblantStorage (automatic: from `threshold` documents
//               on; indexed: always): ask it for numResults x candidateMultiplier candidates,
//               load them in batches of batchSize, at most maxConcurrentBatches at a time, and
//               score those.
// The packed matrix of the last document list is kept while the storage hands out the same
// list, so repeated searches of an unchanged store skip repacking (not under `indexed`, which
// asks for memory to be given back).
// A copyable value; copies share the embedder and the packed matrix. Thread-safe.
class VectorSearchEngine : public SemblantSearchEngine {
 public:
  VectorSearchEngine(std::shared_ptr<SemblantEmbedder> embedder, SemblantConfig::MemoryStrategy strategy);

  // Up to options.numResults results scoring at least options.threshold (a score equal to it
  // passes), highest first; equal scores keep the storage's order on the exhaustive path,
  // whose results share their texts with the storage's list instead of copying them.
  // A text query is embedded with the embedder. An empty store gives an empty list for any
  // query. Throws SemblantError:
  //   invalidInput "Cannot normalize zero-norm embedding vector" for a query of norm <= 1e-10,
  //   dimensionMismatch(query length, embedding length) at the first stored embedding of
  //     another length,
  //   loadFailed "Failed to load <n> of <m> batch(es). First error: <description>" when
  //     candidate batches fail;
  // and passes the embedder's and the storage's own failures on.
  std::vector<SemblantSearchResult> search(const SearchQuery& query, SemblantStorage& storage,
                                           const SearchOptions& options) override;
  // The same as search: a result copies no text on the path that scans every document, the
  // one where a long text can turn up.
  std::vector<SemblantSearchResult> searchWithoutTexts(const SearchQuery& query, SemblantStorage& storage,
                                                       const SearchOptions& options);
  void indexDocument(const SemblantDocument& document) override;  // nothing to do
  void removeDocument(const Uuid& id) override;                   // nothing to do

  const std::shared_ptr<SemblantEmbedder>& embedder() const { return m_embedder; }
  const SemblantConfig::MemoryStrategy& strategy() const { return m_strategy; }

 private:
  struct PackedMatrix;
  struct MatrixCache;

  std::vector<SemblantSearchResult> searchExhaustively(const std::vector<float>& query,
                                                       SemblantStorage& storage, std::int64_t numResults,
                                                       std::optional<float> threshold) const;
  std::vector<SemblantSearchResult> searchCandidates(const std::vector<float>& query,
                                                     IndexedSemblantStorage& storage, std::int64_t numResults,
                                                     std::optional<float> threshold) const;
  std::unordered_map<Uuid, SemblantDocument> loadCandidates(IndexedSemblantStorage& storage,
                                                            const std::vector<Uuid>& ids) const;

  std::shared_ptr<SemblantEmbedder> m_embedder;
  SemblantConfig::MemoryStrategy m_strategy;
  std::shared_ptr<MatrixCache> m_matrixCache;
};

}  // namespace semblant
