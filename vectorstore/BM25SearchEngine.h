#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "vectorstore/SemblantSearchEngine.h"

namespace semblant {

class BM25Index;

// The keyword search engine: answers text queries with raw (unscaled) BM25 scores from an
// index it builds from the storage on the first search, keeps current as documents are indexed
// and removed, and drops on request to give the memory back. Storage is the source of truth:
// when it names a keyword cache file, a build takes what that cache holds for the documents as
// they are now and counts only the others (see BM25Index), and an index that differs from the
// cache is written to it on a thread of its own after the build, so the search does not wait
// for it; the next build and the engine's end wait for the write. A write that fails is logged
// and left for the next build.
// Thread-safe. Changes and index builds run one at a time, so a document indexed or removed
// while an index is being built from storage waits for the build and is then applied to it.
class BM25SearchEngine : public SemblantSearchEngine {
 public:
  BM25SearchEngine(float k1, float b);  // not validated; SemblantConfig checks them
  BM25SearchEngine(const BM25SearchEngine&) = delete;
  BM25SearchEngine& operator=(const BM25SearchEngine&) = delete;
  ~BM25SearchEngine() override;

  // Hits with a positive score, best first, at most options.numResults, then those at or
  // above options.threshold. Builds the index from storage.loadDocumentSnapshot() first when
  // none is loaded or it is stale; a storage failure is passed on and changes nothing.
  // Throws SemblantError::invalidInput("BM25 only supports text queries") for a vector query.
  std::vector<SemblantSearchResult> search(const SearchQuery& query, SemblantStorage& storage,
                                           const SearchOptions& options) override;
  // The same results with empty texts for documents longer than 64 KiB (the hybrid engine
  // copies only the long texts it returns).
  std::vector<SemblantSearchResult> searchWithoutTexts(const SearchQuery& query, SemblantStorage& storage,
                                                       const SearchOptions& options);
  // With an index loaded, insert-or-replace in it; otherwise mark the index stale, since the
  // next search reads the document from storage anyway.
  void indexDocument(const SemblantDocument& document) override;
  void removeDocument(const Uuid& id) override;
  // Empties and drops the index; the next search rebuilds it from storage.
  void unloadIndex();
  bool isIndexLoaded() const;
  // Documents in the loaded index; 0 when none is loaded.
  std::int64_t indexedDocumentCount() const;
  // How the last build used the keyword cache: documents taken from it and counted anew.
  struct BuildStatistics {
    std::size_t fromCache = 0;
    std::size_t counted = 0;
  };
  BuildStatistics lastBuildStatistics() const;
  // Returns once a keyword cache being written is in place, or its write has failed and been logged.
  void flushKeywordCache();

 private:
  const float m_k1;
  const float m_b;
  mutable std::mutex m_mutex;
  // Guarded by m_mutex:
  std::vector<SemblantSearchResult> searchIndex(const SearchQuery& query, SemblantStorage& storage,
                                                const SearchOptions& options, bool withTexts);

  void waitForCacheWriteLocked();

  std::shared_ptr<BM25Index> m_index;  // shared with searches that are running
  bool m_needsRebuild = false;
  BuildStatistics m_lastBuild;
  std::thread m_cacheWriter;                          // the keyword cache being written, if any
  std::shared_ptr<std::atomic<bool>> m_cacheWritten;  // set by the writer when it ends
};

}  // namespace semblant
