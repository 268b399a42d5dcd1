#pragma once

#include <string>
#include <vector>

#include "vectorstore/HybridSearchEngine.h"

namespace mindloom {

// The search engine of every knowledge base's vector store: a text query goes to the hybrid
// vector and BM25 engine first; when that finds nothing, or fails, the stored documents are
// scanned for the query as a literal, case-insensitive substring, so a document holding the
// query word for word is still found (score 0.5). Vector queries go to the hybrid engine alone.
//
// Holds no state of its own: documents live in the storage, the keyword index in the hybrid
// engine's text engine, which indexing and removal reach. Thread-safe, as its parts are.
class KeywordFallbackSearchEngine : public semblant::SemblantSearchEngine {
 public:
  // What every hit of the scan scores, and the highest threshold that still lets them through.
  static constexpr float kFallbackScore = 0.5f;

  explicit KeywordFallbackSearchEngine(semblant::HybridSearchEngine hybrid);

  // A text query that is only white space gives nothing without searching. Otherwise the
  // hybrid engine's hits when it has any; else the scan's. A hybrid failure is dropped for
  // the scan; a scan that fails after an empty hybrid result is run once more, and its
  // failure then passes on. A vector query: the hybrid engine's answer or failure.
  std::vector<semblant::SemblantSearchResult> search(const semblant::SearchQuery& query,
                                                     semblant::SemblantStorage& storage,
                                                     const semblant::SearchOptions& options) override;
  // Forwarded to the hybrid engine's text engine.
  void indexDocument(const semblant::SemblantDocument& document) override;
  void removeDocument(const semblant::Uuid& id) override;

  // The documents, in storage order, whose lower-cased text contains `key` (already trimmed
  // and lower-cased), at most options.numResults of them, each scoring 0.5; none when the
  // options ask for a threshold above 0.5. Throws the storage's load failure.
  std::vector<semblant::SemblantSearchResult> keywordFallback(const std::string& key,
                                                              semblant::SemblantStorage& storage,
                                                              const semblant::SearchOptions& options);

  const semblant::HybridSearchEngine& hybrid() const { return m_hybrid; }

 private:
  semblant::HybridSearchEngine m_hybrid;
};

}  // namespace mindloom
