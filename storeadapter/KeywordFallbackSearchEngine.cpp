#include "storeadapter/KeywordFallbackSearchEngine.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "platform/base/UnicodeTrim.h"
#include "vectorstore/SemblantStorage.h"

namespace mindloom {
namespace {

std::string lowercased(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  unicode.toLower(icu::Locale::getRoot());
  std::string folded;
  unicode.toUTF8String(folded);
  return folded;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Whether the lower-cased text contains `key`, without lower-casing the whole text at once:
// the text goes through in blocks that end before ASCII white space, where no case mapping
// looks across (the Greek final sigma looks only as far as the next white space), so the
// blocks lower-case to the pieces of the whole lower-cased text. The last bytes of one piece
// are kept before the next, so a key that spans two pieces is still found. ASCII blocks are
// lower-cased byte by byte, as ICU would.
bool lowercasedContains(std::string_view text, std::string_view key) {
  constexpr std::size_t kBlock = 1 << 16;
  if (key.empty()) return true;
  std::string window;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kBlock);
    while (end < text.size() && !isAsciiSpace(text[end])) ++end;
    const std::string_view block = text.substr(start, end - start);
    if (isAscii(block)) {
      const std::size_t from = window.size();
      window.append(block);
      for (std::size_t i = from; i < window.size(); ++i)
        if (window[i] >= 'A' && window[i] <= 'Z') window[i] = static_cast<char>(window[i] - 'A' + 'a');
    } else {
      window += lowercased(block);
    }
    if (window.find(key) != std::string::npos) return true;
    if (window.size() >= key.size()) window.erase(0, window.size() - (key.size() - 1));
    start = end;
  }
  return false;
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
  if (options.threshold && *options.threshold > kFallbackScore) return {};
  std::vector<semblant::SemblantSearchResult> hits;
  for (const semblant::SharedDocument& document : *documents) {
    if (static_cast<std::int64_t>(hits.size()) >= options.numResults) break;
    if (!lowercasedContains(document->text, key)) continue;
    hits.push_back({document->id, semblant::SharedText(document), kFallbackScore, document->createdAt});
  }
  return hits;
}

}  // namespace mindloom
