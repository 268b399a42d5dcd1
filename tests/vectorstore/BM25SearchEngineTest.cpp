/*
 * Tests the BM25 search engine, which builds its keyword index from a storage provider on the
 * first text search and then applies indexDocument and removeDocument to that index in place.
 * MemoryStorage is a fake that counts loads, can be made to fail, and can run a hook during a
 * load. FileStorageProvider in temporary folders is used to check the keyword cache that
 * flushKeywordCache writes beside the documents. The reference is always a BM25Index counted
 * directly from the stored snapshot, so whatever the engine takes from its cache must score the
 * same as a fresh count.
 */
#include "vectorstore/BM25SearchEngine.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <random>

#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/vectorstore/Fakes.h"
#include "vectorstore/BM25Index.h"
#include "vectorstore/FileStorageProvider.h"
#include "vectorstore/SemblantError.h"

namespace semblant {
namespace {

using mindloom::testing::LogCapture;
using mindloom::testing::TemporaryFolder;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MemoryStorage;
using ::testing::ThrowsMessage;

// Keeps rank order, so ElementsAre checks the order of the hits as well as which ones came back.
std::vector<std::string> texts(const std::vector<SemblantSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.text);
  return out;
}

// Three documents about fruit and two fillers, so "apple" has a positive idf.
void fillFruit(MemoryStorage& storage) {
  // Every word here is distinct, so "apple" is in 1 of 5 documents and its idf is log((5 - 1 +
  // 0.5) / (1 + 0.5)) = log 3, about 1.1.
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
  // One load after two searches: the second search reused the index the first one built.
  EXPECT_EQ(storage.loadCalls.load(), 1);
  EXPECT_EQ(engine.indexedDocumentCount(), 5);

  const auto date = testing::document("date loaf");
  storage.saveDocument(date);
  engine.indexDocument(date);  // loaded: applied in place, no second load
  EXPECT_THAT(texts(engine.search("date", storage, SearchOptions(5))), ElementsAre("date loaf"));
  // Storage still holds the document, yet the search finds nothing, so the removal reached the
  // loaded index and no reload happened.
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
  // The index is not loaded yet; the search below can find the date document through the first
  // load, since storage already holds it.
  engine.indexDocument(date);
  EXPECT_FALSE(engine.isIndexLoaded());
  EXPECT_THAT(texts(engine.search("date", storage, SearchOptions(5))), ElementsAre("date loaf"));

  // Unloading drops the index and its count, so the next search loads a second time.
  engine.unloadIndex();
  EXPECT_FALSE(engine.isIndexLoaded());
  EXPECT_EQ(engine.indexedDocumentCount(), 0);
  EXPECT_THAT(texts(engine.search("date", storage, SearchOptions(5))), ElementsAre("date loaf"));
  EXPECT_EQ(storage.loadCalls.load(), 2);
}

TEST(BM25SearchEngineTest, RejectsVectorQueriesEvenWithAnIndex) {
  MemoryStorage storage;
  BM25SearchEngine engine(1.2f, 0.75f);
  // The first search builds an empty index, so the rejection below is checked on a loaded engine.
  engine.search("anything", storage, SearchOptions(1));
  EXPECT_THAT(
      [&] {
        // A braced float list picks the vector-query overload; the exception message must match
        // exactly.
        engine.search({0.1f, 0.2f}, storage, SearchOptions(1));
      },
      ThrowsMessage<SemblantError>("Invalid input: BM25 only supports text queries"));
}

TEST(BM25SearchEngineTest, AFailedLoadChangesNothingAndTheNextSearchRetries) {
  MemoryStorage storage;
  fillFruit(storage);
  // The fake's load now throws std::runtime_error, and search lets it through.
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
  // With topK 1 only the top hit is left, although a threshold of 0 alone would admit both: the
  // cut comes before the threshold.
  EXPECT_THAT(texts(engine.search("apple", storage, SearchOptions(1, 0.0f))), ElementsAre("apple"));
  // A hit scoring exactly the threshold stays.
  EXPECT_THAT(texts(engine.search("apple", storage, SearchOptions(5, all[1].score))),
              ElementsAre("apple", "apple pie with cream"));
  // One float step above the second score drops that hit, so the comparison uses the exact raw
  // score.
  EXPECT_THAT(texts(engine.search("apple", storage, SearchOptions(5, std::nextafter(all[1].score, 1.0f)))),
              ElementsAre("apple"));
}

// Regression: a document indexed while the index was being built from storage was lost,
// because the finished build cleared the flag that the change had set.
TEST(BM25SearchEngineTest, ADocumentIndexedDuringARebuildIsNotLost) {
  MemoryStorage storage;
  fillFruit(storage);
  BM25SearchEngine engine(1.2f, 0.75f);
  // loading tells the test that the build is inside its load; released keeps the build there until
  // indexDocument has been started on another thread.
  std::latch loading(1), released(1);
  std::atomic<bool> first{true};
  storage.onLoad = [&] {
    // Only the first load blocks; the exchange is atomic because more than one thread can reach
    // the hook.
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
  // The build is let go while the change may still be in flight; the check below only requires
  // that the document can be found afterwards.
  released.count_down();
  search.get();
  index.get();
  EXPECT_THAT(texts(engine.search("elderberry", storage, SearchOptions(5))), ElementsAre("elderberry wine"));
}

namespace fs = std::filesystem;

// Opened for both reading and writing, so the existing bytes are kept and the file keeps its
// length; only the given bytes are overwritten.
void patchBytes(const fs::path& file, std::size_t offset, const std::string& bytes) {
  std::fstream stream(file, std::ios::binary | std::ios::in | std::ios::out);
  stream.seekp(static_cast<std::streamoff>(offset));
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as raw bytes; it is used to find where a term sits and to read the checksum
// byte.
std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Hits as (id, score), in one order whatever the order of equal scores.
std::vector<std::pair<std::string, float>> scored(std::vector<SemblantSearchResult> results) {
  // Sorting by the id-and-text key lets equal scores compare equal, whatever order the engine and
  // the index give ties.
  std::vector<std::pair<std::string, float>> out;
  for (const auto& r : results) out.emplace_back(r.id.toString() + " " + r.text.str(), r.score);
  std::sort(out.begin(), out.end());
  return out;
}

// Uses the same key for raw index hits, so engine results and BM25Index hits compare directly.
std::vector<std::pair<std::string, float>> scored(std::vector<BM25Hit> hits) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& h : hits) out.emplace_back(h.document.id.toString() + " " + h.document.text, h.score);
  std::sort(out.begin(), out.end());
  return out;
}

// The keyword cache beside the documents answers only for documents whose text it recorded,
// is never used when damaged, and every search gives what an index counted from the texts gives.
TEST(BM25SearchEngineTest, TheKeywordCacheNeverAnswersForADocumentThatChanged) {
  // Holds the folder and the six original documents; save writes one document to that folder.
  struct Store {
    fs::path folder;
    std::vector<SemblantDocument> documents;
    fs::path cache() const { return folder / ".keyword-cache"; }
    void save(const SemblantDocument& document) const {
      FileStorageProvider(folder, false).saveDocumentToStorage(document);
    }
  };
  // Header: magic 8, version 4, byte-order mark 4, ICU version 16, document count 8 at 32.
  const struct {
    const char* name;
    std::function<void(const Store&)> change;
    // The expected fromCache and counted values of lastBuildStatistics after the reopen; for these
    // six documents the two add up to the number of documents still stored.
    std::size_t fromCache, counted;
    const char* logged;  // the reason the cache was not used, if any
  } cases[] = {
      {"nothing changed", [](const Store&) {}, 6, 0, nullptr},
      {"no cache", [](const Store& s) { fs::remove(s.cache()); }, 0, 6, nullptr},
      {"a document's text changed",
       [](const Store& s) {
         s.save(SemblantDocument(s.documents[1].id, "banana split", {1.0f, 0.0f}));
       },
       5, 1, nullptr},
      {"a document's text changed to one of the same length",
       [](const Store& s) {
         // The text keeps its length ("apple pie" and "apple pit" are both 9 bytes) and its
         // createdAt, so the change must be found from the text itself.
         s.save(SemblantDocument(s.documents[0].id, "apple pit", {1.0f, 0.0f}, s.documents[0].createdAt));
       },
       5, 1, nullptr},
      {"a document removed",
       [](const Store& s) { fs::remove(s.folder / (s.documents[2].id.toString() + ".json")); }, 5, 0,
       nullptr},
      {"a document added", [](const Store& s) { s.save(testing::document("apple cider vinegar")); }, 6, 1,
       nullptr},
      {"every document replaced",
       [](const Store& s) {
         // All six documents go and two new ones come, so nothing in the cache still applies: 0
         // from the cache, 2 counted.
         for (const auto& document : s.documents) fs::remove(s.folder / (document.id.toString() + ".json"));
         s.save(testing::document("apple crumble"));
         s.save(testing::document("plum jam"));
       },
       0, 2, nullptr},
      {"a cache cut off", [](const Store& s) { fs::resize_file(s.cache(), fs::file_size(s.cache()) / 2); }, 0,
       6, "cut off or damaged"},
      {"a cache cut off by one byte",
       [](const Store& s) { fs::resize_file(s.cache(), fs::file_size(s.cache()) - 1); }, 0, 6,
       "cut off or damaged"},
      {"a byte of a term changed",
       [](const Store& s) { patchBytes(s.cache(), readAll(s.cache()).find("cherry"), "x"); }, 0, 6,
       "cut off or damaged"},
      // The checksum differs from run to run (the ids are random), so its byte is inverted rather
      // than overwritten with a value it may already hold.
      {"a byte of the checksum changed",
       [](const Store& s) {
         const std::size_t offset = fs::file_size(s.cache()) - 3;
         patchBytes(s.cache(), offset, std::string(1, static_cast<char>(~readAll(s.cache())[offset])));
       },
       0, 6, "cut off or damaged"},
      {"a document count larger than the file",
       [](const Store& s) { patchBytes(s.cache(), 32 + 3, "\xFF\xFF"); }, 0, 6, "cut off or damaged"},
      {"a cache of another version", [](const Store& s) { patchBytes(s.cache(), 8, "\x63"); }, 0, 6,
       "another version"},
      {"a cache made with another tokenizer library", [](const Store& s) { patchBytes(s.cache(), 16, "0"); },
       0, 6, "another version"},
      {"not a cache at all", [](const Store& s) { std::ofstream(s.cache()) << "{\"not\": \"a cache\"}"; }, 0,
       6, "not a keyword cache"},
      {"an empty cache", [](const Store& s) { std::ofstream(s.cache(), std::ios::trunc).flush(); }, 0, 6,
       "not a keyword cache"},
      {"a folder where the cache belongs",
       [](const Store& s) {
         // The check after the reopen is skipped for this case by the is_directory test below.
         fs::remove(s.cache());
         fs::create_directory(s.cache());
       },
       0, 6, "not a regular file"},
  };
  std::vector<SemblantDocument> documents;
  // The fifth text carries UTF-8 accents, so the query "creme" checks that folded terms survive
  // the cache.
  for (const char* text : {"apple pie", "banana bread with apple", "cherry tart", "plain text",
                           "more words about caf\xC3\xA9 cr\xC3\xA8me", "another apple"})
    documents.push_back(SemblantDocument(std::nullopt, text, {0.6f, 0.8f}));
  const std::vector<std::string> queries = {"apple",      "bread", "cherry tart",
                                            "words text", "creme", "apple pit"};
  // Each case gets its own temporary folder, so no cache carries over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder root;
    const Store store{root / "store", documents};
    // The documents are written first; then a separate provider and engine build the index,
    // counting all six because there is no cache yet.
    FileStorageProvider(store.folder, false).saveDocuments(documents);
    {
      FileStorageProvider storage(store.folder);
      BM25SearchEngine first(1.2f, 0.75f);
      first.search(SearchQuery::text("apple"), storage, SearchOptions(10));
      // The cache is written here; the assertion makes sure there is a regular file before the
      // case changes or damages it.
      first.flushKeywordCache();
      ASSERT_TRUE(fs::is_regular_file(store.cache()));
      EXPECT_EQ(first.lastBuildStatistics().counted, 6u);
    }

    c.change(store);
    LogCapture log;
    FileStorageProvider storage(store.folder);
    BM25SearchEngine engine(1.2f, 0.75f);
    // The index counted from the snapshot after the change is the reference for every query.
    const BM25Index fresh(*storage.loadDocumentSnapshot(), 1.2f, 0.75f);
    for (const std::string& query : queries) {
      SCOPED_TRACE(query);
      EXPECT_EQ(scored(engine.search(SearchQuery::text(query), storage, SearchOptions(10))),
                scored(fresh.search(query, 10)));
    }
    // Read after the searches, because the first search is what builds the index.
    EXPECT_EQ(engine.lastBuildStatistics().fromCache, c.fromCache);
    EXPECT_EQ(engine.lastBuildStatistics().counted, c.counted);
    // Only warnings from the engine's logger count; cases without a reason must log none, even
    // when there was no cache or a text changed.
    const auto warnings = log.messages("rev.arozazoravu/BM25SearchEngine", spdlog::level::warn);
    if (c.logged)
      EXPECT_THAT(warnings,
                  Contains("Rebuilding the keyword cache " + store.cache().string() + ": " + c.logged));
    else
      EXPECT_THAT(warnings, IsEmpty());
    // Writes a cache that matches the current documents, so the engine after the reopen takes all
    // of them from the cache and counts 0.
    engine.flushKeywordCache();

    // Whatever the next open finds is again the documents as they are, all from the cache.
    if (fs::is_directory(store.cache())) continue;
    FileStorageProvider reopened(store.folder);
    BM25SearchEngine again(1.2f, 0.75f);
    for (const std::string& query : queries)
      EXPECT_EQ(scored(again.search(SearchQuery::text(query), reopened, SearchOptions(10))),
                scored(fresh.search(query, 10)));
    EXPECT_EQ(again.lastBuildStatistics().counted, 0u);
  }
}

// A cache taken in part: its postings are filtered in place, in the block they were read into,
// and a store of many documents with long posting lists moves most of them. The index must be
// the one counted from the texts, every term and every document in its place.
TEST(BM25SearchEngineTest, AKeywordCacheTakenInPartScoresAsAFreshIndex) {
  TemporaryFolder root;
  const fs::path folder = root / "store";
  std::mt19937 random(5);
  std::vector<std::string> words;
  // Every seventh word ends in a UTF-8 é, so accent folding also takes place on cached terms.
  for (int w = 0; w < 60; ++w) words.push_back("w" + std::to_string(w) + (w % 7 == 0 ? "\xC3\xA9" : ""));
  std::vector<SemblantDocument> documents;
  for (int i = 0; i < 400; ++i) {
    std::string text = "d" + std::to_string(i);
    // Each document gets random() % 40 + 1 words; every third draw comes from the first six words
    // only, which gives those words long posting lists.
    for (int w = static_cast<int>(random() % 40); w >= 0; --w)
      text += " " + words[random() % (w % 3 == 0 ? 6 : 60)];
    documents.push_back(SemblantDocument(std::nullopt, std::move(text), {1.0f}));
  }
  FileStorageProvider(folder, false).saveDocuments(documents);
  {
    FileStorageProvider storage(folder);
    BM25SearchEngine first(1.2f, 0.75f);
    // The first search counts all 400 documents, and flushKeywordCache then writes them to the
    // cache.
    first.search(SearchQuery::text("w1"), storage, SearchOptions(10));
    first.flushKeywordCache();
  }
  // The documents the cache holds first and last go, and every third one in between.
  FileStorageProvider writer(folder, false);
  std::size_t removed = 0;
  // This removes indices 0, 3, ..., 399, which is 134 documents; the last index, 399, is itself a
  // multiple of three, so the second condition adds nothing.
  for (std::size_t i = 0; i < documents.size(); ++i)
    if (i % 3 == 0 || i == documents.size() - 1) {
      writer.deleteDocumentFromStorage(documents[i].id);
      ++removed;
    }
  // Index 1 was not removed (1 % 3 is 1); it keeps its id but gets a new text, which makes it the
  // one document counted from its text.
  writer.saveDocumentToStorage(SemblantDocument(documents[1].id, "w1 w2 w3 rewritten", {1.0f}));

  FileStorageProvider storage(folder);
  BM25SearchEngine engine(1.2f, 0.75f);
  const BM25Index fresh(*storage.loadDocumentSnapshot(), 1.2f, 0.75f);
  std::vector<std::string> queries = words;
  queries.push_back("rewritten w0 w59");
  // Each of these tokens names one surviving document (2, 4 and 398 leave a remainder of 2 when
  // divided by 3).
  queries.push_back("d2 d4 d398");
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    EXPECT_EQ(scored(engine.search(SearchQuery::text(query), storage, SearchOptions(1000))),
              scored(fresh.search(query, 1000)));
  }
  // 400 documents, minus 134 removed, minus the one rewritten, gives 265 taken from the cache.
  EXPECT_EQ(engine.lastBuildStatistics().fromCache, documents.size() - removed - 1);
  EXPECT_EQ(engine.lastBuildStatistics().counted, 1u);
}

}  // namespace
}  // namespace semblant
