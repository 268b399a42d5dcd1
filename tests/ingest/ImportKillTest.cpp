// Imports killed with SIGKILL, or quit, in the middle: a child process (ImportChild.cpp)
// imports twenty files and is killed or told to quit at a chosen file and step; the next launch
// must find the task paused at the file it had reached, the knowledge base holding exactly the
// files before it, each once with its entities, and, resumed, end with all twenty, each once.
// A quit inside a model answer stops that answer: the file it was for is not kept half-done.

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QProcess>
#include <fstream>
#include <random>
#include <sstream>

#include "ingest/AnalysisService.h"
#include "ingest/ImportTaskManager.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/WordHashEmbedder.h"
#include "tests/ingest/ImportLaunch.h"
#include "tests/ingest/ImportScript.h"
#include "tests/ingest/ScriptedLanguageModel.h"
#include "vectorstore/SemblantKit.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::SizeIs;

constexpr int kFileCount = 20;

// Where the child is killed or quits: at the model's entity or relation request of one file,
// either while the request waits for its answer or right after the answer is sent, so that the
// end lands wherever the child has got to in writing that file's graph, the queue file, or the
// next file's vector document.
struct KillPoint {
  int file;
  bool atRelations;
  bool afterAnswer;
  bool quit = false;  // the application quits instead of being killed
};

TEST(ImportKillTest, AKilledImportGoesOnWhereItWasAndHoldsEachFileOnce) {
  std::mt19937 random(20261215);
  std::vector<KillPoint> points = {{1, false, false},
                                   {kFileCount - 1, true, true},
                                   {1, false, false, true},
                                   {kFileCount - 1, true, false, true},
                                   {kFileCount - 1, true, true, true}};
  for (int extra = 0; extra < 6; ++extra)
    points.push_back({std::uniform_int_distribution<int>(1, kFileCount - 1)(random), random() % 2 == 0,
                      random() % 2 == 0, extra % 2 == 1});

  for (const KillPoint& point : points) {
    SCOPED_TRACE(std::string(point.quit ? "quit" : "killed") + " at file " + std::to_string(point.file) +
                 (point.atRelations ? ", relations" : ", entities") +
                 (point.afterAnswer ? ", after the answer" : ", before the answer"));
    testing::TemporaryFolder folder;
    const fs::path documents = folder / "Documents";
    const fs::path files = folder / "files";
    fs::create_directories(documents);
    fs::create_directories(files);
    for (int index = 0; index < kFileCount; ++index)
      std::ofstream(files / testing::importFileName(index)) << testing::importFileText(index);
    {
      KnowledgeGraphStoreCache graphStores;
      KnowledgeBaseManager registry(
          documents, {std::make_shared<testing::NoEmbeddingDimension>(), nullptr, &graphStores});
      auto created = registry.createKnowledgeBase("Killed");
      while (!created.isFinished()) QCoreApplication::processEvents();
    }

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(MINDLOOM_IMPORT_CHILD,
                {QString::fromStdString(documents.string()), QString::fromStdString(files.string())});
    ASSERT_TRUE(child.waitForStarted());
    for (bool killed = false; !killed;) {
      while (!child.canReadLine()) ASSERT_TRUE(child.waitForReadyRead(30'000)) << "the child stopped asking";
      std::istringstream ask(child.readLine().toStdString());
      std::string word, kind;
      int file = -1;
      ask >> word >> file >> kind;
      ASSERT_EQ(word, "ask");
      const bool here = file == point.file && (kind == "relations") == point.atRelations;
      if (!here || point.afterAnswer) child.write("go\n");
      if (here) {
        if (point.quit) {
          child.write("quit\n");
          child.waitForBytesWritten();
        } else {
          if (point.afterAnswer) child.waitForBytesWritten();
          child.kill();  // SIGKILL
        }
        killed = true;
      }
    }
    ASSERT_TRUE(child.waitForFinished());
    if (point.quit) {
      EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(child.exitCode(), 0);
    } else {
      EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    }

    // The next launch over the same documents folder, with a model that answers at once.
    testing::ScriptedLanguageModel model;
    model.entityAnswer = testing::importEntityAnswer;
    model.relationAnswer = testing::importRelationAnswer;
    testing::ImportLaunch launch(
        documents, testing::readFileBytes, [] { return std::make_shared<testing::WordHashEmbedder>(); },
        model);
    ASSERT_TRUE(launch.waitForRunEnd());  // settling the task cut off
    ASSERT_THAT(launch.queue().tasks(), SizeIs(1));
    const ImportTask task = launch.queue().tasks().front();
    // A quit asked for right after the last answer may come when the import has just ended.
    const bool ended = point.quit && task.status == ImportTaskStatus::Completed;
    if (!ended) {
      EXPECT_EQ(task.status, ImportTaskStatus::Paused);
    }
    EXPECT_EQ(task.totalCount, kFileCount);
    const int reached = static_cast<int>(task.currentIndex);
    // The file asked about had not reached the graph unless its last answer had been sent.
    EXPECT_GE(reached, point.file);
    EXPECT_LE(reached, point.file + (point.atRelations && point.afterAnswer ? 1 : 0));
    std::vector<std::string> finished;
    for (int index = 0; index < reached; ++index) finished.push_back(testing::importFileName(index));
    EXPECT_THAT(task.completedFileNames, ElementsAreArray(finished));
    testing::expectFirstFiles(launch, task.id, reached);

    if (ended) {
      EXPECT_EQ(reached, kFileCount);
    }
    launch.queue().resumeTask(task.id);
    ASSERT_TRUE(launch.waitForRunEnd());
    EXPECT_EQ(launch.queue().tasks().front().status, ImportTaskStatus::Completed);
    EXPECT_THAT(launch.queue().tasks().front().completedFileNames, SizeIs(kFileCount));
    testing::expectFirstFiles(launch, task.id, kFileCount);
  }
}

}  // namespace
}  // namespace mindloom
