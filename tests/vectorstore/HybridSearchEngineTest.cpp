/*
 * Tests how the hybrid search engine combines a vector engine and a keyword engine into one scored
 * list. The fixture stores documents whose embeddings are unit vectors at a chosen cosine
 * similarity to the query direction (1, 0). It also feeds fixed keyword hits through
 * FixedTextEngine and records what that engine was asked. The cases check the weighted fusion
 * arithmetic, threshold handling, parameter clamping, and routing of vector-only queries. They
 * also cover forwarding of index changes, unloading of a BM25 index, restoring stored texts, and
 * propagation of sub-search failures.
 */
#include "vectorstore/HybridSearchEngine.h"

#include <gmock/gmock.h>

#include <cmath>
#include <set>

#include "tests/vectorstore/Fakes.h"
#include "vectorstore/BM25SearchEngine.h"
#include "vectorstore/SemblantError.h"

namespace semblant {
namespace {

using ::testing::ElementsAre;
using testing::FakeEmbedder;
using ::testing::FloatEq;
using ::testing::IsEmpty;
using testing::MemoryStorage;
using ::testing::Pair;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;
using Strategy = SemblantConfig::MemoryStrategy;

// A text engine that answers with fixed hits and remembers what it was asked.
class FixedTextEngine : public SemblantSearchEngine {
 public:
  std::vector<SemblantSearchResult> search(const SearchQuery& query, SemblantStorage&,
                                           const SearchOptions& options) override {
    // Recorded so tests can tell whether a text query reached this engine at all; it stays empty
    // otherwise.
    askedText = query.text();
    // Captures the count the hybrid engine requests, which FusesWeightedScores expects to be twice
    // the caller's count.
    askedNumResults = options.numResults;
    return hits;
  }
  void indexDocument(const SemblantDocument& document) override { indexed.push_back(document.id); }
  void removeDocument(const Uuid& id) override { removed.push_back(id); }

  // Returned unchanged on every search, in insertion order, regardless of the query.
  std::vector<SemblantSearchResult> hits;
  std::string askedText;
  std::int64_t askedNumResults = 0;
  std::vector<Uuid> indexed, removed;
};

// Documents at chosen cosine similarities to the query direction (1, 0).
class HybridSearchEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>(2);
  std::shared_ptr<FixedTextEngine> text = std::make_shared<FixedTextEngine>();
  MemoryStorage storage;

  HybridSearchEngineTest() { embedder->vectors["query"] = {1.0f, 0.0f}; }

  SemblantDocument store(const std::string& name, float similarity) {
    // The vector (s, sqrt(1 - s*s)) has length 1, so its cosine with (1, 0) is exactly s; with s =
    // -0.4 the second component is about 0.917.
    auto d = testing::document(name, {similarity, std::sqrt(1 - similarity * similarity)});
    storage.saveDocument(d);
    return d;
  }
  void keyword(const SemblantDocument& d, float score) {
    text->hits.push_back({d.id, d.text, score, d.createdAt});
  }
  // Defaults mean half vector and half keyword weight, with keyword scores divided by 10 and
  // capped at 1.
  HybridSearchEngine engine(float weight = 0.5f, float factor = 10.0f, bool unload = false) {
    return HybridSearchEngine(VectorSearchEngine(embedder, Strategy::fullMemory()), text, weight, factor,
                              unload);
  }
  // Keyed by text, so two results with the same text would collapse into one entry.
  std::map<std::string, float> scores(const std::vector<SemblantSearchResult>& results) {
    std::map<std::string, float> out;
    for (const auto& r : results) out[r.text] = r.score;
    return out;
  }
};

// With weight 0.5 and factor 10, for example, similarity 0.8 and keyword score 4 give 0.5*0.8 +
// 0.5*min(4/10, 1) = 0.6. A keyword score of 25 caps at 1 and gives 0.9.
TEST_F(HybridSearchEngineTest, FusesWeightedScores) {
  keyword(store("both", 0.8f), 4.0f);
  keyword(store("both, keyword clamped", 0.8f), 25.0f);
  store("vector only", 0.8f);
  const auto keywordOnly = testing::document("keyword only", {0.0f, 1.0f});  // orthogonal: similarity 0
  keyword(keywordOnly, 5.0f);
  // Keyword score 0 with no vector match fuses to 0 and still appears in the results.
  keyword(testing::document("keyword zero"), 0.0f);
  const auto results = engine().search("query", storage, SearchOptions(10));
  EXPECT_THAT(scores(results),
              UnorderedElementsAre(Pair("both", FloatEq(0.6f)), Pair("both, keyword clamped", FloatEq(0.9f)),
                                   Pair("vector only", FloatEq(0.4f)), Pair("keyword only", FloatEq(0.25f)),
                                   Pair("keyword zero", FloatEq(0.0f))));
  EXPECT_EQ(results.front().text, "both, keyword clamped");
  EXPECT_EQ(text->askedText, "query");
  // Ten requested results become 20 asked of the keyword engine.
  EXPECT_EQ(text->askedNumResults, 20);
}

// The fused score of "negative but keyword" is 0.5*(-0.4) + 0.5*1 = 0.3, below 0.35, yet it
// survives with its keyword-only score 0.5. "weak vector" fuses to 0.25 and is dropped at either
// threshold.
TEST_F(HybridSearchEngineTest, ThresholdAppliesToFusedScoresWithAKeywordSecondChance) {
  store("weak vector", 0.5f);                            // 0.25
  keyword(store("negative but keyword", -0.4f), 20.0f);  // 0.3 in the vector pass, 0.5 on keywords alone
  const auto results = engine().search("query", storage, SearchOptions(10, 0.35f));
  EXPECT_THAT(scores(results), ElementsAre(Pair("negative but keyword", FloatEq(0.5f))));
  EXPECT_THAT(engine().search("query", storage, SearchOptions(10, 0.3f)).size(), 1u);
}

TEST_F(HybridSearchEngineTest, ClampsWeightAndFactor) {
  const struct {
    float weight, factor, storedWeight, storedFactor;
  } cases[] = {{1.5f, 0.0f, 1.0f, 1e-9f}, {-1.0f, -5.0f, 0.0f, 1e-9f}, {NAN, 10.0f, 1.0f, 10.0f}};
  for (const auto& c : cases) {
    const auto e = engine(c.weight, c.factor);
    EXPECT_EQ(e.vectorWeight(), c.storedWeight);
    EXPECT_EQ(e.bm25NormalizationFactor(), c.storedFactor);
  }
  keyword(testing::document("keyword only"), 5.0f);
  // Weight 1.5 clamps to 1, leaving keywords zero weight, so a keyword-only hit scores 0.
  EXPECT_THAT(scores(engine(1.5f).search("query", storage, SearchOptions(5))),
              ElementsAre(Pair("keyword only", FloatEq(0.0f))));
}

TEST_F(HybridSearchEngineTest, VectorQueriesGoToTheVectorEngineAlone) {
  store("a", 0.9f);
  store("b", 0.2f);
  keyword(store("c", 0.1f), 9.0f);
  const SearchOptions options(2, 0.15f);
  const auto hybrid = engine().search({1.0f, 0.0f}, storage, options);
  const auto vector =
      VectorSearchEngine(embedder, Strategy::fullMemory()).search({1.0f, 0.0f}, storage, options);
  // An embedding query must give exactly the vector engine's results under the same options.
  EXPECT_EQ(hybrid, vector);
  EXPECT_EQ(text->askedText, "");
}

TEST_F(HybridSearchEngineTest, CountsAreCheckedAfterEmbedding) {
  auto e = engine();
  SearchOptions options(1);
  // Assigned after construction because the SearchOptions constructor itself rejects non-positive
  // counts.
  options.numResults = -3;
  EXPECT_THAT([&] { e.search("query", storage, options); },
              ThrowsMessage<SemblantError>("Invalid input: numResults must be greater than 0, got -6"));
  EXPECT_EQ(embedder->singleCalls.load(), 1);
}

TEST_F(HybridSearchEngineTest, ForwardsIndexingToTheTextEngine) {
  auto e = engine();
  const auto d = testing::document("x");
  e.indexDocument(d);
  e.removeDocument(d.id);
  EXPECT_THAT(text->indexed, ElementsAre(d.id));
  EXPECT_THAT(text->removed, ElementsAre(d.id));
  // Unloading is a no-op here because the text engine is not a BM25 engine.
  e.unloadTextIndex();  // not a BM25 engine: nothing happens
}

TEST(HybridSearchEngineUnloadTest, UnloadsTheKeywordIndexAfterTextSearchesOnly) {
  auto embedder = std::make_shared<FakeEmbedder>(2);
  auto bm25 = std::make_shared<BM25SearchEngine>(1.2f, 0.75f);
  MemoryStorage storage;
  storage.saveDocument(testing::document("apple", {1.0f, 0.0f}));
  HybridSearchEngine engine(VectorSearchEngine(embedder, Strategy::indexed()), bm25, 0.5f, 10.0f, true);
  // Searching directly loads the BM25 index so the test can observe it being unloaded.
  bm25->search("warm up", storage, SearchOptions(1));
  engine.search({1.0f, 0.0f}, storage, SearchOptions(1));
  // A vector query never touches the keyword index, so the index stays loaded.
  EXPECT_TRUE(bm25->isIndexLoaded());
  engine.search("apple", storage, SearchOptions(1));
  EXPECT_FALSE(bm25->isIndexLoaded());
}

// The sub-searches leave the texts out and the fused results take them from the storage:
// every result, whichever engine found it, carries its stored text whole.
TEST(HybridSearchEngineTextsTest, FusedResultsCarryTheirStoredTexts) {
  auto embedder = std::make_shared<FakeEmbedder>(2);
  embedder->vectors["pear"] = {1.0f, 0.0f};
  MemoryStorage storage;
  // The text is "pear " followed by 3 MiB of 'x' characters, to show that long stored texts come
  // back whole.
  const std::string longText = "pear " + std::string(3 << 20, 'x');
  storage.saveDocument(testing::document("plum", {0.9f, std::sqrt(1 - 0.81f)}));  // vector only
  storage.saveDocument(testing::document(longText, {0.0f, 1.0f}));                // keywords only
  storage.saveDocument(testing::document("pear tart", {0.8f, 0.6f}));             // both
  storage.saveDocument(testing::document("fig", {-1.0f, 0.0f}));
  storage.saveDocument(testing::document("date", {-1.0f, 0.0f}));
  HybridSearchEngine engine(VectorSearchEngine(embedder, Strategy::fullMemory()),
                            std::make_shared<BM25SearchEngine>(1.2f, 0.75f), 0.5f, 0.5f, false);
  std::set<std::string> texts;
  for (const auto& result : engine.search("pear", storage, SearchOptions(3, 0.25f)))
    texts.insert(result.text);
  EXPECT_TRUE(texts == (std::set<std::string>{"plum", longText, "pear tart"})) << texts.size() << " texts";
}

TEST_F(HybridSearchEngineTest, AFailingSubSearchFailsTheSearch) {
  store("a", 0.9f);
  // A three-wide vector in a two-dimensional store makes the vector pass throw SemblantError.
  storage.saveDocument(testing::document("wide", {1.0f, 0.0f, 0.0f}));
  EXPECT_THROW(engine().search("query", storage, SearchOptions(1)), SemblantError);
  embedder->failure = "model gone";
  // An embedder failure propagates as std::runtime_error rather than being wrapped.
  EXPECT_THROW(engine().search("query", storage, SearchOptions(1)), std::runtime_error);
}

}  // namespace
}  // namespace semblant
