/*
 * Tests KnowledgeBaseManager, which keeps the list of knowledge bases in knowledge_bases.json
 * inside a data folder and names each one's graph database after its id. A fixture builds managers
 * over a temporary folder. Each gets an embedding dimension source with a fixed answer, a remover
 * that records which vector stores were removed, and a shared graph store cache; a second manager
 * over the same folder stands for a relaunch. An await helper spins the Qt event loop until a
 * future finishes. The tests cover creating and reloading, hand-written and unreadable lists,
 * deletions, deletions cut off at a save, and saves that fail.
 */
#include "model/KnowledgeBaseManager.h"

#include <gmock/gmock.h>
#include <sys/mount.h>

#include <QPromise>
#include <QSignalSpy>
#include <QTest>
#include <fstream>
#include <mutex>

#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/files/AtomicFile.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/PermissionChecks.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Only messages from this logger are compared, so other components' logging does not disturb the
// expectations.
constexpr const char* kLogger = "ziz.mindloom.storage/kb_manager";

// Answers every request with the value given at construction, as an already finished future;
// nullopt stands for no loaded model, and the first test then expects 768 to be recorded.
class FixedDimension : public EmbeddingDimensionSource {
 public:
  explicit FixedDimension(std::optional<std::int64_t> dimension) : m_dimension(dimension) {}
  QFuture<std::optional<std::int64_t>> currentEmbeddingDimension() override {
    return QtFuture::makeReadyFuture(m_dimension);
  }

 private:
  std::optional<std::int64_t> m_dimension;
};

// Records the id of each knowledge base whose vector storage is removed; a mutex guards the list
// so removeStorage and removed() may run on different threads, and removed() returns a copy.
class RecordingRemover : public VectorStorageRemover {
 public:
  void removeStorage(const KnowledgeBaseMetadata& knowledgeBase) override {
    std::lock_guard lock(m_mutex);
    m_removed.push_back(knowledgeBase.id);
  }
  std::vector<Uuid> removed() {
    std::lock_guard lock(m_mutex);
    return m_removed;
  }

 private:
  std::mutex m_mutex;
  std::vector<Uuid> m_removed;
};

// An import queue whose run ends when the test says so.
class HeldImports : public ImportRemover {
 public:
  // Starts the promise and returns its future, so the deletion waits until the test adds a result
  // and finishes the promise itself.
  QFuture<bool> removeImports(const Uuid& knowledgeBaseId) override {
    removed.push_back(knowledgeBaseId);
    runEnded.start();
    return runEnded.future();
  }
  std::vector<Uuid> removed;
  QPromise<bool> runEnded;
};

// An import queue that removes a knowledge base's tasks at once.
class RecordingImports : public ImportRemover {
 public:
  // Hands back a future already finished with true, so a deletion waiting on it goes on at once.
  QFuture<bool> removeImports(const Uuid& knowledgeBaseId) override {
    removed.push_back(knowledgeBaseId);
    return QtFuture::makeReadyFuture(true);
  }
  std::vector<Uuid> removed;
};

// What a process killed at a save leaves: the rename happens, or not, and nothing after it.
struct ProcessEnded {};

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string readAll(const std::filesystem::path& file) {
  std::ifstream stream(file);
  return {std::istreambuf_iterator<char>(stream), {}};
}

// Spins the event loop in 10 ms slices instead of blocking, so work the manager posts to this
// thread can run; result() rethrows an exception stored in the future.
template <typename T>
T await(QFuture<T> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return future.result();
}
// A separate overload for QFuture<void>, which has no result() to return.
void await(QFuture<void> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class KnowledgeBaseManagerTest : public ::testing::Test {
 protected:
  // Each manager made here shares the folder, the recording remover and the cache, so a second
  // call sees the first one's files as a relaunch would.
  std::unique_ptr<KnowledgeBaseManager> makeManager(std::optional<std::int64_t> dimension = std::nullopt) {
    return std::make_unique<KnowledgeBaseManager>(
        m_folder.path(),
        KnowledgeBaseManager::Services{std::make_shared<FixedDimension>(dimension), m_remover, &m_cache});
  }
  std::filesystem::path registryFile() const { return m_folder / "knowledge_bases.json"; }

  testing::TemporaryFolder m_folder;
  testing::LogCapture m_log;
  KnowledgeGraphStoreCache m_cache;
  // Shared by every manager in a test; the cut-off test replaces it after each case, so each case
  // starts with no recorded removals.
  std::shared_ptr<RecordingRemover> m_remover = std::make_shared<RecordingRemover>();
};

TEST_F(KnowledgeBaseManagerTest, FirstLaunchIsEmptyAndSilentThenCreatesAndPersists) {
  auto manager = makeManager();
  EXPECT_THAT(manager->knowledgeBases(), IsEmpty());
  // With no list file at all, the first launch logs nothing.
  EXPECT_THAT(m_log.messages(kLogger), IsEmpty());

  QSignalSpy changed(manager.get(), &KnowledgeBaseManager::knowledgeBasesChanged);
  // The name is stored exactly as given, with its spaces; the changed signal fires once, and the
  // log line shows the untrimmed name.
  const auto created = await(manager->createKnowledgeBase("  Research  "));
  EXPECT_EQ(created.name, "  Research  ");
  EXPECT_EQ(created.embeddingDimension, 768);
  EXPECT_EQ(created.description, std::nullopt);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_THAT(m_log.messages(kLogger),
              ElementsAre("Created new knowledge base:   Research   (" + created.id.toString() + ")"));

  // The list is a JSON array, and a missing description is left out of the record, not written as
  // null.
  const Json file = Json::parse(readAll(registryFile()));
  ASSERT_TRUE(file.is_array());
  ASSERT_THAT(file, SizeIs(1));
  EXPECT_FALSE(file[0].contains("description"));
  EXPECT_EQ(file[0]["id"], created.id.toString());

  auto reloaded = makeManager();
  // A fresh manager over the same folder reads back a record equal to the created one.
  EXPECT_THAT(reloaded->knowledgeBases(), ElementsAre(created));
}

// Two knowledge bases may share a name: they get distinct ids and stay in creation order, and the
// loaded model's 384 is recorded instead of the default.
TEST_F(KnowledgeBaseManagerTest, RecordsTheLoadedModelsDimensionAndKeepsDuplicates) {
  auto manager = makeManager(384);
  const auto first = await(manager->createKnowledgeBase("Same", std::string("notes")));
  const auto second = await(manager->createKnowledgeBase("Same"));
  EXPECT_EQ(first.embeddingDimension, 384);
  EXPECT_EQ(first.description, "notes");
  EXPECT_NE(first.id, second.id);
  EXPECT_THAT(manager->knowledgeBases(), ElementsAre(first, second));
}

TEST_F(KnowledgeBaseManagerTest, DatabaseFileIsNamedAfterTheUpperCaseId) {
  auto manager = makeManager();
  const auto id = *Uuid::fromString("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  // A lower-case id still gives an upper-case file name, "kb_" plus the id plus ".sqlite", inside
  // the data folder.
  EXPECT_EQ(manager->databaseURL(id), m_folder / "kb_3F2504E0-4F89-11D3-9A0C-0305E82C3301.sqlite");
}

TEST_F(KnowledgeBaseManagerTest, LoadsRecordsWrittenByHand) {
  // The records a hand-written list may hold: a lower-case id, a null description, an unknown key
  // and a whole-number createdAt are all accepted.
  platform::files::writeFileAtomically(registryFile(), R"([
    {"id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","name":"A","createdAt":100.5,"embeddingDimension":256,
     "description":null,"extra":true},
    {"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3302","name":"B","createdAt":0,"embeddingDimension":768,
     "description":"d"}])");
  auto manager = makeManager();
  ASSERT_THAT(manager->knowledgeBases(), SizeIs(2));
  EXPECT_EQ(manager->knowledgeBases()[0].description, std::nullopt);
  EXPECT_EQ(manager->knowledgeBases()[0].createdAt, platform::timestampFromReferenceSeconds(100.5));
  EXPECT_EQ(manager->knowledgeBases()[1].description, "d");
  // The first message ends with a space after the path; the count follows in its own message.
  EXPECT_THAT(m_log.messages(kLogger),
              ElementsAre("Loaded metadataURL " + registryFile().string() + " ", "Loaded 2 knowledge bases"));
  // A list read without trouble leaves no notice for the user.
  EXPECT_EQ(manager->loadNotice(), std::nullopt);
}

// One bad registry file plus one create used to replace every knowledge base with the new one.
TEST_F(KnowledgeBaseManagerTest, AnUnreadableRegistryIsMovedAsideBeforeAnySave) {
  // Three kinds of unreadable content: text cut off mid-JSON, valid JSON of the wrong shape, and
  // an array whose first record is never closed.
  const struct {
    const char* name;
    const char* contents;
  } cases[] = {
      {"not JSON", "[{\"id\":"},
      {"an object, not an array", "{}"},
      {"a list cut off by the end of a write", R"([{"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","name":"A")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so files set aside by an earlier case are not counted.
    testing::TemporaryFolder folder;
    const auto file = folder / "knowledge_bases.json";
    platform::files::writeFileAtomically(file, c.contents);
    // Cleared before each manager is built, so errors[0] is this case's load failure.
    m_log.clear();
    KnowledgeBaseManager manager(folder.path(),
                                 {std::make_shared<FixedDimension>(std::nullopt), m_remover, &m_cache});
    EXPECT_THAT(manager.knowledgeBases(), IsEmpty());
    const auto errors = m_log.messages(kLogger, spdlog::level::err);
    ASSERT_FALSE(errors.empty());
    EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to load metadata: "));

    // The first save after a failed load must keep the unreadable file under a new name before
    // writing the new list.
    await(manager.createKnowledgeBase("new"));
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      if (entry.path().filename().string().starts_with("knowledge_bases.json.unreadable-"))
        aside.push_back(entry);
    // Exactly one file set aside, holding the unreadable bytes unchanged, while the new list holds
    // only the created knowledge base.
    ASSERT_THAT(aside, SizeIs(1));
    EXPECT_EQ(readAll(aside[0]), c.contents);
    EXPECT_THAT(Json::parse(readAll(file)), SizeIs(1));
    // The user is told what was set aside and where it is.
    EXPECT_EQ(manager.loadNotice(), "The list of knowledge bases could not be read and was set aside in " +
                                        aside[0].string() + ".");
  }
}

TEST_F(KnowledgeBaseManagerTest, DeleteClosesTheGraphStoreAndRemovesAllItsFiles) {
  auto manager = makeManager();
  const auto keep = await(manager->createKnowledgeBase("keep"));
  const auto doomed = await(manager->createKnowledgeBase("doomed"));
  const auto databaseFile = manager->databaseURL(doomed.id);
  // Asking the cache opens and keeps the store, so the deletion has an open store to close.
  const auto store = m_cache.store(databaseFile);
  store->addNode({Uuid::random(), "doc", NodeType::Document, {}, {}});
  // The side files a SQLite database may have; each one must go with the database file.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    platform::files::writeFileAtomically(databaseFile.string() + suffix, "side");

  KnowledgeBaseMetadata renamed = doomed;
  renamed.name = "renamed elsewhere";  // deletion matches by id alone
  m_log.clear();
  await(manager->deleteKnowledgeBase(renamed));

  EXPECT_THAT(manager->knowledgeBases(), ElementsAre(keep));
  EXPECT_THAT(Json::parse(readAll(registryFile())), SizeIs(1));
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(databaseFile.string() + suffix)) << suffix;
  // The message uses the name passed to the delete call, not the stored name.
  EXPECT_THAT(m_log.messages(kLogger), ElementsAre("Deleted database file for: renamed elsewhere"));
  EXPECT_THAT(m_remover->removed(), ElementsAre(doomed.id));
  // The old store no longer writes, and a new request starts from an empty file.
  store->addNode({Uuid::random(), "late", NodeType::Document, {}, {}});
  EXPECT_FALSE(std::filesystem::exists(databaseFile));
  // After removal the cache makes a new store for the same path instead of the closed one.
  EXPECT_NE(m_cache.store(databaseFile), store);
}

TEST_F(KnowledgeBaseManagerTest, DeletingAKnowledgeBaseWithoutDatabaseLogsNoFileMessage) {
  auto manager = makeManager();
  const auto kb = await(manager->createKnowledgeBase("empty"));
  m_log.clear();
  // No database file was ever made for this knowledge base, so the "Deleted database file" message
  // is not logged, though the vector storage is still removed.
  await(manager->deleteKnowledgeBase(kb));
  EXPECT_THAT(manager->knowledgeBases(), IsEmpty());
  EXPECT_THAT(m_log.messages(kLogger), IsEmpty());
  EXPECT_THAT(m_remover->removed(), ElementsAre(kb.id));
  // Deleting the last knowledge base writes an empty array, not an empty file.
  EXPECT_EQ(readAll(registryFile()), "[]");
}

// The application wires the registry before the import pipeline exists: without an embedding
// service the default width is recorded, and without a vector store nothing more is removed.
TEST_F(KnowledgeBaseManagerTest, WorksWithoutItsOptionalServices) {
  // Default-constructed services: no dimension source, no vector storage remover and no cache.
  KnowledgeBaseManager manager(m_folder.path(), KnowledgeBaseManager::Services{});
  const auto kb = await(manager.createKnowledgeBase("plain"));
  EXPECT_EQ(kb.embeddingDimension, KnowledgeBaseManager::kDefaultEmbeddingDimension);
  const auto databaseFile = manager.databaseURL(kb.id);
  platform::files::writeFileAtomically(databaseFile, "db");
  await(manager.deleteKnowledgeBase(kb));
  EXPECT_THAT(manager.knowledgeBases(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(databaseFile));
}

TEST_F(KnowledgeBaseManagerTest, DeleteRemovesTheImportsAndRemovesTheStoresOnlyOnceTheirRunHasEnded) {
  auto manager = makeManager();
  HeldImports imports;
  // The manager holds a plain pointer to the import remover; it is cleared at the end because
  // imports, declared after manager, is destroyed first.
  manager->setImportRemover(&imports);
  const auto kb = await(manager->createKnowledgeBase("doomed"));
  const auto databaseFile = manager->databaseURL(kb.id);
  const auto store = m_cache.store(databaseFile);

  // Started but not awaited, so the state while the import run is still going can be checked.
  QFuture<void> deletion = manager->deleteKnowledgeBase(kb);
  // Removing the imports is asked for, and the knowledge base leaves the list, before the import
  // run ends.
  EXPECT_THAT(imports.removed, ElementsAre(kb.id));
  EXPECT_THAT(manager->knowledgeBases(), IsEmpty());
  // The run's last file still lands in the open store.
  const GraphNode last{Uuid::random(), "last.txt", NodeType::Document, {}, {}};
  store->addNode(last);
  EXPECT_EQ(store->fetchNode(last.id), last);
  // The deletion stays pending, with no vector storage removed, until the import run's future
  // finishes.
  EXPECT_FALSE(deletion.isFinished());
  EXPECT_THAT(m_remover->removed(), IsEmpty());

  // Finishing the promise ends the run, and the deletion goes on to remove the files and the
  // vector storage.
  imports.runEnded.addResult(true);
  imports.runEnded.finish();
  await(deletion);
  EXPECT_FALSE(std::filesystem::exists(databaseFile));
  EXPECT_THAT(m_remover->removed(), ElementsAre(kb.id));
  manager->setImportRemover(nullptr);
}

// A process ended at a deletion's save kept the knowledge base's graph database and vector
// store on disk for ever once the list without it was on disk: nothing named them any more.
// The next launch now finishes that deletion, removing only the knowledge base's own files
// (links themselves, never what they point to); a deletion ended before the list was saved
// leaves the knowledge base whole.
TEST_F(KnowledgeBaseManagerTest, ADeletionCutOffAtItsSaveIsFinishedAtTheNextLaunch) {
  const struct {
    const char* name;
    // The rename hook matches a save by the start of its target file name, so "kb_" matches any
    // save whose file name starts that way.
    const char* savedFile;  // the file whose save the process ends at
    bool renamed;           // whether that save's rename happened before the end
    bool deleted;
  } cases[] = {
      {"before the deletion is recorded", "kb_", false, false},
      {"before the list without it replaces the old one", KnowledgeBaseManager::kMetadataFileName, false,
       false},
      {"right after the list without it is saved", KnowledgeBaseManager::kMetadataFileName, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder folder;
    testing::TemporaryFolder outside;
    const std::filesystem::path documents = folder / "Documents";
    // Each launch works in a Documents subfolder, so files beside it and the outside folder can be
    // checked for being left alone.
    const auto launch = [&] {
      return std::make_unique<KnowledgeBaseManager>(
          documents, KnowledgeBaseManager::Services{std::make_shared<FixedDimension>(std::nullopt), m_remover,
                                                    &m_cache});
    };
    auto manager = launch();
    const auto kept = await(manager->createKnowledgeBase("Kept"));
    const auto doomed = await(manager->createKnowledgeBase("Private files"));
    const auto databaseFile = manager->databaseURL(doomed.id);
    m_cache.store(databaseFile)->addNode({Uuid::random(), "doc", NodeType::Document, {}, {}});
    // Removing the store from the cache closes it, so the database file and its node are on disk
    // before the cut-off.
    m_cache.removeStore(databaseFile);
    platform::files::writeFileAtomically(databaseFile.string() + "-wal", "side");
    // A side file that is a link out of the data folder: the link goes, what it points to stays.
    platform::files::writeFileAtomically(outside / "elsewhere.txt", "not the application's");
    // The -shm side file is a symbolic link to a file outside the data folder.
    std::filesystem::create_symlink(outside / "elsewhere.txt", databaseFile.string() + "-shm");
    const auto keptFile = manager->databaseURL(kept.id);
    platform::files::writeFileAtomically(keptFile, "kept");
    platform::files::writeFileAtomically(documents / "notes.txt", "the user's");

    // Renames to other files go through; a rename to the chosen file happens only if the case says
    // so, and then a ProcessEnded exception stands in for the process dying.
    platform::files::setRenameFunctionForTesting([&](const char* from, const char* to) {
      if (!std::filesystem::path(to).filename().string().starts_with(c.savedFile))
        return std::rename(from, to);
      if (c.renamed) std::rename(from, to);
      throw ProcessEnded{};
    });
    // The exception comes out of the deletion call itself, before any future is returned.
    EXPECT_THROW(manager->deleteKnowledgeBase(doomed), ProcessEnded);
    platform::files::setRenameFunctionForTesting({});
    // No file was removed, because the cut-off came at a save.
    EXPECT_TRUE(std::filesystem::exists(databaseFile));  // nothing after the save happened
    // Destroying the manager ends this launch; the next one sees only what reached the disk.
    manager.reset();
    m_log.clear();

    auto next = launch();
    RecordingImports imports;
    next->setImportRemover(&imports);
    // The next launch finishes a deletion only when the list without the knowledge base was
    // already renamed into place.
    await(next->interruptedDeletions());
    if (c.deleted) {
      EXPECT_THAT(next->knowledgeBases(), ElementsAre(kept));
      for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(databaseFile.string() + suffix)))
            << suffix;
      EXPECT_THAT(imports.removed, ElementsAre(doomed.id));
      EXPECT_THAT(m_remover->removed(), ElementsAre(doomed.id));
      EXPECT_THAT(m_log.messages(kLogger),
                  ::testing::Contains("Finishing the deletion of knowledge base: Private files (" +
                                      doomed.id.toString() + ")"));
    } else {
      EXPECT_THAT(next->knowledgeBases(), ElementsAre(kept, doomed));
      EXPECT_TRUE(std::filesystem::exists(databaseFile));
      EXPECT_THAT(imports.removed, IsEmpty());
      EXPECT_THAT(m_remover->removed(), IsEmpty());
    }
    // Whatever the case, the link's target, the kept knowledge base's file and the user's own file
    // keep their contents.
    EXPECT_EQ(readAll(outside / "elsewhere.txt"), "not the application's");
    EXPECT_EQ(readAll(keptFile), "kept");
    EXPECT_EQ(readAll(documents / "notes.txt"), "the user's");
    // Finished once: the launch after it has nothing left to do.
    next->setImportRemover(nullptr);
    next.reset();
    // A third launch must find nothing to finish: no imports are asked to be removed.
    auto third = launch();
    RecordingImports later;
    third->setImportRemover(&later);
    await(third->interruptedDeletions());
    EXPECT_THAT(later.removed, IsEmpty());
    third->setImportRemover(nullptr);
    // Clears the cache entry and the recorded removals, so the next case starts clean.
    m_cache.removeStore(databaseFile);
    m_remover = std::make_shared<RecordingRemover>();
  }
}

// A create or a delete that could not be saved was logged and shown all the same: on a full disk
// or a read-only data folder a new knowledge base took imports and was gone at the next launch,
// and a deleted one came back, empty, after its files were removed. Neither now shows before the
// list is on disk, the caller gets the error, and a delete removes no file it could not unlist.
TEST_F(KnowledgeBaseManagerTest, ACreateOrDeleteThatCannotBeSavedChangesNothingAndSaysWhy) {
  enum class Failure { FullDisk, FullFileSystem, ReadOnlyFolder };
  const struct {
    const char* name;
    Failure failure;
    const char* reason;
  } cases[] = {
      {"a write the full disk refuses", Failure::FullDisk, "No space left on device"},
      {"a full file system", Failure::FullFileSystem, "No space left on device"},
      {"a read-only data folder", Failure::ReadOnlyFolder, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder root;
    std::filesystem::path folder = root / "Documents";
    std::filesystem::create_directories(folder);
    // Detaches the mount when the case's scope ends, even if an assertion returns early; it does
    // nothing if no mount was made.
    struct Unmount {
      std::filesystem::path path;
      ~Unmount() {
        if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
      }
    } unmount;
    if (c.failure == Failure::FullFileSystem) {
      // A 1 MiB tmpfs stands for a full file system; mounting needs privileges, so without them
      // the case is skipped.
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
        std::cout << "skipped: no file system can be mounted here\n";
        continue;
      }
      unmount.path = folder;
    }
    testing::ScopedPermissionChecks permissionChecks;  // file modes hold for root too
    const auto make = [&] {
      return std::make_unique<KnowledgeBaseManager>(
          folder, KnowledgeBaseManager::Services{std::make_shared<FixedDimension>(std::nullopt), m_remover,
                                                 &m_cache});
    };
    auto manager = make();
    const auto kept = await(manager->createKnowledgeBase("Kept"));
    const auto databaseFile = manager->databaseURL(kept.id);
    // Writes a node and then closes the store, so the kept knowledge base has a real database file
    // whose survival can be checked.
    m_cache.store(databaseFile)->addNode({Uuid::random(), "doc", NodeType::Document, {}, {}});
    m_cache.removeStore(databaseFile);

    switch (c.failure) {
      case Failure::FullDisk:
        // Every rename of a save fails with ENOSPC, as a write refused by a full disk would.
        platform::files::setRenameFunctionForTesting([](const char*, const char*) {
          errno = ENOSPC;
          return -1;
        });
        break;
      case Failure::FullFileSystem: {
        // Writes 4096-byte blocks until the stream fails, leaving the small file system with no
        // free space.
        std::ofstream filler(folder / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
        break;
      }
      case Failure::ReadOnlyFolder:
        // Owner read and execute only: files can be read but no new file can be made or renamed in
        // the folder.
        std::filesystem::permissions(folder,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        break;
    }
    QSignalSpy changed(manager.get(), &KnowledgeBaseManager::knowledgeBasesChanged);
    m_log.clear();

    QFuture<KnowledgeBaseMetadata> created = manager->createKnowledgeBase("Lost");
    while (!created.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    try {
      // waitForFinished rethrows the create's exception, so reaching the next line means the
      // create succeeded without a save.
      created.waitForFinished();
      ADD_FAILURE() << "created without saving";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.reason));
    }
    try {
      // The delete fails at once with the save's error, before returning a future.
      manager->deleteKnowledgeBase(kept);
      ADD_FAILURE() << "deleted without saving";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.reason));
    }
    // Neither failed call changed the list, fired the signal, removed the database file or removed
    // any vector storage.
    EXPECT_THAT(manager->knowledgeBases(), ElementsAre(kept));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(std::filesystem::exists(databaseFile));
    EXPECT_THAT(m_remover->removed(), IsEmpty());
    const auto failures = m_log.messages(kLogger, spdlog::level::err);
    // Two errors, one for each failed save.
    ASSERT_THAT(failures, SizeIs(2));
    EXPECT_THAT(failures[0], ::testing::StartsWith("Failed to save metadata: "));

    // Undoes the failure so the next launch can read the folder and the next case starts over.
    platform::files::setRenameFunctionForTesting({});
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::filesystem::remove(folder / "filler");
    EXPECT_THAT(make()->knowledgeBases(), ElementsAre(kept));  // the next launch finds what was shown
  }
}

}  // namespace
}  // namespace mindloom
