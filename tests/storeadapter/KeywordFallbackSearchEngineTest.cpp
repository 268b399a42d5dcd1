/*
 * Checks the engine that wraps a hybrid vector and keyword search. When the hybrid search finds
 * nothing above the threshold, or throws, the engine scans the stored texts for the trimmed,
 * lower-cased query as a literal substring. Each hit it finds that way scores a fixed 0.5.
 * `ListStorage` and `RecordingTextEngine` stand in for storage and the keyword engine. The fixture
 * stores six short texts whose embeddings are scaled to unit length. Each test builds a fresh
 * engine through `hybrid()`, so the fixture's embedder and text engine are shared by every hybrid
 * it makes.
 */
#include "storeadapter/KeywordFallbackSearchEngine.h"

#include <gmock/gmock.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "tests/fixtures/WordHashEmbedder.h"
#include "vectorstore/SemblantConfig.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/SemblantKit.h"
#include "vectorstore/SemblantStorage.h"

namespace mindloom {
namespace {

using platform::Uuid;
using semblant::SearchOptions;
using semblant::SearchQuery;
using semblant::SemblantDocument;
using semblant::SemblantSearchResult;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Documents in insertion order; loads fail from the `failFromLoad`th on (counting from 1).
class ListStorage : public semblant::SemblantStorage {
 public:
  void createStorageDirectoryIfNeeded() override {}
  std::vector<SemblantDocument> loadDocuments() override {
    // `loads` counts every call, failed ones included. With `failFromLoad` = 2, the first load
    // succeeds and every later one throws.
    if (++loads >= failFromLoad) throw std::runtime_error("storage offline");
    std::lock_guard lock(m_mutex);
    return documents;
  }
  void saveDocument(const SemblantDocument& document) override {
    std::lock_guard lock(m_mutex);
    // Erasing the same id first means saving an existing document replaces it and moves it to the
    // end, rather than storing it twice.
    std::erase_if(documents, [&](const auto& stored) { return stored.id == document.id; });
    documents.push_back(document);
  }
  void deleteDocument(const Uuid& id) override {
    std::lock_guard lock(m_mutex);
    std::erase_if(documents, [&](const auto& stored) { return stored.id == id; });
  }
  void updateDocument(const SemblantDocument& document) override { saveDocument(document); }

  std::vector<SemblantDocument> documents;
  std::atomic<int> loads{0};
  // The default is high enough that the tests leave it alone and no load ever fails.
  int failFromLoad = 1'000'000;

 private:
  std::mutex m_mutex;
};

// A keyword engine that answers what the test scripts (nothing by default) and records what it
// is told to index.
class RecordingTextEngine : public semblant::SemblantSearchEngine {
 public:
  std::vector<SemblantSearchResult> search(const SearchQuery&, semblant::SemblantStorage&,
                                           const SearchOptions&) override {
    // The query, storage and options are ignored; the same scripted list comes back for every
    // search.
    return scripted;
  }
  std::vector<SemblantSearchResult> scripted;
  // Only ids are kept, which is enough for the test that checks indexing and removal go through
  // this engine.
  void indexDocument(const SemblantDocument& document) override { indexed.push_back(document.id); }
  void removeDocument(const Uuid& id) override { removed.push_back(id); }
  std::vector<Uuid> indexed, removed;
};

class KeywordFallbackSearchEngineTest : public ::testing::Test {
 protected:
  KeywordFallbackSearchEngineTest() {
    // Four of the six texts hold "sunflow" in some letter case. With a limit of 3, the scan keeps
    // the first three in insertion order and drops "Sunflowers".
    for (const char* text :
         {"Sunflower seeds", "engine oil", "sunflower fields", "SUNFLOWER oil", "Sunflowers", "rain"}) {
      SemblantDocument document(Uuid::random(), text, unit(testing::WordHashEmbedder::vectorFor(text)));
      m_storage.documents.push_back(document);
    }
  }
  static std::vector<float> unit(std::vector<float> vector) {
    float squares = 0;
    for (const float x : vector) squares += x * x;
    // Divides each component by the vector's length, so {3, 4} becomes {0.6, 0.8}.
    for (float& x : vector) x /= std::sqrt(squares);
    return vector;
  }
  semblant::HybridSearchEngine hybrid() {
    return semblant::HybridSearchEngine(
        semblant::VectorSearchEngine(m_embedder, semblant::SemblantConfig::MemoryStrategy::fullMemory()),
        m_textEngine, 0.5f, 10.0f, false);
  }
  std::vector<std::string> texts(const std::vector<SemblantSearchResult>& results) {
    std::vector<std::string> found;
    for (const auto& result : results) found.push_back(result.text);
    return found;
  }

  std::shared_ptr<testing::WordHashEmbedder> m_embedder = std::make_shared<testing::WordHashEmbedder>();
  std::shared_ptr<RecordingTextEngine> m_textEngine = std::make_shared<RecordingTextEngine>();
  ListStorage m_storage;
};

TEST_F(KeywordFallbackSearchEngineTest, ScansForTheLiteralKeyWhenTheHybridSearchFindsNothingOrFails) {
  const struct {
    const char* name;
    const char* query;
    std::optional<float> threshold;
    bool embedderFails;
    std::vector<std::string> found;
  } cases[] = {
      {"no hybrid hit above the threshold, key in any case",
       "  SunFlow\n",
       0.45f,
       false,
       {"Sunflower seeds", "sunflower fields", "SUNFLOWER oil"}},
      {"failing embedder, no threshold",
       "sunflow",
       std::nullopt,
       true,
       {"Sunflower seeds", "sunflower fields", "SUNFLOWER oil"}},
      {"failing embedder, threshold 0.5",
       "sunflow",
       0.5f,
       true,
       {"Sunflower seeds", "sunflower fields", "SUNFLOWER oil"}},
      {"threshold above what the scan scores", "sunflow", 0.6f, true, {}},
      {"no document holds the key", "sunflow oil", std::nullopt, true, {}},
      {"substring inside a word", "il", std::nullopt, true, {"engine oil", "SUNFLOWER oil"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the cases marked embedderFails set `failOn`; the others clear it, so no setting carries
    // over from an earlier case.
    m_embedder->failOn = c.embedderFails ? std::optional<std::string>("") : std::nullopt;
    KeywordFallbackSearchEngine engine(hybrid());
    // The limit is 3 in every case. A threshold of 0.5 still admits the scan's 0.5, while 0.6
    // shuts it out.
    const auto results = engine.search(SearchQuery::text(c.query), m_storage, SearchOptions(3, c.threshold));
    EXPECT_EQ(texts(results), c.found);
    for (const auto& result : results) {
      // A scanned hit carries the fixed score and the stored document's own creation time, looked
      // up here by id.
      EXPECT_EQ(result.score, 0.5f);
      const auto stored = std::find_if(m_storage.documents.begin(), m_storage.documents.end(),
                                       [&](const auto& document) { return document.id == result.id; });
      ASSERT_NE(stored, m_storage.documents.end());
      EXPECT_EQ(result.createdAt, stored->createdAt);
    }
  }
}

// The scan's hits hold the stored documents' own texts, never copies: a hit on a large
// document would otherwise hold its text twice.
TEST_F(KeywordFallbackSearchEngineTest, ScannedHitsShareTheirTextsWithTheStoredDocuments) {
  struct HeldListStorage : ListStorage {
    std::shared_ptr<const semblant::DocumentSnapshot> held;
    // Returns the same snapshot on every load, so hits can be checked against the very objects the
    // scan read.
    std::shared_ptr<const semblant::DocumentSnapshot> loadDocumentSnapshot() override { return held; }
  } storage;
  storage.documents = m_storage.documents;
  // The snapshot is built once, through the base class, from the copied documents.
  storage.held = storage.ListStorage::loadDocumentSnapshot();
  m_embedder->failOn = std::optional<std::string>("");
  KeywordFallbackSearchEngine engine(hybrid());
  const auto results = engine.search(SearchQuery::text("sunflow"), storage, SearchOptions(3, std::nullopt));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) {
    const auto stored = std::find_if(storage.held->begin(), storage.held->end(),
                                     [&](const auto& document) { return document->id == result.id; });
    ASSERT_NE(stored, storage.held->end());
    // `sharesWith` checks that the text is shared with the stored document rather than merely
    // equal to it.
    EXPECT_TRUE(result.text.sharesWith(**stored));
  }
}

// Long texts are scanned a block at a time; a key must be found where the whole lower-cased
// text holds it, also across the end of a block and next to text that is not ASCII.
TEST_F(KeywordFallbackSearchEngineTest, TheScanOfALongTextFindsWhatTheWholeLowerCasedTextHolds) {
  const std::string beforeCut(65530, 'x');  // the first block ends at the space after "ALPHA"
  const struct {
    const char* name;
    std::string text;
    std::string key;
  } cases[] = {
      {"across the end of a block", beforeCut + " ALPHA BETA gamma", "alpha beta"},
      {"across the end of a block after accents", "\xC3\x89t\xC3\xA9 " + beforeCut + " ALPHA BETA",
       "alpha beta"},
      {"a key split by the block's end, not there", beforeCut + " ALPHA  BETA", "alpha beta"},
      {"a sign that lower-cases to ASCII",
       std::string(70000, 'y') + " \xE2\x84\xAA"
                                 "ELVIN",
       "kelvin"},
      {"a final sigma before the cut", beforeCut.substr(0, 65531) + "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 x",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 x"},
      {"a key at the very end", std::string(200000, 'z') + " EnD", "z end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference answer: lower-case the whole text at once with ICU's root locale, then search
    // for the key. The block-wise scan must agree with it.
    icu::UnicodeString whole = icu::UnicodeString::fromUTF8(c.text);
    whole.toLower(icu::Locale::getRoot());
    std::string lowered;
    whole.toUTF8String(lowered);
    const bool expected = lowered.find(c.key) != std::string::npos;
    ListStorage storage;
    storage.documents.push_back(SemblantDocument(Uuid::random(), c.text, {1.0f}));
    KeywordFallbackSearchEngine engine(hybrid());
    // `keywordFallback` is called directly, skipping the hybrid search. With one stored document,
    // the answer is one hit or none.
    EXPECT_EQ(engine.keywordFallback(c.key, storage, SearchOptions(3, std::nullopt)).size(),
              expected ? 1u : 0u);
  }
}

TEST_F(KeywordFallbackSearchEngineTest, HybridHitsComeBackUnchanged) {
  const SemblantDocument& oil = m_storage.documents[1];
  // The scripted keyword score of 5.0 gives the hybrid a hit of its own for "engine oil".
  m_textEngine->scripted = {{oil.id, oil.text, 5.0f, oil.createdAt}};
  KeywordFallbackSearchEngine engine(hybrid());
  const SearchOptions options(2, 0.1f);
  // A separate hybrid over the same embedder and text engine gives the reference result.
  const auto expected = hybrid().search(SearchQuery::text("engine oil"), m_storage, options);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(engine.search(SearchQuery::text("engine oil"), m_storage, options), expected);
  // A score other than 0.5 shows the hits came from the hybrid search, not from the scan.
  EXPECT_NE(expected[0].score, 0.5f);
}

TEST_F(KeywordFallbackSearchEngineTest, AQueryOfWhiteSpaceSearchesNothing) {
  KeywordFallbackSearchEngine engine(hybrid());
  EXPECT_THAT(engine.search(SearchQuery::text(" \n\t "), m_storage, SearchOptions(3)), IsEmpty());
  // A query of white space returns before anything is embedded or loaded.
  EXPECT_EQ(m_embedder->batches, 0);
  EXPECT_EQ(m_storage.loads, 0);
}

TEST_F(KeywordFallbackSearchEngineTest, FailuresThatNoScanCanReplacePassOn) {
  KeywordFallbackSearchEngine engine(hybrid());
  // A vector query has no literal to scan for.
  EXPECT_THROW(engine.search(SearchQuery::vector({1.0f, 0.0f}), m_storage, SearchOptions(3)),
               semblant::SemblantError);

  // The hybrid search found nothing and the scan fails: it is tried once more, then fails.
  m_storage.loads = 0;
  // Load 1 is the hybrid search's, which finds nothing above 0.45. Load 2 is the scan's and
  // throws, and the retry makes load 3, which also throws. That gives the count of 3 checked
  // below.
  m_storage.failFromLoad = 2;
  EXPECT_THAT([&] { engine.search(SearchQuery::text("sunflow"), m_storage, SearchOptions(3, 0.45f)); },
              ::testing::ThrowsMessage<std::runtime_error>("storage offline"));
  EXPECT_EQ(m_storage.loads, 3);
}

TEST_F(KeywordFallbackSearchEngineTest, TheStoreIndexesThroughTheHybridTextEngine) {
  auto storage = std::make_shared<ListStorage>();
  semblant::SemblantKit store(semblant::SemblantConfig("kb"), m_embedder, storage,
                              std::make_shared<KeywordFallbackSearchEngine>(hybrid()));
  const Uuid id = store.addDocument("sunflower seeds");
  store.deleteDocuments({id});
  // Adding and then deleting one document must reach the recording text engine exactly once each.
  EXPECT_THAT(m_textEngine->indexed, ElementsAre(id));
  EXPECT_THAT(m_textEngine->removed, ElementsAre(id));
}

}  // namespace
}  // namespace mindloom
