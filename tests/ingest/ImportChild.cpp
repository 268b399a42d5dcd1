// A process that imports the files of a folder into the first registered knowledge base of a
// documents folder, as the application does, for a test to kill at a point of its choosing.
// The model's answers come from ImportScript.h, each only after the test writes a line on
// standard input; before waiting, the process writes "ask <file> entities|relations" on
// standard output. The text extractor reads the files as they are.
//
//   ingest_import_child <documents folder> <files folder>

#include <QCoreApplication>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ingest/AnalysisService.h"
#include "ingest/ImportTaskManager.h"
#include "ingest/LanguageModelChat.h"
#include "ingest/SemblantKitManager.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "tests/ingest/ImportScript.h"
#include "tests/ingest/WordHashEmbedder.h"

namespace {

using namespace mindloom;

class NoDimension : public EmbeddingDimensionSource {
 public:
  QFuture<std::optional<std::int64_t>> currentEmbeddingDimension() override {
    return QtFuture::makeReadyFuture(std::optional<std::int64_t>());
  }
};

// Answers each request only once the driving test has written a line.
class SteppedModel : public LanguageModelChat {
 public:
  std::string chat(const std::vector<LLMChatMessage>& messages, const std::string&,
                   std::stop_token) override {
    const std::string& prompt = messages.front().content;
    const bool relations = prompt.starts_with("/no_think");
    std::cout << "ask " << testing::importFileIndexOf(prompt) << (relations ? " relations" : " entities")
              << std::endl;
    std::string line;
    if (!std::getline(std::cin, line)) throw std::runtime_error("the driving test went away");
    return relations ? testing::importRelationAnswer(prompt) : testing::importEntityAnswer(prompt);
  }
};

std::string readFile(const std::filesystem::path& file) {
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
  queue.createTask(registry.knowledgeBases().front(), files);
  return application.exec();
}
