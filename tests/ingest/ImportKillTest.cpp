// Imports killed with SIGKILL, or quit, in the middle: a child process (ImportChild.cpp)
// imports twenty files and is killed or told to quit at a chosen file and step; the next launch
// must find the task paused at the file it had reached, the knowledge base holding exactly the
// files before it, each once with its entities, and, resumed, end with all twenty, each once.
// A quit inside a model answer stops that answer: the file it was for is not kept half-done.

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <fstream>
#include <random>
#include <sstream>

#include "ingest/AnalysisService.h"
#include "ingest/ImportTaskManager.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/WordHashEmbedder.h"
#include "tests/ingest/ImportScript.h"
#include "tests/ingest/ScriptedLanguageModel.h"
#include "vectorstore/SemblantKit.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAreArray;

constexpr int kFileCount = 20;

class NoDimension : public EmbeddingDimensionSource {
 public:
  QFuture<std::optional<std::int64_t>> currentEmbeddingDimension() override {
    return QtFuture::makeReadyFuture(std::optional<std::int64_t>());
  }
};

std::string readFile(const fs::path& file, std::stop_token = {}) {
  std::ifstream stream(file, std::ios::binary);
  std::stringstream buffer;
  buffer << stream.rdbuf();
  return buffer.str();
}

std::string fileName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "file-%02d.txt", index);
  return name;
}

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

// The next launch over the same documents folder, with a model that answers at once.
class NextLaunch {
 public:
  explicit NextLaunch(const fs::path& documents)
      : m_registry(documents, {std::make_shared<NoDimension>(), nullptr, &m_graphStores}),
        m_vectorStores(documents, [] { return std::make_shared<testing::WordHashEmbedder>(); }),
        m_analysis({readFile, &m_vectorStores, &m_graphStores,
                    [this](const Uuid& id) { return m_registry.databaseURL(id); }, &m_model}) {
    m_model.entityAnswer = testing::importEntityAnswer;
    m_model.relationAnswer = testing::importRelationAnswer;
    m_queue = std::make_unique<ImportTaskManager>(documents, m_registry, m_analysis);
  }
  ~NextLaunch() { m_queue.reset(); }

  ImportTaskManager& queue() { return *m_queue; }
  const KnowledgeBaseMetadata& knowledgeBase() const { return m_registry.knowledgeBases().front(); }
  bool waitForRunEnd() {
    QSignalSpy changed(m_queue.get(), &ImportTaskManager::runningTaskIdChanged);
    while (m_queue->runningTaskId())
      if (!changed.wait(30'000)) return false;
    return true;
  }
  std::vector<GraphNode> nodes(NodeType type) {
    std::vector<GraphNode> found;
    for (GraphNode& node :
         m_graphStores.store(m_registry.databaseURL(knowledgeBase().id))->fetchGraph().nodes)
      if (node.type == type) found.push_back(std::move(node));
    return found;
  }
  std::vector<Uuid> vectorDocuments() {
    std::vector<Uuid> ids;
    for (const auto& document : m_vectorStores.store(knowledgeBase())->getAllDocuments())
      ids.push_back(document.id);
    return ids;
  }

 private:
  KnowledgeGraphStoreCache m_graphStores;
  KnowledgeBaseManager m_registry;
  SemblantKitManager m_vectorStores;
  testing::ScriptedLanguageModel m_model;
  AnalysisService m_analysis;
  std::unique_ptr<ImportTaskManager> m_queue;
};

std::vector<std::string> labels(const std::vector<GraphNode>& nodes) {
  std::vector<std::string> result;
  for (const GraphNode& node : nodes) result.push_back(node.label);
  return result;
}

// The knowledge base holds exactly the first `count` files, each once.
void expectFirstFiles(NextLaunch& launch, const Uuid& taskId, int count) {
  std::vector<std::string> names, entities{"Shared Entity"};
  std::vector<Uuid> ids;
  for (int index = 0; index < count; ++index) {
    names.push_back(fileName(index));
    entities.push_back("Topic " + std::to_string(index));
    ids.push_back(AnalysisService::documentId(taskId, index));
  }
  const auto documents = launch.nodes(NodeType::Document);
  EXPECT_THAT(labels(documents), UnorderedElementsAreArray(names));
  for (const GraphNode& document : documents) EXPECT_THAT(ids, ::testing::Contains(document.id));
  EXPECT_THAT(launch.vectorDocuments(), UnorderedElementsAreArray(ids));
  if (count > 0) {
    EXPECT_THAT(labels(launch.nodes(NodeType::Entity)), UnorderedElementsAreArray(entities));
  }
}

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
      std::ofstream(files / fileName(index)) << testing::importFileText(index);
    {
      KnowledgeGraphStoreCache graphStores;
      KnowledgeBaseManager registry(documents, {std::make_shared<NoDimension>(), nullptr, &graphStores});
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

    NextLaunch launch(documents);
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
    for (int index = 0; index < reached; ++index) finished.push_back(fileName(index));
    EXPECT_THAT(task.completedFileNames, ElementsAreArray(finished));
    expectFirstFiles(launch, task.id, reached);

    if (ended) {
      EXPECT_EQ(reached, kFileCount);
    }
    launch.queue().resumeTask(task.id);
    ASSERT_TRUE(launch.waitForRunEnd());
    EXPECT_EQ(launch.queue().tasks().front().status, ImportTaskStatus::Completed);
    EXPECT_THAT(launch.queue().tasks().front().completedFileNames, SizeIs(kFileCount));
    expectFirstFiles(launch, task.id, kFileCount);
  }
}

}  // namespace
}  // namespace mindloom
