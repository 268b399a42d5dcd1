/*
 * Drives SemblantKit, which embeds texts, normalises the vectors, saves documents through a
 * storage provider and indexes them in a search engine. Most tests use the fixture's fakes so that
 * each storage and engine call can be seen or made to fail. Others use file storage and the
 * default hybrid engine. The tests cover input checks made before anything is stored, stops that
 * leave no document, roll-back of a batch whose save or indexing fails, search defaults, updates,
 * deletes, and the permissions of the default folder. They also check that embedding and model
 * preparation run outside the store's lock, so searches and deletes go on in the meantime.
 */
#include "vectorstore/SemblantKit.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>

#include "platform/files/AppPaths.h"
#include "platform/files/AtomicFile.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/vectorstore/Fakes.h"
#include "vectorstore/FileStorageProvider.h"
#include "vectorstore/HybridSearchEngine.h"
#include "vectorstore/SemblantError.h"

namespace semblant {
namespace {

namespace fs = std::filesystem;
using mindloom::testing::LogCapture;
using mindloom::testing::TemporaryAppFolders;
using mindloom::testing::TemporaryFolder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeEmbedder;
using testing::GatedEmbedder;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MemoryStorage;
using testing::RecordingEngine;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;

// Name of the logger whose messages the roll-back tests read back through LogCapture.
constexpr const char* kLogger = "rev.arozazoravu/SemblantKit";

// Texts of any records that have a text field, in their order, so that stored documents or search
// hits can be matched against plain strings.
template <typename Record>
std::vector<std::string> texts(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.text);
  return out;
}

// Permission bits of a path with the file-type bits masked off, ready to compare with 0700 or
// 0755. A failed stat leaves info zeroed, so the result is 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A store over a MemoryStorage and a RecordingEngine, so every step can be seen and failed.
class SemblantKitTest : public ::testing::Test {
 protected:
  // The fixture's kit takes its width of 3 from this embedder, because its config fixes no
  // dimension.
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>(3);
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  SemblantKit kit{SemblantConfig("kb"), embedder, storage, engine};
};

TEST_F(SemblantKitTest, TakesTheEmbeddersWidthUnlessConfigured) {
  EXPECT_EQ(kit.dimension(), 3);
  // The kit asked the embedder once and remembers the answer.
  EXPECT_EQ(embedder->dimensionCalls.load(), 1);
  SemblantKit fixed(SemblantConfig("kb", std::nullopt, 5), embedder, storage, engine);
  EXPECT_EQ(fixed.dimension(), 5);
  // A configured width of 5 is taken without asking the embedder, so the count stays at 1.
  EXPECT_EQ(embedder->dimensionCalls.load(), 1);
  // The configured 5 is enforced against the embedder's 3-wide vectors, so every add fails the
  // dimension check.
  EXPECT_THAT([&] { fixed.addDocument("text"); },
              ThrowsMessage<SemblantError>("Vector dimension mismatch. Expected 5 but got 3."));
}

TEST_F(SemblantKitTest, RejectsBadBatchesBeforeStoringAnything) {
  // Each case breaks one rule, and the messages show the order of the checks. Emptiness comes
  // before the id count, because the first case has one id and no text. Blank texts are checked
  // before the id count too, because the second case has 0 ids for 4 texts yet reports index 2,
  // the first blank, not the later "". The id count comes next, and the embedder's output count
  // last.
  const struct {
    std::vector<std::string> texts;
    std::optional<std::vector<Uuid>> ids;
    bool dropLastVector;
    const char* message;
  } cases[] = {
      {{}, std::vector<Uuid>{Uuid::random()}, false, "Invalid input: Cannot add empty array of documents"},
      {{"a", "b", " \n\t", ""},
       std::vector<Uuid>{},
       false,
       "Invalid input: Document at index 2 cannot be empty or whitespace-only"},
      {{"a", "b", "c"},
       std::vector<Uuid>{Uuid::random(), Uuid::random()},
       false,
       "Invalid input: Number of IDs must match number of texts"},
      {{"a", "b", "c"}, std::nullopt, true, "Invalid input: Embedder returned 2 embedding(s) for 3 text(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // dropLast makes the fake return one vector fewer than it was asked for, which gives the last
    // case's 2 for 3.
    embedder->dropLast = c.dropLastVector;
    EXPECT_THAT([&] { kit.addDocuments(c.texts, c.ids); }, ThrowsMessage<SemblantError>(c.message));
  }
  embedder->dropLast = false;
  // A zero vector cannot be normalised. As the second text it fails after "fine" was embedded, yet
  // "fine" must not be stored either.
  embedder->vectors["zero"] = {0.0f, 0.0f, 0.0f};
  EXPECT_THAT(
      [&] {
        kit.addDocuments({"fine", "zero"});
      },
      ThrowsMessage<SemblantError>("Invalid input: Cannot normalize zero-norm embedding vector"));
  // No rejected batch reached storage or the engine.
  EXPECT_THAT(storage->documents(), IsEmpty());
  EXPECT_THAT(engine->calls, IsEmpty());
}

TEST_F(SemblantKitTest, StoresNormalisedDocumentsAndIndexesThemInOrder) {
  // The vector (3, 0, 4) has norm 5, so the stored embedding is (0.6, 0, 0.8).
  embedder->vectors["apple"] = {3.0f, 0.0f, 4.0f};
  const Uuid chosen = Uuid::random();
  // A given identifier is kept as given; without one, the kit makes a fresh one.
  EXPECT_EQ(kit.addDocument("apple", chosen), chosen);
  const Uuid fresh = kit.addDocument("banana");
  EXPECT_NE(fresh, chosen);
  const auto stored = storage->documents();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_THAT(stored[0].embedding, ElementsAre(0.6f, 0.0f, 0.8f));
  // Documents are indexed in the order they were added.
  EXPECT_THAT(engine->calls, ElementsAre("index apple", "index banana"));
  EXPECT_EQ(kit.documentCount(), 2);
}

TEST_F(SemblantKitTest, AStopBeforeOrDuringTheEmbeddingStoresNothing) {
  // Asks for the stop while it embeds, as a caller's Pause would while a long text is embedded.
  struct StoppingEmbedder : FakeEmbedder {
    StoppingEmbedder() : FakeEmbedder(3) {}
    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
      if (stopWhileEmbedding) stopWhileEmbedding->request_stop();
      return FakeEmbedder::embed(texts);
    }
    using FakeEmbedder::embed;
    std::stop_source* stopWhileEmbedding = nullptr;
  };
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "during the embedding" : "before the embedding");
    auto stopping = std::make_shared<StoppingEmbedder>();
    auto store = std::make_shared<MemoryStorage>();
    auto index = std::make_shared<RecordingEngine>();
    SemblantKit stopped(SemblantConfig("kb"), stopping, store, index);
    std::stop_source stop;
    if (during)
      stopping->stopWhileEmbedding = &stop;
    else
      stop.request_stop();
    EXPECT_THAT(
        [&] {
          stopped.addDocuments({"one", "two"}, std::nullopt, stop.get_token());
        },
        ThrowsMessage<SemblantError>("Stopped before the end"));
    // Either way the batch ends with the stopped error, and nothing is stored or indexed.
    EXPECT_THAT(store->documents(), IsEmpty());
    EXPECT_THAT(index->calls, IsEmpty());
  }
}

// A stop while the batch's files are written, as a Pause while a large text is saved: the
// large file is abandoned, a file of the batch written before the stop is taken back, and
// nothing is indexed.
TEST(SemblantKitSavingTest, AStopWhileTheBatchIsSavedLeavesNoDocument) {
  TemporaryFolder root;
  auto storage = std::make_shared<FileStorageProvider>(root / "store");
  auto engine = std::make_shared<RecordingEngine>();
  SemblantKit kit(SemblantConfig("kb"), std::make_shared<FakeEmbedder>(3), storage, engine);
  std::string large;
  while (large.size() < (5 << 20)) large += "a long text to be saved ";
  std::stop_source stop;
  // The hook requests the stop after the first piece written, whichever of the two files it
  // belongs to.
  mindloom::platform::files::setPieceWrittenFunctionForTesting([&stop]() {
    // The large document's first block, or the small one whole.
    stop.request_stop();
  });
  EXPECT_THAT(
      [&] {
        kit.addDocuments({"short", large}, std::nullopt, stop.get_token());
      },
      ThrowsMessage<SemblantError>("Stopped before the end"));
  // Clears the hook so that later writes are not stopped.
  mindloom::platform::files::setPieceWrittenFunctionForTesting({});
  EXPECT_EQ(kit.documentCount(), 0);
  EXPECT_THAT(engine->calls, IsEmpty());
  // No file of either document may remain in the folder, whether whole or partial.
  for (const auto& entry : fs::directory_iterator(root / "store"))
    ADD_FAILURE() << "left in the store's folder: " << entry.path().filename();
}

TEST_F(SemblantKitTest, RollsBackABatchWhoseIndexingFails) {
  const auto earlier = kit.addDocuments({"old two", "old four"});  // will be replaced
  engine->calls.clear();
  // The engine's calls were cleared above, so n1 and n2 are indexed and the index of n3 throws
  // "index full".
  engine->failIndexAt = 3;
  // ids[1] and ids[3] reuse the earlier identifiers, so n2 and n4 replace "old two" and "old
  // four"; the other three are new.
  const std::vector<Uuid> ids = {Uuid::random(), earlier[0], Uuid::random(), earlier[1], Uuid::random()};
  LogCapture log;
  EXPECT_THAT(
      [&] {
        kit.addDocuments({"n1", "n2", "n3", "n4", "n5"}, ids);
      },
      ThrowsMessage<std::runtime_error>("index full"));
  // The two indexed documents leave the index, new ones leave storage, replaced ones come back
  // and are indexed again; n3, whose indexing failed, is neither removed nor re-indexed.
  EXPECT_THAT(engine->calls, ElementsAre("index n1", "index n2", "index n3", "remove " + ids[0].toString(),
                                         "remove " + ids[1].toString(), "index old two"));
  // Storage is back to the two old texts: the new documents are deleted and the replaced ones are
  // restored.
  EXPECT_THAT(texts(storage->documents()), UnorderedElementsAre("old two", "old four"));
  EXPECT_THAT(log.messages(kLogger), ElementsAre("Indexing failed after saving documents: index full"));
}

// Regression: a batch whose save failed part-way was reported as a failure while the
// documents written before the failure stayed stored.
TEST_F(SemblantKitTest, RollsBackABatchWhoseSaveFails) {
  const Uuid kept = kit.addDocument("kept");
  const Uuid replaced = kit.addDocument("before");
  engine->calls.clear();
  const std::vector<Uuid> ids = {Uuid::random(), replaced, Uuid::random(), Uuid::random()};
  // The save of "c" throws "disk full" after "a" and "after" were written, and "after" had
  // replaced "before".
  storage->failSaveOf = ids[2];  // the default batch save stops here: two written
  EXPECT_THAT(
      [&] {
        kit.addDocuments({"a", "after", "c", "d"}, ids);
      },
      ThrowsMessage<std::runtime_error>("disk full"));
  // "a" is deleted and "before" restored, and the engine saw nothing because the failure came
  // before indexing.
  EXPECT_THAT(texts(storage->documents()), UnorderedElementsAre("kept", "before"));
  EXPECT_THAT(engine->calls, IsEmpty());
  EXPECT_NE(kept, replaced);
}

TEST_F(SemblantKitTest, ARollBackLogsEachFailingStepAndGoesOn) {
  const Uuid old = kit.addDocument("old");
  engine->calls.clear();
  // ids[0] replaces "old", so the roll-back must restore it as well as delete the two new
  // documents.
  const std::vector<Uuid> ids = {old, Uuid::random(), Uuid::random()};
  // Every roll-back step is made to fail here, so each failure must be logged and the next step
  // must still run.
  engine->failIndexAt = 3;
  engine->failRemove = true;
  storage->failUpdate = true;
  // Only the delete of y fails, so z is deleted while y stays.
  storage->failDeleteOf = ids[1];
  LogCapture log;
  EXPECT_THROW(kit.addDocuments({"x", "y", "z"}, ids), std::runtime_error);
  // The log order shows the roll-back order: removals from the index first, then restores of
  // replaced documents, then deletes of new ones.
  EXPECT_THAT(log.messages(kLogger),
              ElementsAre("Indexing failed after saving documents: index full",
                          "Failed to rollback search index for " + ids[0].toString() + ": remove refused",
                          "Failed to rollback search index for " + ids[1].toString() + ": remove refused",
                          "Failed to restore stored document " + ids[0].toString() + ": update refused",
                          "Failed to rollback stored document " + ids[1].toString() + ": delete refused"));
  EXPECT_THAT(texts(storage->documents()), UnorderedElementsAre("x", "y"));  // z deleted
  EXPECT_EQ(engine->calls.back(), "index old");                              // re-indexing still ran
}

TEST_F(SemblantKitTest, SearchFillsDefaultsAndChecksVectors) {
  // Defaults of 7 results and a 0.25 threshold fill in a search called without them; explicit
  // arguments override both.
  SemblantConfig::SearchOptions defaults(7, 0.25f);
  SemblantKit configured(SemblantConfig("kb", std::nullopt, std::nullopt, defaults), embedder, storage,
                         engine);
  configured.search("anything at all");
  EXPECT_EQ(engine->lastOptions->numResults, 7);
  EXPECT_EQ(engine->lastOptions->threshold, 0.25f);
  configured.search("x", 3, 0.75f);
  EXPECT_EQ(engine->lastOptions->numResults, 3);
  EXPECT_EQ(engine->lastOptions->threshold, 0.75f);
  // Cleared so the final check can show that the rejected searches never reached the engine.
  engine->lastOptions.reset();
  EXPECT_THAT(
      [&] {
        // This uses the fixture's 3-wide kit, so a query with two components fails the dimension
        // check.
        kit.search({1.0f, 0.0f});
      },
      ThrowsMessage<SemblantError>("Vector dimension mismatch. Expected 3 but got 2."));
  // A request for 0 results is refused before the engine is asked.
  EXPECT_THAT([&] { kit.search("x", 0); },
              ThrowsMessage<SemblantError>("Invalid input: numResults must be greater than 0, got 0"));
  EXPECT_FALSE(engine->lastOptions.has_value());
}

TEST_F(SemblantKitTest, UpdatesKeepIdentifierAndCreationTime) {
  const Uuid id = kit.addDocument("first text");
  const Timestamp created = storage->documents()[0].createdAt;
  engine->calls.clear();
  // An update removes the old index entry and then indexes the new text under the same identifier.
  kit.updateDocument(id, "second text");
  const auto stored = storage->documents();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "second text");
  EXPECT_EQ(stored[0].createdAt, created);
  EXPECT_THAT(engine->calls, ElementsAre("remove " + id.toString(), "index second text"));
  // The error message shows the identifier in the upper-case form that toString gives.
  const Uuid unknown = *Uuid::fromString("0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_THAT(
      [&] { kit.updateDocument(unknown, "x"); },
      ThrowsMessage<SemblantError>("Document with ID '0F8FAD5B-D9CB-469F-A165-70867728950E' not found."));
}

TEST_F(SemblantKitTest, DeletingStopsAtTheFirstFailure) {
  const auto ids = kit.addDocuments({"a", "b", "c"});
  storage->failDeleteOf = ids[1];
  // Deletion goes in order and throws at "b", so "a" is gone while "b" and "c" stay.
  EXPECT_THROW(kit.deleteDocuments(ids), std::runtime_error);
  EXPECT_THAT(texts(kit.getAllDocuments()), ElementsAre("b", "c"));
  storage->failDeleteOf.reset();
  // reset empties the store, and the second reset, on an empty store, must not throw.
  kit.reset();
  EXPECT_EQ(kit.documentCount(), 0);
  kit.reset();  // empty: nothing to do
}

// An import's batch can take minutes to embed; searches must go on meanwhile.
TEST(SemblantKitConcurrencyTest, SearchesWhileABatchIsBeingEmbedded) {
  // The batch's embedding is held until the test counts the gate down; arrived tells the test that
  // the batch has reached that point.
  auto embedder = std::make_shared<GatedEmbedder>(GatedEmbedder::Form::Batch, 2);
  embedder->vectors = {{"apple", {1.0f, 0.0f}}, {"banana", {0.0f, 1.0f}}};
  auto storage = std::make_shared<MemoryStorage>();
  // Saved straight into storage before the kit exists; the kit finds it there.
  storage->saveDocument(SemblantDocument(std::nullopt, "apple pie", {1.0f, 0.0f}));
  SemblantKit kit(SemblantConfig("kb"), embedder, storage);  // the default hybrid engine

  // "banana bread" is placed close to the "banana" query so the final search can single it out.
  embedder->vectors["banana bread"] = {0.1f, 1.0f};
  auto adding = std::async(std::launch::async, [&] { return kit.addDocuments({"banana bread", "cherry"}); });
  embedder->arrived.wait();
  EXPECT_THAT(texts(kit.search("apple", 5)), ElementsAre("apple pie"));
  // Still 1: the batch being embedded is not yet stored.
  EXPECT_EQ(kit.documentCount(), 1);
  embedder->gate.count_down();

  const std::vector<Uuid> ids = adding.get();
  const auto results = kit.search("banana", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, ids[0]);
  // Once the gate opens, both texts of the batch are stored beside "apple pie".
  EXPECT_EQ(kit.documentCount(), 3);
}

// The first text search on a store loads (or downloads) its model; other operations go on
// meanwhile rather than wait behind the store's lock.
TEST(SemblantKitConcurrencyTest, ASearchPreparesTheEmbedderOutsideTheLock) {
  auto embedder = std::make_shared<GatedEmbedder>(GatedEmbedder::Form::Prepare, 2);
  embedder->vectors = {{"apple", {1.0f, 0.0f}}};
  auto storage = std::make_shared<MemoryStorage>();
  storage->saveDocument(SemblantDocument(std::nullopt, "apple pie", {1.0f, 0.0f}));
  SemblantKit kit(SemblantConfig("kb"), embedder, storage);

  auto searching = std::async(std::launch::async, [&] { return texts(kit.search("apple", 5)); });
  // The text search is now held while the model is prepared. A count and a vector search need no
  // embedding and must still finish.
  embedder->arrived.wait();
  EXPECT_EQ(kit.documentCount(), 1);
  EXPECT_THAT(texts(kit.search(std::vector<float>{1.0f, 0.0f}, 5)), ElementsAre("apple pie"));
  embedder->gate.count_down();
  EXPECT_THAT(searching.get(), ElementsAre("apple pie"));
}

// A delete that lands while a write to the same document is embedding takes effect first: a
// failing batch's roll-back must not restore the deleted version, and an update must not
// bring the document back.
TEST(SemblantKitConcurrencyTest, ADeleteThatLandsWhileAWriteEmbedsStaysApplied) {
  using Form = GatedEmbedder::Form;
  // Each case starts a write to "first" and deletes "first" while the write's embedding is held,
  // then releases it. The stored texts and engine calls show that the delete stays applied.
  const struct {
    const char* name;
    Form gated;
    std::function<void(SemblantKit&, const Uuid&)> write;
    bool failIndexing;
    std::vector<std::string> storedAfter;
    std::vector<std::string> engineCallsAfterDelete;
    const char* error;  // none: the write succeeds
  } cases[] = {
      {"add under the same identifier",
       Form::Batch,
       [](SemblantKit& kit, const Uuid& id) { kit.addDocuments({"second"}, std::vector<Uuid>{id}); },
       false,
       {"second"},
       {"index second"},
       nullptr},
      {"add whose indexing fails",
       Form::Batch,
       [](SemblantKit& kit, const Uuid& id) { kit.addDocuments({"second"}, std::vector<Uuid>{id}); },
       true,
       {},
       {"index second"},
       "index full"},
      {"update",
       Form::Single,
       [](SemblantKit& kit, const Uuid& id) { kit.updateDocument(id, "second"); },
       false,
       {},
       {},
       "not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto embedder = std::make_shared<GatedEmbedder>(c.gated, 3);
    auto storage = std::make_shared<MemoryStorage>();
    auto engine = std::make_shared<RecordingEngine>();
    SemblantKit kit(SemblantConfig("kb"), embedder, storage, engine);
    const SemblantDocument first(std::nullopt, "first", {1.0f, 0.0f, 0.0f});
    storage->saveDocument(first);
    // The first index call fails, which is the index of "second"; "first" was saved directly and
    // never indexed.
    if (c.failIndexing) engine->failIndexAt = 1;

    auto writing = std::async(std::launch::async, [&] { c.write(kit, first.id); });
    embedder->arrived.wait();
    // Lands while the write is held at the gate, so the delete is applied before the write
    // finishes.
    kit.deleteDocuments({first.id});
    embedder->gate.count_down();
    std::string error;
    try {
      writing.get();
    } catch (const std::exception& thrown) {
      error = thrown.what();
    }
    if (c.error)
      EXPECT_THAT(error, HasSubstr(c.error));
    else
      EXPECT_EQ(error, "");
    EXPECT_THAT(texts(storage->documents()), ElementsAreArray(c.storedAfter));
    // The delete's own remove comes first in every case, followed by whatever the write did.
    std::vector<std::string> expectedCalls = {"remove " + first.id.toString()};
    expectedCalls.insert(expectedCalls.end(), c.engineCallsAfterDelete.begin(),
                         c.engineCallsAfterDelete.end());
    EXPECT_THAT(engine->calls, ElementsAreArray(expectedCalls));
  }
}

TEST(SemblantKitFolderTest, DefaultFolderIsPrivateAndUnderTheDocumentsFolder) {
  TemporaryAppFolders folders;
  auto embedder = std::make_shared<FakeEmbedder>(3);
  // With no folder given, the kit creates file storage at SemblantKit/kb_1 under the documents
  // folder.
  SemblantKit kit(SemblantConfig("kb_1"), embedder);
  const fs::path folder = mindloom::platform::files::AppPaths::documentsFolder() / "SemblantKit" / "kb_1";
  EXPECT_TRUE(fs::is_directory(folder));
  // Both the store's folder and its SemblantKit parent are created with owner-only permissions.
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
  auto* storage = dynamic_cast<FileStorageProvider*>(kit.storageProvider().get());
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->storageDirectory(), folder);

  TemporaryFolder parent;
  fs::create_directory(parent / "kb_2");
  fs::permissions(parent / "kb_2", fs::perms(0755));
  // A folder that already exists keeps its 0755.
  SemblantKit existing(SemblantConfig("kb_2", parent.path()), embedder);
  EXPECT_EQ(modeOf(parent / "kb_2"), 0755u);
}

// The whole store as the application uses it: file storage and the default hybrid engine.
TEST(SemblantKitEndToEndTest, AddsSearchesUpdatesAndDeletesThroughFiles) {
  TemporaryFolder parent;
  auto embedder = std::make_shared<FakeEmbedder>(2);
  embedder->vectors = {{"apple pie recipe", {1.0f, 0.1f}},
                       {"banana bread", {0.1f, 1.0f}},
                       {"cherry tart", {0.7f, 0.7f}},
                       {"notes", {0.2f, 0.9f}},
                       {"apple", {1.0f, 0.0f}},
                       {"fresh apple juice", {0.9f, 0.2f}}};
  // Given no engine, the kit uses file storage in parent/kb and the hybrid engine, which weighs
  // vectors at 0.5.
  SemblantKit kit(SemblantConfig("kb", parent.path()), embedder);
  const auto ids = kit.addDocuments({"apple pie recipe", "banana bread", "cherry tart", "notes"});
  auto* hybrid = dynamic_cast<HybridSearchEngine*>(kit.searchEngine().get());
  ASSERT_NE(hybrid, nullptr);
  EXPECT_EQ(hybrid->vectorWeight(), 0.5f);

  const auto results = kit.search("apple", 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, "apple pie recipe");
  EXPECT_GT(results[0].score, 0.5f);  // both engines found it

  kit.updateDocument(ids[2], "fresh apple juice");
  // A second kit over the same folder reads back what the first wrote, including the update.
  SemblantKit reopened(SemblantConfig("kb", parent.path()), embedder);
  EXPECT_THAT(texts(reopened.getAllDocuments()),
              UnorderedElementsAre("apple pie recipe", "banana bread", "fresh apple juice", "notes"));
  reopened.deleteDocuments({ids[0]});
  // With the recipe deleted, the updated "fresh apple juice" is the best hit for "apple".
  EXPECT_EQ(reopened.search("apple", 1)[0].text, "fresh apple juice");
  EXPECT_EQ(reopened.documentCount(), 3);
}

// A hit holds the stored document's own text, never a copy: a hit on a large document would
// otherwise hold its text twice for as long as the results live.
TEST(SemblantKitEndToEndTest, EveryHitSharesItsTextWithTheStoredDocument) {
  TemporaryFolder parent;
  auto embedder = std::make_shared<FakeEmbedder>(2);
  std::string large;
  while (large.size() < (2 << 20)) large += "orchard apple harvest notes ";
  embedder->vectors = {{large, {1.0f, 0.1f}},
                       {"apple", {1.0f, 0.0f}},
                       {"bread", {0.0f, 1.0f}},
                       {"harvest", {-1.0f, 0.0f}},
                       {"zucchini", {0.9f, 0.3f}}};
  std::vector<std::string> texts = {large};
  for (const char* name : {"banana bread", "cherry tart", "plum jam", "fig roll", "pear cake", "lime pie"}) {
    // Each small text lies near the (0, 1) direction, and its first component grows with its
    // position: 0.1 for banana bread, up to 0.6 for lime pie.
    embedder->vectors[name] = {0.1f * static_cast<float>(texts.size()), 1.0f};
    texts.push_back(name);
  }
  // Written by a temporary kit, so the kit below loads every document from the files as a reopened
  // store does.
  SemblantKit(SemblantConfig("kb", parent.path()), embedder).addDocuments(texts);

  SemblantKit kit(SemblantConfig("kb", parent.path()), embedder);
  // The loaded documents; each hit's text is compared with theirs.
  const auto stored = kit.storageProvider()->loadDocumentSnapshot();
  const struct {
    const char* name;
    SearchQuery query;
    std::int64_t numResults;
  } cases[] = {
      {"found by both engines", SearchQuery::text("apple"), 3},
      {"found by the keywords of a small document", SearchQuery::text("bread"), 3},
      {"found by the keywords alone", SearchQuery::text("harvest"), 3},
      {"found by the vectors alone", SearchQuery::text("zucchini"), 3},
      {"a vector query", SearchQuery::vector({1.0f, 0.0f}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Threshold 0, so weak hits from either engine are kept and checked as well.
    const auto results = kit.search(c.query, c.numResults, 0.0f);
    ASSERT_FALSE(results.empty());
    for (const SemblantSearchResult& result : results) {
      const auto document = std::find_if(stored->begin(), stored->end(),
                                         [&](const SharedDocument& d) { return d->id == result.id; });
      ASSERT_NE(document, stored->end());
      // sharesWith must find the stored document's own text behind the hit. On a failure, the
      // message prints the document's first 20 characters.
      EXPECT_TRUE(result.text.sharesWith(**document)) << (*document)->text.substr(0, 20);
    }
  }
}

}  // namespace
}  // namespace semblant
