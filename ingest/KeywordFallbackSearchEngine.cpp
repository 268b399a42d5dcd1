/*
 * Wraps a hybrid search engine so that a text query that finds nothing, or whose search throws,
 * still finds documents that contain it literally. Vector queries pass straight through. Text
 * queries are trimmed and lowercased, then given to the hybrid engine first, and only an empty or
 * failed answer falls back to a case-insensitive substring scan of a storage snapshot. Indexing
 * and removal reach only the hybrid engine's text engine.
 */
#include "ingest/KeywordFallbackSearchEngine.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/base/UnicodeTrim.h"
#include "vectorstore/SemblantStorage.h"

namespace mindloom {
namespace {

// The same root-locale folding is applied to the key and to every document's text, so the scan
// ignores case whatever the user's locale.
std::string lowercased(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  unicode.toLower(icu::Locale::getRoot());
  std::string folded;
  unicode.toUTF8String(folded);
  return folded;
}

}  // namespace

KeywordFallbackSearchEngine::KeywordFallbackSearchEngine(semblant::HybridSearchEngine hybrid)
    : m_hybrid(std::move(hybrid)) {}

std::vector<semblant::SemblantSearchResult> KeywordFallbackSearchEngine::search(
    const semblant::SearchQuery& query, semblant::SemblantStorage& storage,
    const semblant::SearchOptions& options) {
  if (query.isVector()) return m_hybrid.search(query, storage, options);

  const std::string key =
      lowercased(platform::trimmed(query.text(), platform::TrimSet::WhitespaceAndNewlines));
  // A query of only whitespace finds nothing and never reaches the hybrid engine.
  if (key.empty()) return {};
  try {
    auto hits = m_hybrid.search(query, storage, options);
    if (!hits.empty()) return hits;
    return keywordFallback(key, storage, options);
  } catch (...) {
    // The embedder may be unable to run (no model); the literal scan needs none.
    return keywordFallback(key, storage, options);
  }
}

void KeywordFallbackSearchEngine::indexDocument(const semblant::SemblantDocument& document) {
  m_hybrid.textEngine()->indexDocument(document);
}

void KeywordFallbackSearchEngine::removeDocument(const semblant::Uuid& id) {
  m_hybrid.textEngine()->removeDocument(id);
}

std::vector<semblant::SemblantSearchResult> KeywordFallbackSearchEngine::keywordFallback(
    const std::string& key, semblant::SemblantStorage& storage, const semblant::SearchOptions& options) {
  const auto documents = storage.loadDocumentSnapshot();
  // Every fallback hit scores kFallbackScore, so a threshold above it would reject them all and
  // the scan is skipped.
  if (options.threshold && *options.threshold > kFallbackScore) return {};
  std::vector<semblant::SemblantSearchResult> hits;
  for (const semblant::SemblantDocument& document : *documents) {
    // Hits come in snapshot order; a numResults of zero or less gives none.
    if (static_cast<std::int64_t>(hits.size()) >= options.numResults) break;
    if (lowercased(document.text).find(key) == std::string::npos) continue;
    hits.push_back({document.id, document.text, kFallbackScore, document.createdAt});
  }
  return hits;
}

}  // namespace mindloom
