#include "ingest/ImportTaskManager.h"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileBookmark.h"
#include "tests/fixtures/HeldLogLine.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/ingest/BlockingAnalysis.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr const char* kLogger = "ziz.mindloom.import/task_manager";

std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::stringstream buffer;
  buffer << stream.rdbuf();
  return buffer.str();
}

class NoDimension : public EmbeddingDimensionSource {
 public:
  QFuture<std::optional<std::int64_t>> currentEmbeddingDimension() override {
    return QtFuture::makeReadyFuture(std::optional<std::int64_t>());
  }
};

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

template <typename T>
T await(QFuture<T> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return future.result();
}
void await(QFuture<void> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class ImportTaskManagerTest : public ::testing::Test {
 protected:
  ImportTaskManagerTest() {
    fs::create_directories(documents());
    fs::create_directories(m_folder / "files");
    m_kb = await(m_registry.createKnowledgeBase("Research"));
  }
  ~ImportTaskManagerTest() override {
    m_analysis.release(1000);  // no run may stay held at the end of a test
    m_manager.reset();
  }

  fs::path documents() const { return m_folder / "Documents"; }
  fs::path tasksFile() const { return documents() / "import_tasks.json"; }
  std::vector<fs::path> makeFiles(int count, const std::string& prefix = "file") {
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
      files.push_back(m_folder / "files" / (prefix + std::to_string(i) + ".txt"));
      std::ofstream(files.back()) << "text " << i;
    }
    return files;
  }
  ImportTaskManager& manager() {
    if (!m_manager) m_manager = std::make_unique<ImportTaskManager>(documents(), m_registry, m_analysis);
    return *m_manager;
  }
  // The process ends: a run is cut off, and a new process loads the queue.
  ImportTaskManager& restart() {
    m_manager.reset();
    return manager();
  }
  const ImportTask& task(std::size_t index = 0) { return manager().tasks().at(index); }
  // Where the unreadable queue file was moved; empty when nothing was.
  fs::path asideFile() const {
    for (const auto& entry : fs::directory_iterator(documents()))
      if (entry.path().filename().string().starts_with("import_tasks.json.unreadable-")) return entry.path();
    return {};
  }
  Json storedTasks() {
    manager().waitForSaves();
    return Json::parse(readAll(tasksFile()));
  }

  // Runs the event loop until `done` holds; false after ten seconds.
  bool waitFor(const std::function<bool()>& done) {
    QEventLoop loop;
    QObject::connect(&manager(), &ImportTaskManager::tasksChanged, &loop, &QEventLoop::quit);
    QObject::connect(&manager(), &ImportTaskManager::runningTaskIdChanged, &loop, &QEventLoop::quit);
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      timedOut = true;
      loop.quit();
    });
    timer.start(10'000);
    while (!done() && !timedOut) loop.exec();
    return done();
  }
  bool waitForRunEnd() {
    return waitFor([&] { return !manager().runningTaskId(); });
  }

  testing::TemporaryFolder m_folder;
  testing::LogCapture m_log;
  KnowledgeGraphStoreCache m_graphStores;
  std::shared_ptr<RecordingRemover> m_remover = std::make_shared<RecordingRemover>();
  KnowledgeBaseManager m_registry{documents(), {std::make_shared<NoDimension>(), m_remover, &m_graphStores}};
  KnowledgeBaseMetadata m_kb;
  testing::BlockingAnalysis m_analysis;
  std::unique_ptr<ImportTaskManager> m_manager;
};

// ---- The queue file

std::string storedTask(const std::string& status, const std::string& extra = "") {
  return R"({"id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","kbId":"3F2504E0-4F89-11D3-9A0C-0305E82C3302",)"
         R"("status":")" +
         status +
         R"(","fileBookmarkDatas":["TUxCTQ=="],"currentIndex":0,"completedFileNames":["a\/b.txt"],)"
         R"("totalCount":1,"progress":0.5,"createdAt":787654321.123456,"updatedAt":787654322.5)" +
         extra + "}";
}

std::string withPlainSlashes(std::string text) {
  for (auto found = text.find("\\/"); found != std::string::npos; found = text.find("\\/", found))
    text.erase(found, 1);
  return text;
}

TEST_F(ImportTaskManagerTest, LoadsEachFormOfTheQueueFile) {
  const struct {
    const char* name;
    std::string content;
    std::vector<ImportTaskStatus> loaded;  // empty with `unreadable`: nothing loads
    bool unreadable;
    bool rewritten;
  } cases[] = {
      {"a running task comes back paused",
       "[" + storedTask("running") + "]",
       {ImportTaskStatus::Paused},
       false,
       true},
      {"a paused task is saved again",
       "[" + storedTask("paused") + "]",
       {ImportTaskStatus::Paused},
       false,
       true},
      {"slashes without the escaping backslash, as older files have them",
       "[" + withPlainSlashes(storedTask("paused")) + "]",
       {ImportTaskStatus::Paused},
       false,
       true},
      {"finished tasks load untouched",
       "[" + storedTask("completed") + "," +
           storedTask("failed", R"(,"errorMessage":"Import cancelled by user")") + "]",
       {ImportTaskStatus::Completed, ImportTaskStatus::Failed},
       false,
       false},
      {"null optionals and unknown keys",
       "[" + storedTask("completed", R"(,"errorMessage":null,"currentFileName":null,"future":1)") + "]",
       {ImportTaskStatus::Completed},
       false,
       false},
      {"an empty queue", "[]", {}, false, false},
      {"an object, not a list", "{\"tasks\":[" + storedTask("paused") + "]}", {}, true, false},
      {"a write cut off by the end of the process",
       "[" + storedTask("running").substr(0, 40),
       {},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_manager.reset();
    fs::remove_all(documents());
    fs::create_directories(documents());
    platform::files::writeFileAtomically(tasksFile(), c.content);
    m_log.clear();
    const Timestamp before = currentTimestamp();

    std::vector<ImportTaskStatus> statuses;
    for (const ImportTask& loaded : manager().tasks()) statuses.push_back(loaded.status);
    EXPECT_EQ(statuses, c.loaded);
    manager().waitForSaves();
    if (c.unreadable) {
      EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
                  Contains(StartsWith("Failed to load import tasks: ")));
      // Moved aside, so a later save cannot destroy what it holds.
      EXPECT_FALSE(fs::exists(tasksFile()));
      std::vector<std::string> aside;
      for (const auto& entry : fs::directory_iterator(documents()))
        if (entry.path().filename().string().starts_with("import_tasks.json.unreadable-"))
          aside.push_back(readAll(entry.path()));
      EXPECT_THAT(aside, ElementsAre(c.content));
      // The user is told what was set aside and where it is.
      EXPECT_EQ(manager().loadNotice(),
                "The import tasks could not be read and were set aside in " + asideFile().string() + ".");
      continue;
    }
    EXPECT_THAT(m_log.messages(kLogger),
                Contains("Loaded " + std::to_string(c.loaded.size()) + " import tasks"));
    EXPECT_EQ(manager().loadNotice(), std::nullopt);
    if (!c.rewritten) {
      EXPECT_EQ(readAll(tasksFile()), c.content);
      continue;
    }
    // The paused task was written back at once.
    const Json stored = Json::parse(readAll(tasksFile()));
    EXPECT_EQ(stored[0]["status"], "paused");
    // Updated now when it was running; a task the user paused keeps its time.
    if (c.content.find("\"running\"") != std::string::npos)
      EXPECT_GE(task().updatedAt, before);
    else
      EXPECT_EQ(stored[0]["updatedAt"], 787654322.5);
    EXPECT_EQ(stored[0]["id"], "3F2504E0-4F89-11D3-9A0C-0305E82C3301");  // upper case when written
    EXPECT_EQ(stored[0]["createdAt"], 787654321.123456);                 // the date read is the date written
    EXPECT_EQ(stored[0]["completedFileNames"], Json::array({"a/b.txt"}));
    // Written with every "/" escaped, whichever way the file read had it.
    EXPECT_THAT(readAll(tasksFile()), HasSubstr(R"("completedFileNames":["a\/b.txt"])"));
    EXPECT_EQ(readAll(tasksFile()).find("a/b"), std::string::npos);
    EXPECT_FALSE(stored[0].contains("errorMessage"));
    EXPECT_FALSE(stored[0].contains("currentFileName"));
  }
}

// One task that could not be read, a wrongly typed field say, set the whole queue file aside:
// every other task, a paused import among them, left the queue. Now only the tasks that cannot
// be read, or whose counts do not fit their files, are set aside (the file keeps their bytes);
// the others load, and a paused one goes on where it was.
TEST_F(ImportTaskManagerTest, ATaskThatCannotBeReadIsSetAsideAloneAndAPausedImportStillResumes) {
  const auto replaced = [](const std::string& from, const std::string& to) {
    std::string task = storedTask("completed");
    task.replace(task.find("3f2504e0-4f89-11d3-9a0c-0305e82c3301"), 36,
                 "00000000-0000-4000-8000-000000000001");
    if (!from.empty()) task.replace(task.find(from), from.size(), to);
    return task;
  };
  const struct {
    const char* name;
    std::vector<std::string> damaged;
    std::string reason;
  } cases[] = {
      {"a status that is a number", {replaced(R"("status":"completed")", R"("status":7)")}, R"("status")"},
      {"a status in the wrong case",
       {replaced(R"("status":"completed")", R"("status":"Running")")},
       R"("status")"},
      {"a current index as text",
       {replaced(R"("currentIndex":0)", R"("currentIndex":"2")")},
       R"("currentIndex" is not an integer)"},
      {"no total count", {replaced(R"("totalCount":1,)", "")}, R"(missing key "totalCount")"},
      {"no progress", {replaced(R"("progress":0.5,)", "")}, R"(missing key "progress")"},
      {"an id that is not a UUID",
       {replaced(R"("id":"00000000-0000-4000-8000-000000000001")", R"("id":"../x")")},
       R"("id" is not a UUID)"},
      {"a bookmark that is not Base64", {replaced(R"(["TUxCTQ=="])", R"(["not base64!"])")}, "not Base64"},
      {"an entry that is no object", {"7"}, R"(expected an object holding "id")"},
      {"a negative current index",
       {replaced(R"("currentIndex":0)", R"("currentIndex":-3)")},
       R"(task 00000000-0000-4000-8000-000000000001: "currentIndex" -3 does not fit its 1 files)"},
      {"a current index past the files",
       {replaced(R"("currentIndex":0)", R"("currentIndex":2)")},
       R"("currentIndex" 2 does not fit its 1 files)"},
      {"a total below the files",
       {replaced(R"("totalCount":1)", R"("totalCount":0)")},
       R"("totalCount" 0 is below its 1 files)"},
      {"more files finished than the total",
       {replaced(R"(["a\/b.txt"])", R"(["a","b"])")},
       R"(more files finished than its "totalCount" 1)"},
      {"a failed file outside the files",
       {replaced(
           R"("totalCount":1)",
           R"("totalCount":2,"failedFiles":[{"position":7,"fileName":"x.pdf","reason":"no text found"}])")},
       "a failed file's position 7 does not fit its 1 files"},
      {"two damaged tasks", {replaced(R"("status":"completed")", R"("status":7)"), "null"}, R"("status")"},
  };
  int caseNumber = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_manager.reset();
    fs::remove_all(documents());
    fs::create_directories(documents());
    // An import of two files paused after the first, beside the damaged tasks.
    ImportTask paused;
    paused.id = *Uuid::fromString("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    paused.kbId = m_kb.id;
    paused.status = ImportTaskStatus::Paused;
    const auto files = makeFiles(2, "case" + std::to_string(caseNumber++) + "-");
    for (const fs::path& file : files)
      paused.fileBookmarkDatas.push_back(platform::files::FileBookmark::create(file).encode());
    paused.currentIndex = 1;
    paused.completedFileNames = {files[0].filename().string()};
    paused.totalCount = 2;
    paused.progress = 0.5;
    std::string content = "[";
    for (const std::string& damaged : c.damaged) content += damaged + ",";
    content += Json(paused).dump() + "]";
    platform::files::writeFileAtomically(tasksFile(), content);
    m_log.clear();

    ASSERT_THAT(manager().tasks(), SizeIs(1));
    EXPECT_EQ(task().id, paused.id);
    EXPECT_EQ(task().status, ImportTaskStatus::Paused);
    EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
                Contains(::testing::AllOf(StartsWith("Failed to load import tasks: "), HasSubstr(c.reason))));
    // The whole file is kept aside; the queue file holds the task that loaded.
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(documents()))
      if (entry.path().filename().string().starts_with("import_tasks.json.unreadable-"))
        aside.push_back(readAll(entry.path()));
    EXPECT_THAT(aside, ElementsAre(content));
    EXPECT_EQ(manager().loadNotice(),
              c.damaged.size() == 1
                  ? "1 import task could not be read and was set aside in " + asideFile().string() + "."
                  : std::to_string(c.damaged.size()) +
                        " import tasks could not be read and were set aside in " + asideFile().string() +
                        ".");
    const Json stored = storedTasks();
    ASSERT_THAT(stored, SizeIs(1));
    EXPECT_EQ(stored[0]["id"], "3F2504E0-4F89-11D3-9A0C-0305E82C3301");

    ASSERT_TRUE(waitForRunEnd());  // settling the paused import
    manager().resumeTask(paused.id);
    ASSERT_TRUE(m_analysis.waitUntilHeldAt(1));
    m_analysis.release();
    ASSERT_TRUE(waitForRunEnd());
    EXPECT_EQ(task().status, ImportTaskStatus::Completed);
    EXPECT_EQ(task().completedFileNames,
              (std::vector<std::string>{files[0].filename().string(), files[1].filename().string()}));
  }
}

// A queue file with a task that could not be read, and that could not be moved aside, was saved
// over with the tasks that loaded: the damaged task's bytes were lost.
TEST_F(ImportTaskManagerTest, AQueueFileWithATaskThatCannotBeReadIsNotSavedOverWhileItCannotBeMovedAside) {
  const std::string content = "[7," + storedTask("running") + "]";
  platform::files::writeFileAtomically(tasksFile(), content);
  platform::files::setRenameFunctionForTesting([](const char* from, const char* to) {
    if (fs::path(to).filename().string().starts_with("import_tasks.json.unreadable-")) {
      errno = EBUSY;
      return -1;
    }
    return std::rename(from, to);
  });
  ASSERT_THAT(manager().tasks(), SizeIs(1));
  QSignalSpy saveErrorChanged(&manager(), &ImportTaskManager::saveErrorChanged);
  manager().waitForSaves();  // the task found running is saved paused at once
  platform::files::setRenameFunctionForTesting({});
  EXPECT_EQ(readAll(tasksFile()), content);
  EXPECT_EQ(manager().loadNotice(), std::nullopt);
  if (!manager().saveError()) ASSERT_TRUE(saveErrorChanged.wait(10'000));
  EXPECT_THAT(*manager().saveError(), StartsWith("The list of imports could not be saved: "));
}

// A knowledge-base list with one entry that could not be read was set aside whole, and the
// application showed no knowledge base at all; two entries with one id showed two knowledge
// bases over one set of stores, and deleting either removed both. Only the entry that cannot be
// read, or the later one with an id already listed, is set aside now; the others load, and the
// paused import of one goes on.
TEST_F(ImportTaskManagerTest,
       AKnowledgeBaseEntryThatCannotBeReadIsSetAsideAloneAndItsNeighboursImportResumes) {
  const std::string keptId = "3F2504E0-4F89-11D3-9A0C-0305E82C3302";
  const std::string kept =
      R"({"id":")" + keptId + R"(","name":"Kept","createdAt":1,"embeddingDimension":768})";
  const auto other = [](const std::string& fields) {
    return R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3303","name":"Other",)" + fields + "}";
  };
  const struct {
    const char* name;
    std::string entry;
    std::string reason;
  } cases[] = {
      {"a name that is a number",
       R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3303","name":5,"createdAt":1,)"
       R"("embeddingDimension":768})",
       R"("name" is not a string)"},
      {"an id that is a path", R"({"id":"../x","name":"Other","createdAt":1,"embeddingDimension":768})",
       R"("id" is not a UUID)"},
      {"an id already listed",
       R"({"id":")" + keptId + R"(","name":"Copy","createdAt":2,"embeddingDimension":768})",
       "is an earlier entry's"},
      {"no embedding dimension", other(R"("createdAt":1)"), R"(missing key "embeddingDimension")"},
      {"a dimension as text", other(R"("createdAt":1,"embeddingDimension":"768")"),
       R"("embeddingDimension" is not an integer)"},
      {"created after 2262", other(R"("createdAt":77000000456,"embeddingDimension":8)"), R"("createdAt")"},
      {"created at 1e300", other(R"("createdAt":1e300,"embeddingDimension":8)"), R"("createdAt")"},
      {"an entry that is no object", "[]", R"(expected an object holding "id")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder folder;
    const std::string list = "[" + kept + "," + c.entry + "]";
    platform::files::writeFileAtomically(folder / KnowledgeBaseManager::kMetadataFileName, list);
    ImportTask paused;
    paused.id = Uuid::random();
    paused.kbId = *Uuid::fromString(keptId);
    paused.status = ImportTaskStatus::Paused;
    const auto files = makeFiles(2, std::string("kb-case-") + c.name);
    for (const fs::path& file : files)
      paused.fileBookmarkDatas.push_back(platform::files::FileBookmark::create(file).encode());
    paused.totalCount = 2;
    platform::files::writeFileAtomically(folder / ImportTaskManager::kTasksFileName,
                                         Json::array({paused}).dump());
    m_log.clear();

    KnowledgeBaseManager registry(folder.path(),
                                  {std::make_shared<NoDimension>(), m_remover, &m_graphStores});
    ASSERT_THAT(registry.knowledgeBases(), SizeIs(1));
    EXPECT_EQ(registry.knowledgeBases()[0].name, "Kept");
    EXPECT_THAT(
        m_log.messages("ziz.mindloom.storage/kb_manager", spdlog::level::err),
        Contains(::testing::AllOf(StartsWith("Failed to load metadata: entry 1: "), HasSubstr(c.reason))));
    fs::path aside;
    for (const auto& entry : fs::directory_iterator(folder.path()))
      if (entry.path().filename().string().starts_with("knowledge_bases.json.unreadable-"))
        aside = entry.path();
    EXPECT_EQ(readAll(aside), list);
    EXPECT_EQ(registry.loadNotice(),
              "1 knowledge base could not be read and was set aside in " + aside.string() + ".");
    // Saved anew at once: the next launch finds the list, and this notice is not repeated.
    EXPECT_EQ(Json::parse(readAll(folder / KnowledgeBaseManager::kMetadataFileName)),
              Json::parse("[" + kept + "]"));

    ImportTaskManager queue(folder.path(), registry, m_analysis);
    const auto waitForRunEnd = [&] {
      QSignalSpy changed(&queue, &ImportTaskManager::runningTaskIdChanged);
      while (queue.runningTaskId())
        if (!changed.wait(10'000)) return false;
      QCoreApplication::processEvents();
      return true;
    };
    ASSERT_TRUE(waitForRunEnd());  // settling the paused import
    queue.resumeTask(paused.id);
    ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
    m_analysis.release(2);
    ASSERT_TRUE(waitForRunEnd());
    ASSERT_THAT(queue.tasks(), SizeIs(1));
    EXPECT_EQ(queue.tasks()[0].status, ImportTaskStatus::Completed);
  }
}

TEST_F(ImportTaskManagerTest, TemporaryFilesOfWritesCutOffByTheEndOfTheProcessGoAtTheNextStart) {
  for (const char* name :
       {".import_tasks.json.tmp-a1B2c3", ".import_tasks.json.tmp-ZZZZZZ", ".notes.json.tmp-a1B2c3",
        ".import_tasks.json.tmp-toolong", "import_tasks.json.tmp-a1B2c3"})
    std::ofstream(documents() / name) << "[";
  manager();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(documents()))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos)
      names.push_back(entry.path().filename().string());
  // Only the queue file's own temporary files, by the exact form of their names.
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre(".notes.json.tmp-a1B2c3", ".import_tasks.json.tmp-toolong",
                                              "import_tasks.json.tmp-a1B2c3"));
}

TEST_F(ImportTaskManagerTest, AFailedWriteLeavesTheLastWrittenQueueAndTheNextSaveWritesItAll) {
  manager().createTask(m_kb, makeFiles(1));
  ASSERT_TRUE(waitFor([&] { return !storedTasks().empty(); }));
  const std::string before = readAll(tasksFile());
  platform::files::setRenameFunctionForTesting([](const char*, const char*) {
    errno = ENOSPC;
    return -1;
  });
  manager().pauseTask(task().id);
  manager().waitForSaves();
  platform::files::setRenameFunctionForTesting({});
  EXPECT_EQ(readAll(tasksFile()), before);  // whole, not half-written
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
              Contains(StartsWith("Failed to save import tasks: ")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(documents()))
    names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, Not(Contains(::testing::HasSubstr(".tmp-"))));

  manager().save();
  EXPECT_EQ(storedTasks()[0]["status"], "paused");
}

// ---- Creating tasks

TEST_F(ImportTaskManagerTest, CreatesATaskOfTheFilesThatCanBeBookmarked) {
  auto files = makeFiles(5);
  fs::remove(files[3]);
  manager().createTask(m_kb, files);
  ASSERT_THAT(manager().tasks(), SizeIs(1));
  EXPECT_EQ(task().totalCount, 5);
  EXPECT_THAT(task().fileBookmarkDatas, SizeIs(4));
  EXPECT_EQ(task().status, ImportTaskStatus::Running);
  EXPECT_EQ(manager().runningTaskId(), task().id);
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
              ElementsAre(StartsWith("Failed to create bookmark for " + files[3].string() + ": ")));
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
              Contains("Created import task " + task().id.toString() + " for KB Research, 5 files"));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  ASSERT_THAT(m_analysis.calls(), SizeIs(1));
  EXPECT_EQ(m_analysis.calls()[0].totalCount, 4);
  EXPECT_EQ(m_analysis.calls()[0].files[3].path, files[4]);
}

TEST_F(ImportTaskManagerTest, MakesNoTaskWithoutARegisteredKnowledgeBaseOrAnyBookmark) {
  KnowledgeBaseMetadata stranger = m_kb;
  stranger.id = Uuid::random();
  manager().createTask(stranger, makeFiles(1));
  manager().createTask(m_kb, {m_folder / "missing-1.txt", m_folder / "missing-2.txt"});
  EXPECT_THAT(manager().tasks(), IsEmpty());
  manager().waitForSaves();
  EXPECT_FALSE(fs::exists(tasksFile()));
  const auto errors = m_log.messages(kLogger, spdlog::level::err);
  EXPECT_THAT(errors, Contains("Knowledge base not found: " + stranger.id.toString()));
  EXPECT_THAT(errors, Contains("No valid bookmarks created from 2 files"));
}

// ---- Running, pausing, resuming, cancelling

TEST_F(ImportTaskManagerTest, PauseWaitsBetweenFilesAndResumeGoesOnInTheSameRun) {
  manager().createTask(m_kb, makeFiles(4));
  const Uuid id = task().id;
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  manager().pauseTask(id);
  EXPECT_EQ(task().status, ImportTaskStatus::Paused);
  m_analysis.release();  // the file in progress finishes
  ASSERT_TRUE(m_analysis.waitUntilPaused());
  ASSERT_TRUE(waitFor([&] { return task().currentIndex == 1; }));
  EXPECT_THAT(task().completedFileNames, ElementsAre("file0.txt"));
  EXPECT_EQ(task().progress, 0.25);
  EXPECT_EQ(task().currentFileName, std::nullopt);  // the finished file is no longer being read
  EXPECT_EQ(manager().runningTaskId(), id);

  m_log.clear();
  manager().resumeTask(id);
  EXPECT_EQ(task().status, ImportTaskStatus::Running);
  EXPECT_THAT(m_log.messages(kLogger), ElementsAre("Resumed import task " + id.toString()));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(1));
  m_analysis.release(3);
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_THAT(m_analysis.calls(), SizeIs(1));  // no second run
  EXPECT_EQ(task().status, ImportTaskStatus::Completed);
  EXPECT_EQ(task().progress, 1.0);
  EXPECT_EQ(task().currentIndex, 4);
  EXPECT_EQ(task().currentFileName, std::nullopt);
  EXPECT_EQ(storedTasks()[0]["status"], "completed");
  EXPECT_THAT(m_log.messages(kLogger), Contains("Import task " + id.toString() + " finished: success=true"));
}

TEST_F(ImportTaskManagerTest, CancelEndsTheRunBeforeTheNextFileEvenWhenItWaitsInAPause) {
  const struct {
    const char* name;
    bool pausedFirst;
  } cases[] = {{"running", false}, {"paused and waiting", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager().createTask(m_kb, makeFiles(3, c.name));
    const Uuid id = manager().tasks().back().id;
    ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
    m_analysis.release();
    ASSERT_TRUE(m_analysis.waitUntilHeldAt(1));
    if (c.pausedFirst) {
      manager().pauseTask(id);
      m_analysis.release();
      ASSERT_TRUE(m_analysis.waitUntilPaused());
    }
    manager().cancelTask(id);
    EXPECT_EQ(manager().tasks().back().status, ImportTaskStatus::Cancelled);
    if (!c.pausedFirst) m_analysis.release();  // the file in progress still finishes
    ASSERT_TRUE(waitForRunEnd());
    const ImportTask& ended = manager().tasks().back();
    EXPECT_EQ(ended.status, ImportTaskStatus::Failed);
    EXPECT_EQ(ended.errorMessage, "Import cancelled by user");
    EXPECT_EQ(ended.currentIndex, 2);
    EXPECT_NEAR(ended.progress, 2.0 / 3.0, 1e-12);
    EXPECT_EQ(ended.currentFileName, std::nullopt);
  }
  // Neither run went past its second file.
  EXPECT_EQ(m_analysis.analysed(), (std::vector<std::int64_t>{0, 1, 0, 1}));
}

TEST_F(ImportTaskManagerTest, RemovingATaskStopsItsRunAndTheNextPendingTaskStarts) {
  manager().createTask(m_kb, makeFiles(3, "first"));
  const Uuid first = task().id;
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  manager().createTask(m_kb, makeFiles(2, "second"));
  const Uuid second = task(1).id;
  EXPECT_EQ(task(1).status, ImportTaskStatus::Pending);
  // The banner shows a running or paused task of its knowledge base, never a pending one.
  const auto active = ImportTaskManager::activeTaskPredicate(m_kb.id);
  EXPECT_TRUE(active(task(0)));
  EXPECT_FALSE(active(task(1)));
  EXPECT_TRUE(ImportTaskManager::taskIdPredicate(second)(task(1)));
  EXPECT_THAT(m_log.messages(kLogger),
              Contains("Another import already running, queue task " + second.toString()));
  manager().pauseTask(first);
  m_analysis.release();
  ASSERT_TRUE(m_analysis.waitUntilPaused());

  manager().removeTask(first);  // Close on the banner of the paused task
  ASSERT_TRUE(waitFor([&] { return manager().runningTaskId() == second; }));
  EXPECT_THAT(manager().tasks(), SizeIs(1));
  EXPECT_EQ(task().status, ImportTaskStatus::Running);
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  EXPECT_THAT(m_analysis.analysed(), ElementsAre(0));  // the removed task's run did no second file
  const Json stored = storedTasks();
  ASSERT_THAT(stored, SizeIs(1));
  EXPECT_EQ(stored[0]["id"], second.toString());
}

TEST_F(ImportTaskManagerTest, WhenARunEndsTheOldestPendingTaskStarts) {
  manager().createTask(m_kb, makeFiles(1, "a"));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  manager().createTask(m_kb, makeFiles(1, "b"));
  manager().createTask(m_kb, makeFiles(1, "c"));
  m_analysis.release();
  ASSERT_TRUE(waitFor([&] { return manager().runningTaskId() == task(1).id; }));
  EXPECT_EQ(task(0).status, ImportTaskStatus::Completed);
  EXPECT_EQ(task(2).status, ImportTaskStatus::Pending);
  m_analysis.release();
  ASSERT_TRUE(waitFor([&] { return manager().runningTaskId() == task(2).id; }));
  m_analysis.release();
  ASSERT_TRUE(waitForRunEnd());
  for (const ImportTask& done : manager().tasks()) EXPECT_EQ(done.status, ImportTaskStatus::Completed);
}

TEST_F(ImportTaskManagerTest, ResumeLeavesATaskAsItWasWhenNoRunCanStart) {
  // A task paused by a restart, while another task's run goes on.
  manager().createTask(m_kb, makeFiles(2, "waiting"));
  const Uuid waiting = task().id;
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  restart();
  ASSERT_TRUE(waitForRunEnd());  // the settling of the task cut off
  EXPECT_EQ(task().status, ImportTaskStatus::Paused);
  manager().createTask(m_kb, makeFiles(1, "other"));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));

  m_log.clear();
  manager().resumeTask(waiting);
  EXPECT_EQ(task().status, ImportTaskStatus::Paused);  // not "running" with nothing running
  EXPECT_THAT(m_log.messages(kLogger),
              ElementsAre("Another import already running, queue task " + waiting.toString()));
}

// Waiting could not bring the files back: the task ends, each file failed with why, and
// nothing is left "Paused" that can never go on.
TEST_F(ImportTaskManagerTest, ResumingATaskNoneOfWhoseFilesLeftCanBeReachedFailsItWithEachFile) {
  const auto files = makeFiles(3, "gone");
  manager().createTask(m_kb, files);
  const Uuid id = task().id;
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  m_analysis.release();
  ASSERT_TRUE(waitFor([&] { return task().currentIndex == 1; }));
  restart();
  ASSERT_TRUE(waitForRunEnd());
  ASSERT_EQ(task().status, ImportTaskStatus::Paused);
  for (const auto& file : files) fs::remove(file);  // the first one is done and need not be reached
  m_log.clear();

  manager().resumeTask(id);
  ASSERT_TRUE(waitForRunEnd());  // its run looked at the files, and asked the analysis nothing
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
              Contains("No URLs resolved from bookmarks for task " + id.toString()));
  EXPECT_EQ(task().status, ImportTaskStatus::Failed);
  EXPECT_EQ(task().errorMessage, "2 of 3 files could not be imported");
  EXPECT_THAT(task().completedFileNames, ElementsAre("gone0.txt"));
  ASSERT_THAT(task().failedFiles, SizeIs(2));
  EXPECT_EQ(task().failedFiles[0].position, 1);
  EXPECT_EQ(task().failedFiles[0].fileName, "gone1.txt");
  EXPECT_THAT(task().failedFiles[0].reason, Not(IsEmpty()));
  EXPECT_EQ(task().failedFiles[1].position, 2);
  EXPECT_EQ(task().failedFiles[1].fileName, "gone2.txt");
  EXPECT_EQ(task().currentIndex, 3);
  EXPECT_EQ(storedTasks()[0]["status"], "failed");
  EXPECT_THAT(m_analysis.calls(), SizeIs(1));  // none for it
}

// Starting a task of many files must not hold up a frame: its run looks at them on its own
// thread. Here the run of the older task ends, and the next pending one starts from the main
// thread's event loop.
TEST_F(ImportTaskManagerTest, ARunLooksAtItsFilesOffTheMainThread) {
  manager();
  testing::HeldLogLine resolving(kLogger, "Failed to resolve bookmark: ");
  resolving.release();
  manager().createTask(m_kb, makeFiles(1, "first"));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  const auto files = makeFiles(300, "many");
  manager().createTask(m_kb, files);
  const Uuid many = task(1).id;
  for (std::size_t i = 1; i < files.size(); i += 2) fs::remove(files[i]);

  m_analysis.release();
  ASSERT_TRUE(waitFor([&] { return manager().runningTaskId() == many; }));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  const auto threads = resolving.threads();
  ASSERT_THAT(threads, SizeIs(150));
  EXPECT_THAT(threads, ::testing::Each(Not(testing::HeldLogLine::currentThread())));
  // The files keep their places, those gone included.
  const auto run = m_analysis.calls().back();
  ASSERT_THAT(run.files, SizeIs(300));
  EXPECT_EQ(run.files[0].unresolvedReason, std::nullopt);
  EXPECT_TRUE(run.files[1].unresolvedReason);
  EXPECT_EQ(run.files[299].path, files[299]);
}

// "Import File" bookmarks the chosen files on a worker thread; the task, or the refusal, follows.
TEST_F(ImportTaskManagerTest, ImportingFilesBookmarksThemOffTheMainThread) {
  manager();
  testing::HeldLogLine bookmarking(kLogger, "Failed to create bookmark for ");
  bookmarking.release();
  const auto files = makeFiles(3, "chosen");
  fs::remove(files[1]);
  await(manager().importFiles(m_kb, files));
  ASSERT_THAT(manager().tasks(), SizeIs(1));
  EXPECT_EQ(task().totalCount, 3);
  EXPECT_THAT(task().fileBookmarkDatas, SizeIs(2));
  ASSERT_THAT(task().failedFiles, SizeIs(1));
  EXPECT_EQ(task().failedFiles[0].fileName, "chosen1.txt");
  ASSERT_THAT(bookmarking.threads(), SizeIs(1));
  EXPECT_NE(bookmarking.threads()[0], testing::HeldLogLine::currentThread());

  await(manager().importFiles(m_kb, {files[1]}));
  EXPECT_THAT(manager().tasks(), SizeIs(1));
  EXPECT_THAT(manager().importRefusal(m_kb.id),
              ::testing::Optional(StartsWith("No file could be imported:\nchosen1.txt: ")));
}

// While the run looks at its files, the task is running and its run exists: a pause makes it
// wait before the first file, a cancel ends it before any.
TEST_F(ImportTaskManagerTest, PauseAndCancelActOnARunStillLookingAtItsFiles) {
  const struct {
    const char* name;
    bool cancel;
  } cases[] = {{"paused", false}, {"cancelled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager().createTask(m_kb, makeFiles(1, std::string("before-") + c.name));
    ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
    const auto files = makeFiles(3, c.name);
    manager().createTask(m_kb, files);
    const Uuid id = manager().tasks().back().id;
    fs::remove(files[1]);
    const std::size_t callsBefore = m_analysis.calls().size();
    testing::HeldLogLine resolving(kLogger, "Failed to resolve bookmark: ");

    m_analysis.release();  // the older task ends; this one's run starts and stops at files[1]
    ASSERT_TRUE(waitFor([&] { return manager().runningTaskId() == id; }));
    resolving.waitUntilHeld();
    EXPECT_EQ(manager().tasks().back().status, ImportTaskStatus::Running);
    if (c.cancel)
      manager().cancelTask(id);
    else
      manager().pauseTask(id);
    resolving.release();

    if (c.cancel) {
      ASSERT_TRUE(waitForRunEnd());
      EXPECT_EQ(manager().tasks().back().status, ImportTaskStatus::Failed);
      EXPECT_EQ(manager().tasks().back().errorMessage, "Import cancelled by user");
      EXPECT_THAT(m_analysis.calls(), SizeIs(callsBefore));  // no file was analysed
      continue;
    }
    ASSERT_TRUE(m_analysis.waitUntilPaused());
    EXPECT_EQ(manager().tasks().back().currentIndex, 0);
    manager().resumeTask(id);
    ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
    m_analysis.release(3);
    ASSERT_TRUE(waitForRunEnd());
    EXPECT_EQ(manager().tasks().back().status, ImportTaskStatus::Completed);
    EXPECT_THAT(m_analysis.calls(), SizeIs(callsBefore + 1));  // the same run went on
  }
}

TEST_F(ImportTaskManagerTest, OperationsOnTasksInTheWrongStateDoNothing) {
  manager().createTask(m_kb, makeFiles(1, "done"));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  m_analysis.release();
  ASSERT_TRUE(waitForRunEnd());
  const Uuid done = task().id;
  manager().waitForSaves();
  const std::string before = readAll(tasksFile());
  m_log.clear();
  manager().pauseTask(done);
  manager().resumeTask(done);
  manager().cancelTask(done);
  manager().pauseTask(Uuid::random());
  manager().removeTask(Uuid::random());
  EXPECT_EQ(task().status, ImportTaskStatus::Completed);
  manager().waitForSaves();
  EXPECT_EQ(readAll(tasksFile()), before);
  EXPECT_THAT(m_log.messages(kLogger), IsEmpty());
  EXPECT_THAT(m_analysis.calls(), SizeIs(1));
}

// ---- Restarts

TEST_F(ImportTaskManagerTest, ARestartInTheMiddleOfATaskResumesAtTheRightFile) {
  manager().createTask(m_kb, makeFiles(10));
  const Uuid id = task().id;
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  m_analysis.release(4);
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(4));
  ASSERT_TRUE(waitFor([&] { return task().currentIndex == 4; }));

  restart();  // the process ends during the fifth file
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(task().status, ImportTaskStatus::Paused);
  EXPECT_EQ(task().currentIndex, 4);
  EXPECT_EQ(m_analysis.settles(), 1);
  std::vector<double> reports;
  QObject::connect(&manager(), &ImportTaskManager::tasksChanged, [&] { reports.push_back(task().progress); });
  manager().resumeTask(id);
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(4));
  const auto resumed = m_analysis.calls().back();
  EXPECT_EQ(resumed.startIndex, 4);
  EXPECT_EQ(resumed.totalCount, 10);
  ASSERT_THAT(resumed.files, SizeIs(6));
  EXPECT_EQ(resumed.files[0].path.filename(), "file4.txt");
  m_analysis.release(2);
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(6));
  ASSERT_TRUE(waitFor([&] { return task().currentIndex == 6; }));
  EXPECT_THAT(reports, Contains(0.5));  // the first report of the resumed run: 5 of 10

  restart();  // and again, after two more files
  ASSERT_TRUE(waitForRunEnd());
  manager().resumeTask(id);
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(6));
  EXPECT_EQ(m_analysis.calls().back().files[0].path.filename(), "file6.txt");
  m_analysis.release(4);
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(task().status, ImportTaskStatus::Completed);
  EXPECT_EQ(task().completedFileNames.size(), 10u);
  EXPECT_EQ(m_analysis.analysed(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(ImportTaskManagerTest, SettlingCountsFilesFinishedButNotYetRecorded) {
  manager().createTask(m_kb, makeFiles(5));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  m_analysis.release();
  ASSERT_TRUE(waitFor([&] { return task().currentIndex == 1; }));
  m_analysis.settledIndex = 3;  // the knowledge base holds files 0 to 2
  restart();
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(task().status, ImportTaskStatus::Paused);
  EXPECT_EQ(task().currentIndex, 3);
  EXPECT_THAT(task().completedFileNames, ElementsAre("file0.txt", "file1.txt", "file2.txt"));
  EXPECT_EQ(task().progress, 0.6);
  EXPECT_EQ(storedTasks()[0]["currentIndex"], 3);
}

TEST_F(ImportTaskManagerTest, ARunThatThrowsEndsItsTaskFailedWithTheExceptionsDescription) {
  const struct {
    const char* name;
    std::exception_ptr failure;
    std::string description;
  } cases[] = {
      {"the analysis's own error", std::make_exception_ptr(AnalysisError::localLLMNotAvailable()),
       "Local LLM not available, please download model first"},
      {"a standard exception", std::make_exception_ptr(std::runtime_error("disk quota exceeded")),
       "disk quota exceeded"},
      {"anything else", std::make_exception_ptr(42), "Unknown Error"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_analysis.runFailure = c.failure;
    manager().createTask(m_kb, makeFiles(2, "case" + std::to_string(index)));
    ASSERT_TRUE(waitForRunEnd());
    EXPECT_EQ(task(index).status, ImportTaskStatus::Failed);
    EXPECT_EQ(task(index).errorMessage, c.description);
    ++index;
  }
}

TEST_F(ImportTaskManagerTest, SettlingThatThrowsStillEndsAndTheTaskGoesOnWhenResumed) {
  manager().createTask(m_kb, makeFiles(3));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  m_analysis.settleFailure = std::make_exception_ptr(std::runtime_error("graph unreadable"));
  restart();
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(m_analysis.settles(), 1);
  EXPECT_EQ(task().status, ImportTaskStatus::Paused);
  EXPECT_EQ(task().currentIndex, 0);
  manager().resumeTask(task().id);
  m_analysis.release(3);
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(task().status, ImportTaskStatus::Completed);
}

TEST_F(ImportTaskManagerTest, TheCurrentFileIsTheOneBeingRead) {
  manager().createTask(m_kb, makeFiles(3));
  for (std::int64_t position = 0; position < 3; ++position) {
    ASSERT_TRUE(m_analysis.waitUntilHeldAt(position));
    const std::string name = "file" + std::to_string(position) + ".txt";
    ASSERT_TRUE(waitFor([&] { return task().currentFileName == name; }));
    if (position == 1) {  // a pause after this file: none is being read while it waits
      manager().pauseTask(task().id);
      m_analysis.release();
      ASSERT_TRUE(m_analysis.waitUntilPaused());
      ASSERT_TRUE(waitFor([&] { return task().currentIndex == 2; }));
      EXPECT_EQ(task().currentFileName, std::nullopt);
      manager().resumeTask(task().id);
      continue;
    }
    m_analysis.release();
  }
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(task().currentFileName, std::nullopt);
}

TEST_F(ImportTaskManagerTest, FilesThatFailAreRecordedWithTheirReasonsAndTheTaskIsNoSuccess) {
  auto files = makeFiles(5);
  fs::remove(files[1]);  // cannot be bookmarked
  m_analysis.failures = {{1, "no text found"}, {3, "permission denied (error text)"}};
  manager().createTask(m_kb, files, {{-1, "private", "could not be listed: Permission denied"}});
  EXPECT_EQ(task().totalCount, 6);
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
              Contains("Failed to process file private: could not be listed: Permission denied"));
  // The progress counts every file taken, those that failed before the run included: after the
  // run's first file, three of six.
  m_analysis.release(1);
  ASSERT_TRUE(waitFor([&] { return task().currentIndex == 1; }));
  EXPECT_EQ(task().progress, 0.5);
  m_analysis.release(3);
  ASSERT_TRUE(waitForRunEnd());

  EXPECT_EQ(task().status, ImportTaskStatus::Failed);
  EXPECT_EQ(task().errorMessage, "4 of 6 files could not be imported");
  EXPECT_THAT(task().completedFileNames, ElementsAre("file0.txt", "file3.txt"));
  EXPECT_EQ(task().currentIndex, 4);
  ASSERT_THAT(task().failedFiles, SizeIs(4));
  EXPECT_EQ(task().failedFiles[0],
            (ImportFileFailure{-1, "private", "could not be listed: Permission denied"}));
  EXPECT_EQ(task().failedFiles[1].position, -1);
  EXPECT_EQ(task().failedFiles[1].fileName, "file1.txt");
  EXPECT_EQ(task().failedFiles[2], (ImportFileFailure{1, "file2.txt", "no text found"}));
  EXPECT_EQ(task().failedFiles[3], (ImportFileFailure{3, "file4.txt", "permission denied (error text)"}));
  // The outcome of each file stays with the task across a restart.
  const std::vector<ImportFileFailure> failed = task().failedFiles;
  restart();
  EXPECT_EQ(task().failedFiles, failed);
  EXPECT_THAT(task().completedFileNames, ElementsAre("file0.txt", "file3.txt"));
}

TEST_F(ImportTaskManagerTest, AnImportThatEndedWithFailuresIsShownUntilClosedAlsoAfterARestart) {
  const auto other = await(m_registry.createKnowledgeBase("Other"));
  auto files = makeFiles(2, "first");
  fs::remove(files[1]);  // cannot be bookmarked: the task ends failed
  manager().createTask(m_kb, files);
  const Uuid first = task().id;
  m_analysis.release();
  ASSERT_TRUE(waitForRunEnd());
  ASSERT_EQ(task().status, ImportTaskStatus::Failed);
  EXPECT_EQ(manager().bannerTask(m_kb.id)->id, first);
  EXPECT_FALSE(manager().bannerTask(other.id));
  restart();
  ASSERT_TRUE(manager().bannerTask(m_kb.id));
  EXPECT_EQ(manager().bannerTask(m_kb.id)->id, first);

  // A new import of the knowledge base takes its place, and shows its own failures.
  files = makeFiles(2, "second");
  fs::remove(files[0]);
  manager().createTask(m_kb, files);
  const Uuid second = task(1).id;
  EXPECT_EQ(manager().bannerTask(m_kb.id)->id, second);  // while it runs
  EXPECT_TRUE(task(0).failuresClosed);
  m_analysis.release();
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(manager().bannerTask(m_kb.id)->id, second);

  // Close: nothing of the knowledge base is shown any more, after a restart neither, and the
  // first task, kept in the queue, keeps its failures closed on disk.
  manager().removeTask(second);
  EXPECT_FALSE(manager().bannerTask(m_kb.id));
  const Json stored = storedTasks();
  ASSERT_THAT(stored, SizeIs(1));
  EXPECT_EQ(stored[0]["failuresClosed"], true);
  restart();
  EXPECT_FALSE(manager().bannerTask(m_kb.id));
}

TEST_F(ImportTaskManagerTest, AnEndedTaskShowsFailuresThatAreNotTheUsersOwnCancel) {
  const ImportFileFailure failure{0, "a.pdf", "no text found"};
  const struct {
    const char* name;
    ImportTaskStatus status;
    std::vector<ImportFileFailure> failed;
    std::optional<std::string> error;
    bool closed;
    bool shown;
  } cases[] = {
      {"failed files",
       ImportTaskStatus::Failed,
       {failure},
       "1 of 2 files could not be imported",
       false,
       true},
      {"an error of the run", ImportTaskStatus::Failed, {}, "Local LLM not available", false, true},
      {"cancelled by the user", ImportTaskStatus::Failed, {}, "Import cancelled by user", false, false},
      {"cancelled after files failed",
       ImportTaskStatus::Failed,
       {failure},
       "Import cancelled by user",
       false,
       true},
      {"cancelled without a run, after files failed",
       ImportTaskStatus::Cancelled,
       {failure},
       std::nullopt,
       false,
       true},
      {"cancelled without a run", ImportTaskStatus::Cancelled, {}, std::nullopt, false, false},
      {"closed", ImportTaskStatus::Failed, {failure}, "1 of 2 files could not be imported", true, false},
      {"completed", ImportTaskStatus::Completed, {}, std::nullopt, false, false},
      {"still running", ImportTaskStatus::Running, {failure}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportTask t;
    t.status = c.status;
    t.failedFiles = c.failed;
    t.errorMessage = c.error;
    t.failuresClosed = c.closed;
    EXPECT_EQ(ImportTaskManager::hasFailuresToShow(t), c.shown);
  }
}

TEST_F(ImportTaskManagerTest, AFileThatCannotBeReachedKeepsItsPlaceAndFails) {
  const auto files = makeFiles(4);
  manager().createTask(m_kb, files);
  const Uuid id = task().id;
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  m_analysis.release(2);
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(2));
  ASSERT_TRUE(waitFor([&] { return task().currentIndex == 2; }));
  restart();
  ASSERT_TRUE(waitForRunEnd());
  fs::remove(files[0]);  // an early file goes: the later ones must not move up
  fs::remove(files[3]);
  m_log.clear();
  manager().resumeTask(id);
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(2));
  const auto run = m_analysis.calls().back();
  ASSERT_THAT(run.files, SizeIs(2));
  EXPECT_EQ(run.files[0].path, files[2]);
  EXPECT_EQ(run.files[0].unresolvedReason, std::nullopt);
  EXPECT_EQ(run.files[1].path, files[3]);
  EXPECT_TRUE(run.files[1].unresolvedReason);
  EXPECT_THAT(
      m_log.messages(kLogger, spdlog::level::err),
      ElementsAre(StartsWith("Failed to resolve bookmark: "), StartsWith("Failed to resolve bookmark: ")));
  m_analysis.release(2);
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(task().status, ImportTaskStatus::Completed);
  EXPECT_THAT(task().completedFileNames, ElementsAre("file0.txt", "file1.txt", "file2.txt", "file3.txt"));
}

TEST_F(ImportTaskManagerTest, ATaskWithNoFileLeftCompletesAtOnce) {
  manager().createTask(m_kb, makeFiles(2));
  const Uuid id = task().id;
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  m_analysis.settledIndex = 2;  // both files reached the knowledge base before the end
  restart();
  ASSERT_TRUE(waitForRunEnd());
  manager().resumeTask(id);
  EXPECT_EQ(task().status, ImportTaskStatus::Completed);
  EXPECT_EQ(task().progress, 1.0);
  EXPECT_FALSE(manager().runningTaskId());
  EXPECT_THAT(m_analysis.calls(), SizeIs(1));
}

// ---- Deleting a knowledge base

// A deletion that ran to its end left the knowledge base's ended tasks in the queue file, with
// the path of every file it imported. Its tasks, ended or not, now leave the queue and the file;
// its run stops in the file under way, and its stores go only once that run has ended.
TEST_F(ImportTaskManagerTest, DeletingAKnowledgeBaseRemovesItsTasksAndEndsItsRunBeforeItsStoresGo) {
  const auto other = await(m_registry.createKnowledgeBase("Other"));
  manager().createTask(m_kb, makeFiles(1, "finished"));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  m_analysis.release();
  ASSERT_TRUE(waitForRunEnd());
  manager().createTask(m_kb, makeFiles(3, "doomed"));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  manager().createTask(m_kb, makeFiles(1, "queued"));
  manager().createTask(other, makeFiles(1, "kept"));
  const Uuid keptTask = task(3).id;

  QFuture<void> deletion = m_registry.deleteKnowledgeBase(m_kb);
  ASSERT_THAT(manager().tasks(), SizeIs(1));
  EXPECT_EQ(task().id, keptTask);
  EXPECT_EQ(task().status, ImportTaskStatus::Pending);
  await(deletion);
  EXPECT_THAT(m_remover->removed(), ElementsAre(m_kb.id));
  EXPECT_THAT(m_analysis.analysed(), ElementsAre(0));  // the stopped file did not count
  const std::string stored = readAll(tasksFile());
  for (const char* name : {"finished", "doomed", "queued"})
    EXPECT_EQ(stored.find(name), std::string::npos) << name;
  ASSERT_THAT(storedTasks(), SizeIs(1));
  // The other knowledge base's task runs next.
  ASSERT_TRUE(waitFor([&] { return manager().runningTaskId() == keptTask; }));
  EXPECT_EQ(task().kbId, other.id);

  // Another deletion waits for the queue file alone, not for the other knowledge base's run.
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  EXPECT_TRUE(await(manager().removeImports(Uuid::random())));
}

// A process ended right after the list without the knowledge base was saved kept its tasks in the
// queue file for ever: the next launch now removes them as it finishes the deletion.
TEST_F(ImportTaskManagerTest, ADeletionCutOffAtTheListsSaveRemovesTheTasksAtTheNextLaunch) {
  struct ProcessEnded {};
  const auto other = await(m_registry.createKnowledgeBase("Other"));
  manager().createTask(m_kb, makeFiles(2, "doomed"));
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(0));
  m_analysis.release();
  ASSERT_TRUE(m_analysis.waitUntilHeldAt(1));
  ASSERT_TRUE(waitFor([&] { return task().currentIndex == 1; }));
  manager().createTask(other, makeFiles(1, "kept"));
  const Uuid keptTask = task(1).id;
  manager().waitForSaves();

  platform::files::setRenameFunctionForTesting([](const char* from, const char* to) {
    const int renamed = std::rename(from, to);
    if (fs::path(to).filename() == KnowledgeBaseManager::kMetadataFileName) throw ProcessEnded{};
    return renamed;
  });
  EXPECT_THROW(m_registry.deleteKnowledgeBase(m_kb), ProcessEnded);
  platform::files::setRenameFunctionForTesting({});
  m_manager.reset();  // the process ends with the run; its task was still in the queue file
  EXPECT_NE(readAll(tasksFile()).find("doomed"), std::string::npos);

  KnowledgeBaseManager registry(documents(), {std::make_shared<NoDimension>(), m_remover, &m_graphStores});
  EXPECT_THAT(registry.knowledgeBases(), ElementsAre(other));
  ImportTaskManager queue(documents(), registry, m_analysis);
  await(registry.interruptedDeletions());
  ASSERT_THAT(queue.tasks(), SizeIs(1));
  EXPECT_EQ(queue.tasks()[0].id, keptTask);
  queue.waitForSaves();
  EXPECT_EQ(readAll(tasksFile()).find("doomed"), std::string::npos);
  EXPECT_THAT(m_remover->removed(), ElementsAre(m_kb.id));
}

}  // namespace
}  // namespace mindloom
