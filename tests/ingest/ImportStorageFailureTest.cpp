// The import queue over the real analysis, vector stores and graph store when the data folder
// cannot be written: a full disk (one failed write, and a real full file system where one can
// be mounted) and a read-only folder. Whatever the failure, no file counts as done that is not
// in both stores, the task does not end as a success, the user is told, and once the folder
// can be written again a resume imports every file once.

#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <map>

#include "ingest/AnalysisService.h"
#include "ingest/ImportTaskManager.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/files/AtomicFile.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/PermissionChecks.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/WordHashEmbedder.h"
#include "tests/ingest/ScriptedLanguageModel.h"
#include "vectorstore/SemblantKit.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class NoDimension : public EmbeddingDimensionSource {
 public:
  QFuture<std::optional<std::int64_t>> currentEmbeddingDimension() override {
    return QtFuture::makeReadyFuture(std::optional<std::int64_t>());
  }
};

class NoStorage : public VectorStorageRemover {
 public:
  void removeStorage(const KnowledgeBaseMetadata&) override {}
};

std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

class ImportStorageFailureTest : public ::testing::Test {
 protected:
  // `documents` is the data folder; a test may mount a file system there first.
  void start(const fs::path& documents) {
    m_documents = documents;
    m_graphStores = std::make_unique<KnowledgeGraphStoreCache>();
    m_registry = std::make_unique<KnowledgeBaseManager>(
        documents, KnowledgeBaseManager::Services{std::make_shared<NoDimension>(),
                                                  std::make_shared<NoStorage>(), m_graphStores.get()});
    auto created = m_registry->createKnowledgeBase("Notes");
    while (!created.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    m_kb = created.result();
    m_vectorStores = std::make_unique<SemblantKitManager>(documents, [this] { return m_embedder; });
    m_model.entityAnswer = [](const std::string&) { return "Shared Topic|Concept|In every note"; };
    m_analysis = std::make_unique<AnalysisService>(AnalysisService::Services{
        [](const fs::path& file, std::stop_token) { return readAll(file); }, m_vectorStores.get(),
        m_graphStores.get(), [this](const Uuid& id) { return m_registry->databaseURL(id); }, &m_model});
    m_manager = std::make_unique<ImportTaskManager>(documents, *m_registry, *m_analysis);
  }
  ~ImportStorageFailureTest() override {
    m_manager.reset();
    platform::files::setRenameFunctionForTesting({});
  }

  std::vector<fs::path> makeFiles(int count) {
    fs::create_directories(m_files / "notes");
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
      files.push_back(m_files / "notes" / ("note" + std::to_string(i) + ".txt"));
      std::ofstream(files.back()) << "note number " << i << " about the shared topic";
    }
    return files;
  }
  const ImportTask& task() { return m_manager->tasks().at(0); }
  void waitForRunEnd() {
    QEventLoop loop;
    QObject::connect(m_manager.get(), &ImportTaskManager::runningTaskIdChanged, &loop, &QEventLoop::quit);
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    while (m_manager->runningTaskId()) loop.exec();
    QCoreApplication::processEvents();  // the reports queued behind the run's end
  }

  // Document name -> how many document nodes carry it, and the same for vector documents by
  // the position their identifier names.
  std::map<std::string, int> documentNodes() {
    std::map<std::string, int> labels;
    for (const GraphNode& node : m_graphStores->store(m_registry->databaseURL(m_kb.id))->fetchGraph().nodes)
      if (node.type == NodeType::Document) ++labels[node.label];
    return labels;
  }
  std::map<std::int64_t, int> vectorDocuments(std::int64_t fileCount) {
    // A fresh manager reads the files as a restarted process would.
    SemblantKitManager fresh(m_documents, [this] { return m_embedder; });
    std::map<std::int64_t, int> positions;
    for (const auto& document : fresh.store(m_kb)->getAllDocuments())
      for (std::int64_t position = 0; position < fileCount; ++position)
        if (document.id == AnalysisService::documentId(task().id, position)) ++positions[position];
    return positions;
  }
  // Every file counted done is in both stores, and nothing else is.
  void expectDoneFilesStoredOnce(std::int64_t fileCount) {
    std::map<std::string, int> expectedNodes;
    std::map<std::int64_t, int> expectedDocuments;
    for (std::size_t position = 0; position < task().completedFileNames.size(); ++position) {
      ++expectedNodes[task().completedFileNames[position]];
      expectedDocuments[static_cast<std::int64_t>(position)] = 1;
    }
    EXPECT_EQ(documentNodes(), expectedNodes);
    EXPECT_EQ(vectorDocuments(fileCount), expectedDocuments);
    EXPECT_EQ(task().currentIndex, static_cast<std::int64_t>(task().completedFileNames.size()));
  }
  void expectEveryFileImportedOnce(const std::vector<fs::path>& files) {
    EXPECT_EQ(task().status, ImportTaskStatus::Completed);
    EXPECT_EQ(task().errorMessage, std::nullopt);
    EXPECT_EQ(m_manager->saveError(), std::nullopt);
    std::vector<std::string> names;
    for (const fs::path& file : files) names.push_back(file.filename().string());
    EXPECT_EQ(task().completedFileNames, names);
    EXPECT_THAT(task().failedFiles, IsEmpty());
    expectDoneFilesStoredOnce(static_cast<std::int64_t>(files.size()));
  }

  testing::TemporaryFolder m_folder;
  testing::TemporaryFolder m_files;
  testing::LogCapture m_log;
  fs::path m_documents;
  std::shared_ptr<testing::WordHashEmbedder> m_embedder = std::make_shared<testing::WordHashEmbedder>();
  testing::ScriptedLanguageModel m_model;
  std::unique_ptr<KnowledgeGraphStoreCache> m_graphStores;
  std::unique_ptr<KnowledgeBaseManager> m_registry;
  KnowledgeBaseMetadata m_kb;
  std::unique_ptr<SemblantKitManager> m_vectorStores;
  std::unique_ptr<AnalysisService> m_analysis;
  std::unique_ptr<ImportTaskManager> m_manager;
};

TEST_F(ImportStorageFailureTest, AFullDiskPausesTheImportAtTheFileNotStoredAndResumeImportsEachFileOnce) {
  start(m_folder / "Documents");
  const auto files = makeFiles(4);
  // The disk fills up under the third file's vector document.
  int documentWrites = 0;
  platform::files::setRenameFunctionForTesting([&](const char* from, const char* to) {
    if (fs::path(to).parent_path().filename().string().starts_with("kb_") && ++documentWrites > 2) {
      errno = ENOSPC;
      return -1;
    }
    return std::rename(from, to);
  });
  m_manager->createTask(m_kb, files);
  waitForRunEnd();

  // Not a success, and the user reads why on the banner of the paused task.
  EXPECT_EQ(task().status, ImportTaskStatus::Paused);
  ASSERT_TRUE(task().errorMessage);
  EXPECT_THAT(*task().errorMessage, StartsWith("note2.txt could not be stored: "));
  EXPECT_THAT(*task().errorMessage, HasSubstr("There is no space left on the disk that holds "));
  EXPECT_THAT(*task().errorMessage, ::testing::Not(HasSubstr("filesystem error")));
  EXPECT_THAT(task().completedFileNames, ElementsAre("note0.txt", "note1.txt"));
  EXPECT_THAT(task().failedFiles, IsEmpty());
  expectDoneFilesStoredOnce(4);
  // A restart finds the task where it stopped, and settling counts nothing more as finished.
  m_manager.reset();
  m_manager = std::make_unique<ImportTaskManager>(m_documents, *m_registry, *m_analysis);
  waitForRunEnd();
  EXPECT_EQ(task().status, ImportTaskStatus::Paused);
  EXPECT_EQ(task().currentIndex, 2);

  platform::files::setRenameFunctionForTesting({});  // space freed
  m_manager->resumeTask(task().id);
  waitForRunEnd();
  expectEveryFileImportedOnce(files);
}

TEST_F(ImportStorageFailureTest, AFullFileSystemIsToldAndTheImportGoesOnOnceThereIsSpace) {
  const fs::path mounted = m_folder / "small-disk";
  fs::create_directories(mounted);
  if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
    GTEST_SKIP() << "no file system can be mounted here";
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mounted};
  start(mounted / "Documents");
  const auto files = makeFiles(6);
  // The disk fills up while the model reads the third file, between its two store writes.
  const fs::path filler = mounted / "filler";
  bool filled = false;
  m_model.entityAnswer = [&](const std::string& prompt) {
    if (prompt.find("note number 2 ") != std::string::npos && !filled) {
      filled = true;
      std::ofstream out(filler, std::ios::binary);
      const std::string block(64 * 1024, 'x');
      while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    return "Shared Topic|Concept|In every note";
  };
  m_manager->createTask(m_kb, files);
  waitForRunEnd();

  EXPECT_NE(task().status, ImportTaskStatus::Completed);
  EXPECT_TRUE(task().errorMessage || m_manager->saveError());
  EXPECT_LT(task().completedFileNames.size(), files.size());
  expectDoneFilesStoredOnce(6);

  fs::remove(filler);
  m_manager->resumeTask(task().id);
  waitForRunEnd();
  expectEveryFileImportedOnce(files);
}

TEST_F(ImportStorageFailureTest, AReadOnlyDataFolderIsToldAndTheImportWaitsToBeResumed) {
  testing::ScopedPermissionChecks permissionChecks;
  start(m_folder / "Documents");
  const auto files = makeFiles(3);
  fs::permissions(m_documents, fs::perms::owner_read | fs::perms::owner_exec);
  m_manager->createTask(m_kb, files);
  waitForRunEnd();

  // The queue could not be written, so no file went in: the task waits, paused, and says why.
  ASSERT_TRUE(m_manager->saveError());
  EXPECT_EQ(*m_manager->saveError(),
            "The list of imports could not be saved: Permission denied for " +
                (m_documents / "import_tasks.json").string() +
                ". Allow your user to read and write it and its folder, then try again.");
  EXPECT_TRUE(m_log.contains("Failed to save import tasks: filesystem error: "));
  EXPECT_EQ(task().status, ImportTaskStatus::Paused);
  EXPECT_EQ(task().errorMessage, m_manager->saveError());
  EXPECT_THAT(task().completedFileNames, IsEmpty());
  EXPECT_EQ(task().currentIndex, 0);

  fs::permissions(m_documents, fs::perms::owner_all);
  m_manager->resumeTask(task().id);
  waitForRunEnd();
  expectEveryFileImportedOnce(files);
  m_manager->waitForSaves();
  EXPECT_EQ(Json::parse(readAll(m_documents / "import_tasks.json"))[0]["status"], "completed");
}

// A folder import goes the same way as a list of files when the data folder cannot be written:
// its task is queued, waits paused with the reason, and imports every file once it can.
TEST_F(ImportStorageFailureTest, AFolderImportOnAFullDiskOrAReadOnlyFolderWaitsWithItsReason) {
  testing::ScopedPermissionChecks permissionChecks;
  const auto files = makeFiles(3);
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "a read-only data folder" : "a full disk");
    m_manager.reset();
    testing::TemporaryFolder documents;
    start(documents / "Documents");
    if (readOnly) {
      fs::permissions(m_documents, fs::perms::owner_read | fs::perms::owner_exec);
    } else {
      platform::files::setRenameFunctionForTesting([](const char* from, const char* to) {
        if (fs::path(to).filename() == ImportTaskManager::kTasksFileName) {
          errno = ENOSPC;
          return -1;
        }
        return std::rename(from, to);
      });
    }
    QFuture<void> queued = m_manager->importFolder(m_kb, m_files / "notes");
    while (!queued.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    waitForRunEnd();

    ASSERT_EQ(m_manager->tasks().size(), 1u);
    EXPECT_EQ(task().totalCount, 3);
    EXPECT_EQ(task().status, ImportTaskStatus::Paused);
    ASSERT_TRUE(m_manager->saveError());
    EXPECT_THAT(
        *m_manager->saveError(),
        HasSubstr(readOnly ? "Permission denied for " : "There is no space left on the disk that holds "));
    EXPECT_EQ(task().errorMessage, m_manager->saveError());

    fs::permissions(m_documents, fs::perms::owner_all);
    platform::files::setRenameFunctionForTesting({});
    m_manager->resumeTask(task().id);
    waitForRunEnd();
    EXPECT_EQ(task().status, ImportTaskStatus::Completed);
    EXPECT_THAT(task().completedFileNames,
                ::testing::UnorderedElementsAre("note0.txt", "note1.txt", "note2.txt"));
    m_manager.reset();
  }
}

}  // namespace
}  // namespace mindloom
