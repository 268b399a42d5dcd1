/*
 * Exercises the vector math helpers and the VectorSearchEngine against fake storages and a fake
 * embedder. The tests check cosine ranking, the inclusive score threshold, the order of equal
 * scores, embedding of text queries, and how zero vectors and width mismatches are reported.
 * FakeIndexedStorage wraps a MemoryStorage and records candidate requests, count calls and batch
 * loads. The candidate tests use it to show which path each memory strategy takes, how candidate
 * loads are batched and bounded, and how batch failures are reported.
 */
#include "vectorstore/VectorSearchEngine.h"

#include <gmock/gmock.h>

#include <cmath>

#include "tests/vectorstore/Fakes.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/VectorMath.h"

namespace semblant {
namespace {

using ::testing::ElementsAre;
using testing::FakeEmbedder;
using ::testing::IsEmpty;
using testing::MemoryStorage;
using ::testing::ThrowsMessage;
using Strategy = SemblantConfig::MemoryStrategy;

// Keeps the result texts in result order, so that a single ElementsAre checks both membership and
// ranking.
std::vector<std::string> texts(const std::vector<SemblantSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.text);
  return out;
}

// A unit vector at `degrees` from the x axis in the plane.
std::vector<float> at(double degrees) {
  // The cosine between at(a) and at(b) is cos(a - b). For example, at(45) scores sqrt(0.5) against
  // the x axis and at(180) scores -1.
  const double radians = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians))};
}

TEST(VectorMathTest, NormalisesAndRejectsZeroNorms) {
  EXPECT_FLOAT_EQ(VectorMath::l2Norm({3.0f, 4.0f}), 5.0f);
  EXPECT_EQ(VectorMath::l2Norm({}), 0.0f);
  EXPECT_THAT(VectorMath::normalize({3.0f, 4.0f}), ElementsAre(0.6f, 0.8f));
  // Every case here is expected to fail the same way: an exact zero, a tiny norm, an empty vector,
  // and a NaN component.
  for (const auto& zero : std::vector<std::vector<float>>{{0.0f, 0.0f}, {1e-11f}, {}, {NAN, 1.0f}}) {
    EXPECT_THAT([&] { VectorMath::normalize(zero); },
                ThrowsMessage<SemblantError>("Invalid input: Cannot normalize zero-norm embedding vector"));
  }
}

class VectorSearchEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>(2);
  MemoryStorage storage;
  VectorSearchEngine engine{embedder, Strategy::automatic()};

  void store(const std::string& text, std::vector<float> embedding) {
    storage.saveDocument(testing::document(text, std::move(embedding)));
  }
};

TEST_F(VectorSearchEngineTest, RanksByCosineSimilarityAndCuts) {
  store("east", at(0));
  store("north-east", at(45));
  store("north", at(90));
  store("west", at(180));
  // Cosine ignores length, so the query {2, 0} still gives "east" a score of 1. "west" scores -1
  // and is cut by the limit of 3.
  const auto results = engine.search({2.0f, 0.0f}, storage, SearchOptions(3));  // not unit length
  EXPECT_THAT(texts(results), ElementsAre("east", "north-east", "north"));
  EXPECT_NEAR(results[0].score, 1.0f, 1e-6);
  EXPECT_NEAR(results[1].score, std::sqrt(0.5f), 1e-6);
  // With the opposite query, "west" becomes the best match at 1.0.
  EXPECT_NEAR(engine.search({-1.0f, 0.0f}, storage, SearchOptions(1))[0].score, 1.0f, 1e-6);
  // With no threshold, a limit of 4 returns every document, including "west" with its negative
  // score -1.
  EXPECT_NEAR(engine.search({1.0f, 0.0f}, storage, SearchOptions(4))[3].score, -1.0f, 1e-6);
}

TEST_F(VectorSearchEngineTest, AScoreEqualToTheThresholdPasses) {
  store("half", {0.5f, std::sqrt(0.75f)});  // cosine with the x axis is exactly 0.5
  // 0.4999 falls just under the 0.5 threshold, so only the exact-equality case shows the
  // comparison is inclusive.
  store("just below", {0.4999f, std::sqrt(1 - 0.4999f * 0.4999f)});
  EXPECT_THAT(texts(engine.search({1.0f, 0.0f}, storage, SearchOptions(10, 0.5f))), ElementsAre("half"));
}

TEST_F(VectorSearchEngineTest, EqualScoresKeepTheStorageOrder) {
  // The three tied documents are stored before "best". With a limit of 3, "third" is dropped,
  // which shows that ties keep storage order.
  for (const char* text : {"first", "second", "third"}) store(text, at(30));
  store("best", at(0));
  EXPECT_THAT(texts(engine.search({1.0f, 0.0f}, storage, SearchOptions(3))),
              ElementsAre("best", "first", "second"));
}

TEST_F(VectorSearchEngineTest, EmbedsTextQueriesWithTheEmbedder) {
  store("east", at(0));
  store("north", at(90));
  // The fake maps "upwards" to a vector pointing north, and singleCalls confirms that the query
  // was embedded once.
  embedder->vectors["upwards"] = {0.0f, 3.0f};
  EXPECT_THAT(texts(engine.search("upwards", storage, SearchOptions(1))), ElementsAre("north"));
  EXPECT_EQ(embedder->singleCalls.load(), 1);
}

TEST_F(VectorSearchEngineTest, ReportsBadQueriesAndStoredWidths) {
  EXPECT_THAT(engine.search({0.0f, 0.0f}, storage, SearchOptions(1)), IsEmpty());  // empty store: no check
  store("east", at(0));
  EXPECT_THAT(
      [&] {
        engine.search({0.0f, 0.0f}, storage, SearchOptions(1));
      },
      ThrowsMessage<SemblantError>("Invalid input: Cannot normalize zero-norm embedding vector"));
  // Both errors name the query's width as expected and the first stored width that differs.
  // Against a 384-wide query, "east" (width 2) is reported before "wide" is reached.
  store("wide", std::vector<float>(256, 0.0625f));
  EXPECT_THAT([&] { engine.search(std::vector<float>(384, 1.0f), storage, SearchOptions(1)); },
              ThrowsMessage<SemblantError>("Vector dimension mismatch. Expected 384 but got 2."));
  EXPECT_THAT(
      [&] {
        engine.search({1.0f, 0.0f}, storage, SearchOptions(1));
      },
      ThrowsMessage<SemblantError>("Vector dimension mismatch. Expected 2 but got 256."));
}

// An indexed storage over a MemoryStorage that records how candidates were asked for and
// loaded, and how many batch loads ran at once.
class FakeIndexedStorage : public IndexedSemblantStorage {
 public:
  using IndexedSemblantStorage::loadDocuments;
  void createStorageDirectoryIfNeeded() override {}
  std::vector<SemblantDocument> loadDocuments() override { return memory.loadDocuments(); }
  void saveDocument(const SemblantDocument& d) override { memory.saveDocument(d); }
  void deleteDocument(const Uuid& id) override { memory.deleteDocument(id); }
  void updateDocument(const SemblantDocument& d) override { memory.updateDocument(d); }
  // A configured count overrides the base class's answer; otherwise the base class decides.
  std::int64_t getTotalDocumentCount() override {
    ++countCalls;
    return count ? *count : SemblantStorage::getTotalDocumentCount();
  }
  // Records the topK and prefilter size it was asked for, and returns the configured candidates.
  // These are nullopt until a test sets them.
  std::optional<std::vector<Uuid>> candidateIDs(const std::vector<float>&, std::int64_t topK,
                                                std::int64_t prefilterSize) override {
    ++candidateCalls;
    askedTopK = topK;
    askedPrefilter = prefilterSize;
    return candidates;
  }
  std::unordered_map<Uuid, SemblantDocument> loadDocuments(const std::vector<Uuid>& ids) override {
    // inFlight counts loads running at the same time. The highest value seen is kept under the
    // mutex, next to the batch sizes.
    const int now = ++inFlight;
    {
      std::lock_guard lock(mutex);
      batchSizes.push_back(ids.size());
      mostInFlight = std::max(mostInFlight, now);
    }
    std::unordered_map<Uuid, SemblantDocument> found;
    bool fail = false;
    for (const auto& d : memory.loadDocuments()) {
      if (std::find(ids.begin(), ids.end(), d.id) == ids.end()) continue;
      // A batch that holds "poison" still finishes its bookkeeping and lowers inFlight before
      // throwing, so the counters stay consistent.
      if (d.text == "poison") fail = true;
      found.emplace(d.id, d);
    }
    --inFlight;
    if (fail) throw SemblantError::loadFailed("bad batch");
    return found;
  }

  MemoryStorage memory;
  std::optional<std::vector<Uuid>> candidates;
  std::optional<std::int64_t> count;
  std::atomic<int> countCalls{0}, candidateCalls{0}, inFlight{0};
  std::int64_t askedTopK = 0, askedPrefilter = 0;
  std::mutex mutex;
  std::vector<std::size_t> batchSizes;
  int mostInFlight = 0;
};

TEST(VectorSearchEngineCandidatesTest, StrategyDecidesTheCandidatePath) {
  auto embedder = std::make_shared<FakeEmbedder>(2);
  FakeIndexedStorage storage;
  storage.saveDocument(testing::document("east", at(0)));
  storage.candidates = std::vector<Uuid>{};
  storage.count = 9999;
  // The automatic strategy is built with 10000. At a count of 9999 it scans and never asks for
  // candidates. At 10000 it asks, and an empty candidate list gives an empty result.
  VectorSearchEngine automatic(embedder, Strategy::automatic(10000));
  EXPECT_EQ(automatic.search({1.0f, 0.0f}, storage, SearchOptions(1)).size(), 1u);  // exhaustive
  EXPECT_EQ(storage.candidateCalls.load(), 0);
  storage.count = 10000;
  EXPECT_THAT(automatic.search({1.0f, 0.0f}, storage, SearchOptions(1)), IsEmpty());  // no candidates
  EXPECT_EQ(storage.candidateCalls.load(), 1);

  VectorSearchEngine indexed(embedder, Strategy::indexed(3));
  // The indexed strategy with factor 3 asks for a prefilter of topK x 3, so 5 x 3 = 15.
  indexed.search({1.0f, 0.0f}, storage, SearchOptions(5));
  EXPECT_EQ(storage.askedTopK, 5);
  EXPECT_EQ(storage.askedPrefilter, 15);
  const int countsBefore = storage.countCalls.load();
  // The full-memory strategy scans without asking for a count or for candidates, so both counters
  // stay where they were.
  VectorSearchEngine fullMemory(embedder, Strategy::fullMemory());
  EXPECT_EQ(fullMemory.search({1.0f, 0.0f}, storage, SearchOptions(1)).size(), 1u);
  EXPECT_EQ(storage.countCalls.load(), countsBefore);
  EXPECT_EQ(storage.candidateCalls.load(), 2);

  MemoryStorage plain;  // indexed strategy without an indexed storage: exhaustive, no error
  plain.saveDocument(testing::document("east", at(0)));
  EXPECT_EQ(indexed.search({1.0f, 0.0f}, plain, SearchOptions(1)).size(), 1u);
}

TEST(VectorSearchEngineCandidatesTest, LoadsCandidatesInWavesOfBoundedBatches) {
  const struct {
    std::int64_t concurrency;
    int expectedMostInFlight;
  } cases[] = {{4, 3}, {2, 2}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency);
    FakeIndexedStorage storage;
    std::vector<Uuid> ids;
    // There are 250 candidates with batches of 100, giving loads of 100, 100 and 50. Only three
    // batches exist, so concurrency 4 can have at most 3 in flight.
    for (int i = 0; i < 250; ++i) {
      const auto d = testing::document("doc" + std::to_string(i), at(i % 90));
      storage.saveDocument(d);
      ids.push_back(d.id);
    }
    storage.candidates = ids;
    VectorSearchEngine engine(std::make_shared<FakeEmbedder>(2), Strategy::indexed(4, 100, c.concurrency));
    // Angles from i % 90 put documents at 0 to 8 degrees above the 0.99 cosine threshold, which
    // leaves more than the 3 results requested.
    const auto results = engine.search({1.0f, 0.0f}, storage, SearchOptions(3, 0.99f));
    EXPECT_EQ(results.size(), 3u);
    std::sort(storage.batchSizes.begin(), storage.batchSizes.end());
    EXPECT_THAT(storage.batchSizes, ElementsAre(50, 100, 100));
    EXPECT_LE(storage.mostInFlight, c.expectedMostInFlight);
  }
}

TEST(VectorSearchEngineCandidatesTest, BatchFailuresAreCountedAndReportedOnce) {
  FakeIndexedStorage storage;
  std::vector<Uuid> ids;
  for (int i = 0; i < 250; ++i) {
    // Document 120 lands in the second of three batches of 100. The message counts one failed
    // batch and quotes its error.
    const auto d = testing::document(i == 120 ? "poison" : "doc", at(0));
    storage.saveDocument(d);
    ids.push_back(d.id);
  }
  storage.candidates = ids;
  VectorSearchEngine engine(std::make_shared<FakeEmbedder>(2), Strategy::indexed(4, 100, 2));
  EXPECT_THAT(
      [&] {
        engine.search({1.0f, 0.0f}, storage, SearchOptions(3));
      },
      ThrowsMessage<SemblantError>("Failed to load data: Failed to load 1 of 3 batch(es). First error: "
                                   "Failed to load data: bad batch"));
  // Up to one batch: a single call whose own error passes through unchanged.
  storage.candidates = std::vector<Uuid>(ids.begin() + 100, ids.begin() + 200);
  EXPECT_THAT(
      [&] {
        engine.search({1.0f, 0.0f}, storage, SearchOptions(3));
      },
      ThrowsMessage<SemblantError>("Failed to load data: bad batch"));
}

TEST(VectorSearchEngineCandidatesTest, WithoutCandidatesFallsBackToAScanForTheShortList) {
  FakeIndexedStorage storage;
  for (int degrees : {0, 10, 20, 60, 80})
    storage.saveDocument(testing::document(std::to_string(degrees), at(degrees)));
  // With no candidates set, candidateIDs returns nullopt, which triggers the scan fallback.
  VectorSearchEngine engine(std::make_shared<FakeEmbedder>(2), Strategy::indexed(2));
  // Short list: the best 2 x 2 = 4 by scan (no threshold); then the caller's threshold.
  const auto results = engine.search({1.0f, 0.0f}, storage, SearchOptions(2, 0.9f));
  // The scan keeps 0, 10, 20 and 60 degrees and loads them as one batch of 4. The limit of 2 then
  // leaves "0" and "10".
  EXPECT_THAT(texts(results), ElementsAre("0", "10"));
  EXPECT_THAT(storage.batchSizes, ElementsAre(4));
}

}  // namespace
}  // namespace semblant
