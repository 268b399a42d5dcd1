// Pause, Cancel, Close and quit while an import is held inside one stage of a file: reading,
// embedding, the model's entity answer, its relation answer. The stage is held until its stop
// token is asked to stop, so a stop that does not reach the stage leaves the run held (and the
// test failing). Then: nothing of the stopped file is kept, it is never counted done, and it is
// done again from its start, once, with its entities.

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "extract/ExtractionStopped.h"
#include "ingest/AnalysisError.h"
#include "ingest/AnalysisService.h"
#include "ingest/ImportTaskManager.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/WordHashEmbedder.h"
#include "tests/ingest/ImportLaunch.h"
#include "tests/ingest/ImportScript.h"
#include "tests/ingest/ScriptedLanguageModel.h"
#include "vectorstore/SemblantError.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr int kFileCount = 3;
constexpr int kHeldFile = 1;

enum class Stage { Reading, Embedding, Entities, Relations };
enum class Control { Pause, Cancel, Close, Quit };

const char* name(Stage stage) {
  switch (stage) {
    case Stage::Reading:
      return "reading";
    case Stage::Embedding:
      return "embedding";
    case Stage::Entities:
      return "the entity answer";
    case Stage::Relations:
      return "the relation answer";
  }
  return "";
}
const char* name(Control control) {
  switch (control) {
    case Control::Pause:
      return "pause";
    case Control::Cancel:
      return "cancel";
    case Control::Close:
      return "close";
    case Control::Quit:
      return "quit";
  }
  return "";
}

// Counts every stage each file enters, and holds the first attempt at the held file inside the
// chosen stage until that stage's stop is requested.
class StageHold {
 public:
  static constexpr auto kTimeout = std::chrono::seconds(30);

  explicit StageHold(Stage stage) : m_stage(stage) {}

  // True when the stage was held and then stopped: the caller throws its stage's stop error.
  bool enter(Stage stage, int file, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    const int attempt = ++m_entered[{stage, file}];
    if (stage != m_stage || file != kHeldFile || attempt != 1) return false;
    m_reached = true;
    m_changed.notify_all();
    m_changed.wait_for(lock, stop, kTimeout, [] { return false; });
    m_stopSeen = stop.stop_requested();
    m_changed.notify_all();
    return m_stopSeen;
  }
  bool waitUntilReached() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kTimeout, [&] { return m_reached; });
  }
  // Until the held stage has seen its stop.
  bool waitUntilStopped() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kTimeout, [&] { return m_stopSeen; });
  }
  int entered(Stage stage, int file) {
    std::lock_guard lock(m_mutex);
    return m_entered[{stage, file}];
  }
  bool stopSeen() {
    std::lock_guard lock(m_mutex);
    return m_stopSeen;
  }

 private:
  const Stage m_stage;
  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  // Guarded by m_mutex:
  std::map<std::pair<Stage, int>, int> m_entered;
  bool m_reached = false;
  bool m_stopSeen = false;
};

class HeldEmbedder : public testing::WordHashEmbedder {
 public:
  explicit HeldEmbedder(StageHold& hold) : m_hold(hold) {}
  using WordHashEmbedder::embed;
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                        std::stop_token stop) override {
    if (m_hold.enter(Stage::Embedding, testing::importFileIndexOf(texts.front()), stop))
      throw semblant::SemblantError::stopped();
    return WordHashEmbedder::embed(texts);
  }

 private:
  StageHold& m_hold;
};

class HeldModel : public testing::ScriptedLanguageModel {
 public:
  explicit HeldModel(StageHold& hold) : m_hold(hold) {
    entityAnswer = testing::importEntityAnswer;
    relationAnswer = testing::importRelationAnswer;
  }
  std::string chat(const std::vector<LLMChatMessage>& messages, const std::string& context,
                   std::stop_token stop) override {
    const std::string& prompt = messages.front().content;
    const Stage stage = prompt.starts_with("/no_think") ? Stage::Relations : Stage::Entities;
    if (m_hold.enter(stage, testing::importFileIndexOf(prompt), stop)) throw AnalysisError::cancelledByUser();
    return ScriptedLanguageModel::chat(messages, context, stop);
  }

 private:
  StageHold& m_hold;
};

// One launch of the import pipeline over a documents folder, with the stages held by `hold`.
std::unique_ptr<testing::ImportLaunch> heldLaunch(const fs::path& documents, StageHold& hold,
                                                  HeldModel& model) {
  return std::make_unique<testing::ImportLaunch>(
      documents,
      [&hold](const fs::path& file, std::stop_token stop) {
        if (hold.enter(Stage::Reading, std::stoi(file.stem().string().substr(5)), stop))
          throw ExtractionStopped();
        return testing::readFileBytes(file);
      },
      [&hold] { return std::make_shared<HeldEmbedder>(hold); }, model);
}

std::vector<std::string> firstFileNames(int count) {
  std::vector<std::string> names;
  for (int index = 0; index < count; ++index) names.push_back(testing::importFileName(index));
  return names;
}

TEST(ImportStopTest, AStopAtAnyStageKeepsNothingOfTheFileAndItIsDoneAgainOnce) {
  for (const Control control : {Control::Pause, Control::Cancel, Control::Close, Control::Quit}) {
    for (const Stage stage : {Stage::Reading, Stage::Embedding, Stage::Entities, Stage::Relations}) {
      SCOPED_TRACE(std::string(name(control)) + " during " + name(stage));
      testing::TemporaryFolder folder;
      const fs::path documents = folder / "Documents";
      fs::create_directories(documents);
      fs::create_directories(folder / "files");
      std::vector<fs::path> files;
      for (int index = 0; index < kFileCount; ++index) {
        files.push_back(folder / "files" / testing::importFileName(index));
        std::ofstream(files.back()) << testing::importFileText(index);
      }
      StageHold hold(stage);
      HeldModel model(hold);
      auto launch = heldLaunch(documents, hold, model);
      auto created = launch->registry().createKnowledgeBase("Held");
      while (!created.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      launch->queue().createTask(created.result(), files);
      ASSERT_THAT(launch->queue().tasks(), ::testing::SizeIs(1));
      const Uuid taskId = launch->queue().tasks().front().id;
      ASSERT_TRUE(hold.waitUntilReached());

      switch (control) {
        case Control::Pause: {
          launch->queue().pauseTask(taskId);
          // The run stays, waiting in the pause, with the held file not counted done.
          ASSERT_TRUE(hold.waitUntilStopped());
          QCoreApplication::processEvents();
          EXPECT_TRUE(launch->queue().runningTaskId());
          EXPECT_EQ(launch->queue().tasks().front().status, ImportTaskStatus::Paused);
          EXPECT_LE(launch->queue().tasks().front().currentIndex, kHeldFile);
          launch->queue().resumeTask(taskId);
          ASSERT_TRUE(launch->waitForRunEnd());
          break;
        }
        case Control::Cancel: {
          launch->queue().cancelTask(taskId);
          ASSERT_TRUE(launch->waitForRunEnd());
          const ImportTask& task = launch->queue().tasks().front();
          EXPECT_EQ(task.status, ImportTaskStatus::Failed);
          EXPECT_EQ(task.errorMessage, "Import cancelled by user");
          EXPECT_EQ(task.currentIndex, kHeldFile);
          EXPECT_THAT(task.completedFileNames, ElementsAreArray(firstFileNames(kHeldFile)));
          break;
        }
        case Control::Close:
          launch->queue().removeTask(taskId);
          ASSERT_TRUE(launch->waitForRunEnd());
          EXPECT_THAT(launch->queue().tasks(), IsEmpty());
          break;
        case Control::Quit:
          launch->quit();
          break;
      }
      EXPECT_TRUE(hold.stopSeen()) << "the stop did not reach the stage";

      if (control == Control::Quit) {
        // What the next launch finds: the file cut off is neither in the knowledge base nor
        // counted done; resumed, it is done again.
        testing::expectFirstFiles(*launch, taskId, kHeldFile);
        launch.reset();
        launch = heldLaunch(documents, hold, model);
        ASSERT_TRUE(launch->waitForRunEnd());  // settling the task cut off
        ASSERT_THAT(launch->queue().tasks(), ::testing::SizeIs(1));
        EXPECT_EQ(launch->queue().tasks().front().status, ImportTaskStatus::Paused);
        EXPECT_EQ(launch->queue().tasks().front().currentIndex, kHeldFile);
        testing::expectFirstFiles(*launch, taskId, kHeldFile);
        launch->queue().resumeTask(taskId);
        ASSERT_TRUE(launch->waitForRunEnd());
      }

      if (control == Control::Pause || control == Control::Quit) {
        const ImportTask& task = launch->queue().tasks().front();
        EXPECT_EQ(task.status, ImportTaskStatus::Completed);
        EXPECT_THAT(task.completedFileNames, ElementsAreArray(firstFileNames(kFileCount)));
        testing::expectFirstFiles(*launch, taskId, kFileCount);
        // Done again from its start, once: read twice in all, the held stage entered twice.
        EXPECT_EQ(hold.entered(Stage::Reading, kHeldFile), 2);
        EXPECT_EQ(hold.entered(stage, kHeldFile), 2);
        EXPECT_EQ(hold.entered(Stage::Reading, kHeldFile + 1), 1);
      } else {
        testing::expectFirstFiles(*launch, taskId, kHeldFile);
        EXPECT_EQ(hold.entered(Stage::Reading, kHeldFile + 1), 0);
      }
    }
  }
}

}  // namespace
}  // namespace mindloom
