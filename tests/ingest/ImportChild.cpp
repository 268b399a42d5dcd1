// A process that imports the files of a folder into the first registered knowledge base of a
// documents folder, as the application does, for a test to kill or quit at a point of its
// choosing. The model's answers come from ImportScript.h, each only after the test writes "go"
// on standard input; before waiting, the process writes "ask <file> entities|relations" on
// standard output. "quit" (or the end of the input) quits the application the way its window
// does: the event loop ends and the queue is destroyed, which stops the run wherever it is,
// a model answer included. The text extractor reads the files as they are.
//
//   ingest_import_child <documents folder> <files folder>

#include <QCoreApplication>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ingest/AnalysisError.h"
#include "ingest/AnalysisService.h"
#include "ingest/ImportTaskManager.h"
#include "ingest/LanguageModelChat.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/WordHashEmbedder.h"
#include "tests/ingest/ImportScript.h"

namespace {

using namespace mindloom;

class NoDimension : public EmbeddingDimensionSource {
 public:
  QFuture<std::optional<std::int64_t>> currentEmbeddingDimension() override {
    return QtFuture::makeReadyFuture(std::optional<std::int64_t>());
  }
};

// Answers each request only once the driving test has said "go"; a stop ends the wait as it
// ends a real model's generation.
class SteppedModel : public LanguageModelChat {
 public:
  std::string chat(const std::vector<LLMChatMessage>& messages, const std::string&,
                   std::stop_token stop) override {
    const std::string& prompt = messages.front().content;
    const bool relations = prompt.starts_with("/no_think");
    std::cout << "ask " << testing::importFileIndexOf(prompt) << (relations ? " relations" : " entities")
              << std::endl;
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait(lock, stop, [&] { return m_answers > 0; })) throw AnalysisError::cancelledByUser();
    --m_answers;
    return relations ? testing::importRelationAnswer(prompt) : testing::importEntityAnswer(prompt);
  }

  void allowAnswer() {
    std::lock_guard lock(m_mutex);
    ++m_answers;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  int m_answers = 0;  // guarded by m_mutex
};

std::string readFile(const std::filesystem::path& file, std::stop_token) {
  std::ifstream stream(file, std::ios::binary);
  std::stringstream buffer;
  buffer << stream.rdbuf();
  return buffer.str();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 3) return 2;
  const std::filesystem::path documents = argv[1];
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2])) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  KnowledgeGraphStoreCache graphStores;
  SemblantKitManager vectorStores(documents, [] { return std::make_shared<testing::WordHashEmbedder>(); });
  KnowledgeBaseManager registry(documents, {std::make_shared<NoDimension>(), nullptr, &graphStores});
  if (registry.knowledgeBases().empty()) return 3;
  SteppedModel model;
  AnalysisService analysis({readFile, &vectorStores, &graphStores,
                            [&registry](const Uuid& id) { return registry.databaseURL(id); }, &model});
  ImportTaskManager queue(documents, registry, analysis);
  QObject::connect(&queue, &ImportTaskManager::runningTaskIdChanged, &application, [&] {
    if (!queue.runningTaskId()) application.quit();
  });
  // The test's lines, read beside the event loop; the thread is left to the process's end.
  std::thread([&model, &application] {
    for (std::string line; std::getline(std::cin, line) && line != "quit";) model.allowAnswer();
    QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
  }).detach();
  queue.createTask(registry.knowledgeBases().front(), files);
  return application.exec();
}
