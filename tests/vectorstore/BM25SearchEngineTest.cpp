#include "vectorstore/BM25SearchEngine.h"

#include <gmock/gmock.h>

#include <future>
#include <latch>

#include "tests/vectorstore/Fakes.h"
#include "vectorstore/SemblantError.h"

namespace semblant {
namespace {

using ::testing::ElementsAre;
using testing::MemoryStorage;
using ::testing::ThrowsMessage;

std::vector<std::string> texts(const std::vector<SemblantSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.text);
  return out;
}

// Three documents about fruit and two fillers, so "apple" has a positive idf.
void fillFruit(MemoryStorage& storage) {
  for (const char* text : {"apple pie", "banana bread", "cherry tart", "plain text", "more words"})
    storage.saveDocument(testing::document(text));
}

TEST(BM25SearchEngineTest, BuildsItsIndexFromStorageOnTheFirstSearchOnly) {
  MemoryStorage storage;
  fillFruit(storage);
  BM25SearchEngine engine(1.2f, 0.75f);
  EXPECT_FALSE(engine.isIndexLoaded());
  EXPECT_EQ(engine.indexedDocumentCount(), 0);
  EXPECT_THAT(texts(engine.search("apple", storage, SearchOptions(5))), ElementsAre("apple pie"));
  EXPECT_THAT(texts(engine.search("banana", storage, SearchOptions(5))), ElementsAre("banana bread"));
  EXPECT_EQ(storage.loadCalls.load(), 1);
  EXPECT_EQ(engine.indexedDocumentCount(), 5);

  const auto date = testing::document("date loaf");
  storage.saveDocument(date);
  engine.indexDocument(date);  // loaded: applied in place, no second load
  EXPECT_THAT(texts(engine.search("date", storage, SearchOptions(5))), ElementsAre("date loaf"));
  engine.removeDocument(date.id);
  EXPECT_THAT(texts(engine.search("date", storage, SearchOptions(5))), ElementsAre());
  EXPECT_EQ(storage.loadCalls.load(), 1);
}

TEST(BM25SearchEngineTest, ChangesBeforeTheFirstSearchAndAfterAnUnloadComeFromStorage) {
  MemoryStorage storage;
  fillFruit(storage);
  BM25SearchEngine engine(1.2f, 0.75f);
  const auto date = testing::document("date loaf");
  storage.saveDocument(date);
  engine.indexDocument(date);
  EXPECT_FALSE(engine.isIndexLoaded());
  EXPECT_THAT(texts(engine.search("date", storage, SearchOptions(5))), ElementsAre("date loaf"));

  engine.unloadIndex();
  EXPECT_FALSE(engine.isIndexLoaded());
  EXPECT_EQ(engine.indexedDocumentCount(), 0);
  EXPECT_THAT(texts(engine.search("date", storage, SearchOptions(5))), ElementsAre("date loaf"));
  EXPECT_EQ(storage.loadCalls.load(), 2);
}

TEST(BM25SearchEngineTest, RejectsVectorQueriesEvenWithAnIndex) {
  MemoryStorage storage;
  BM25SearchEngine engine(1.2f, 0.75f);
  engine.search("anything", storage, SearchOptions(1));
  EXPECT_THAT(
      [&] {
        engine.search({0.1f, 0.2f}, storage, SearchOptions(1));
      },
      ThrowsMessage<SemblantError>("Invalid input: BM25 only supports text queries"));
}

TEST(BM25SearchEngineTest, AFailedLoadChangesNothingAndTheNextSearchRetries) {
  MemoryStorage storage;
  fillFruit(storage);
  storage.failLoad = true;
  BM25SearchEngine engine(1.2f, 0.75f);
  EXPECT_THROW(engine.search("apple", storage, SearchOptions(5)), std::runtime_error);
  EXPECT_FALSE(engine.isIndexLoaded());
  storage.failLoad = false;
  EXPECT_THAT(texts(engine.search("apple", storage, SearchOptions(5))), ElementsAre("apple pie"));
}

TEST(BM25SearchEngineTest, ThresholdComparesRawScoresAfterTheCut) {
  MemoryStorage storage;
  // "apple" in 2 of 8 documents; the shorter document scores higher.
  for (const char* text : {"apple", "apple pie with cream", "a", "b", "c", "d", "e", "f"})
    storage.saveDocument(testing::document(text));
  BM25SearchEngine engine(1.2f, 0.75f);
  const auto all = engine.search("apple", storage, SearchOptions(5));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(texts(engine.search("apple", storage, SearchOptions(1, 0.0f))), ElementsAre("apple"));
  // A hit scoring exactly the threshold stays.
  EXPECT_THAT(texts(engine.search("apple", storage, SearchOptions(5, all[1].score))),
              ElementsAre("apple", "apple pie with cream"));
  EXPECT_THAT(texts(engine.search("apple", storage, SearchOptions(5, std::nextafter(all[1].score, 1.0f)))),
              ElementsAre("apple"));
}

// Regression: a document indexed while the index was being built from storage was lost,
// because the finished build cleared the flag that the change had set.
TEST(BM25SearchEngineTest, ADocumentIndexedDuringARebuildIsNotLost) {
  MemoryStorage storage;
  fillFruit(storage);
  BM25SearchEngine engine(1.2f, 0.75f);
  std::latch loading(1), released(1);
  std::atomic<bool> first{true};
  storage.onLoad = [&] {
    if (!first.exchange(false)) return;
    loading.count_down();
    released.wait();
  };
  auto search =
      std::async(std::launch::async, [&] { return engine.search("apple", storage, SearchOptions(5)); });
  loading.wait();  // the build has its documents but has not finished
  const auto late = testing::document("elderberry wine");
  storage.saveDocument(late);  // stored after the build read the storage
  auto index = std::async(std::launch::async, [&] { engine.indexDocument(late); });
  released.count_down();
  search.get();
  index.get();
  EXPECT_THAT(texts(engine.search("elderberry", storage, SearchOptions(5))), ElementsAre("elderberry wine"));
}

}  // namespace
}  // namespace semblant
