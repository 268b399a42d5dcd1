// An import as the application runs it, with nothing faked but the model hub: a hub on
// 127.0.0.1 serves a tiny chat model under the catalog's identifier and a tiny Model2Vec model
// under the vector store's default one; the real loader, strategy, text extraction, vector
// stores, graph store, analysis and queue import three files into a knowledge base, which is
// then searched and deleted.

#include <gmock/gmock.h>

#include <QSignalSpy>
#include <QThreadPool>
#include <fstream>

#include "extract/FileIngestionService.h"
#include "extract/OCRService.h"
#include "ingest/AnalysisService.h"
#include "ingest/EmbeddingService.h"
#include "ingest/ImportTaskManager.h"
#include "ingest/LanguageModelChat.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/files/AppPaths.h"
#include "platform/hub/HubEndpoint.h"
#include "runtime/engines/MLXEmbeddingLoader.h"
#include "runtime/languagemodel/LocalLLMStrategy.h"
#include "runtime/languagemodel/MLXLLMLoader.h"
#include "runtime/models/HubModelFetcher.h"
#include "runtime/models/ModelCatalog.h"
#include "runtime/models/UserDefaults.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/ServedModelsHub.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyChatModelFixture.h"
#include "vectorstore/SemblantKit.h"
#include "vectorstore/SemblantModelSource.h"
#include "vectorstore/TextEmbedder.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using platform::files::AppPaths;
using ::testing::Contains;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kAnalysisLogger = "ziz.mindloom.analysis/service";

template <typename T>
T await(QFuture<T> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return future.result();
}
void await(QFuture<void> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class EndToEndImportTest : public ::testing::Test {
 protected:
  ~EndToEndImportTest() override { QThreadPool::globalInstance()->waitForDone(); }

  testing::TemporaryAppFolders m_folders;
  testing::ServedModelsHub m_served{[](const fs::path& folder) { testing::writeTinyChatModel(folder); }};
  testing::TemporaryFolder m_files;
  testing::LogCapture m_log;
};

TEST_F(EndToEndImportTest, ImportsFilesWithModelsFromTheHubAndSearchesThem) {
  const fs::path documents = AppPaths::documentsFolder();
  fs::create_directories(documents);
  std::ofstream(m_files / "cats.txt") << "the cat sat on the mat";
  std::ofstream(m_files / "notes.md") << "# Mats\n\nthe mats sat";
  std::ofstream(m_files / "empty.txt") << "";

  // The application's services, built as their shared() accessors build them.
  MLXLLMLoader loader(MLXLLMLoader::Settings{
      .cachesFolder = {}, .pollInterval = std::chrono::milliseconds(1), .threadCount = 1});
  loader.setCurrentModelId(LLMModel::catalog().front().id);
  m_served.downloadChatModel();
  LocalLLMStrategy strategy(loader);
  LocalLLMStrategyChat languageModel(strategy);
  OCRService ocr;
  FileIngestionService files(ocr);
  auto fetcher =
      std::make_shared<HubModelFetcher>(hubEndpointSetting(UserDefaults(AppPaths::settingsFile())));
  auto vectorStores = std::make_shared<SemblantKitManager>(documents, [fetcher] {
    return std::make_shared<semblant::TextEmbedder>(semblant::SemblantModelSource::defaultSource(), fetcher);
  });
  MLXEmbeddingLoader embeddingLoader;
  KnowledgeGraphStoreCache graphStores;
  KnowledgeBaseManager registry(
      documents, {std::make_shared<EmbeddingService>(embeddingLoader), vectorStores, &graphStores});
  AnalysisService analysis(
      {[&files](const fs::path& file, std::stop_token stop) { return files.extractText(file, stop); },
       vectorStores.get(), &graphStores, [&registry](const Uuid& id) { return registry.databaseURL(id); },
       &languageModel});
  auto queue = std::make_unique<ImportTaskManager>(documents, registry, analysis);

  const KnowledgeBaseMetadata kb = await(registry.createKnowledgeBase("Cats and mats"));
  EXPECT_EQ(kb.embeddingDimension, 768);  // nothing loads a model into the embedding loader
  queue->createTask(kb, {m_files / "cats.txt", m_files / "notes.md", m_files / "empty.txt"});
  QSignalSpy runs(queue.get(), &ImportTaskManager::runningTaskIdChanged);
  while (queue->runningTaskId()) ASSERT_TRUE(runs.wait(300'000));

  // The empty file became no document: it failed, and so the task is no success.
  const ImportTask task = queue->tasks().front();
  EXPECT_EQ(task.status, ImportTaskStatus::Failed);
  EXPECT_EQ(task.errorMessage, "1 of 3 files could not be imported");
  EXPECT_EQ(task.progress, 1.0);
  EXPECT_THAT(task.completedFileNames, ::testing::ElementsAre("cats.txt", "notes.md"));
  EXPECT_THAT(task.failedFiles, ::testing::ElementsAre(ImportFileFailure{2, "empty.txt", "empty file"}));

  // Both models came from the hub, each once.
  EXPECT_THAT(m_served.hub().fetchedFiles(std::string(semblant::kDefaultModelIdentifier)),
              UnorderedElementsAre("config.json", "model.safetensors", "tokenizer.json"));
  EXPECT_FALSE(m_served.hub().fetchedFiles(LLMModel::catalog().front().id).empty());
  EXPECT_TRUE(loader.isLoaded());
  // The model was asked about each file with text, whatever the tiny model made of it.
  const auto answers = m_log.messages(kAnalysisLogger, spdlog::level::info);
  EXPECT_EQ(
      std::count_if(answers.begin(), answers.end(),
                    [](const std::string& line) { return line.starts_with("📥 LLM response received"); }),
      2);
  // The empty file gives no text, so it fails, and says so.
  EXPECT_THAT(m_log.messages(kAnalysisLogger, spdlog::level::err),
              ::testing::ElementsAre(::testing::HasSubstr("empty.txt")));

  // A document node and a vector document, under one identifier, for each file with text.
  const auto store = graphStores.store(registry.databaseURL(kb.id));
  std::map<std::string, Uuid> documentIds;
  for (const GraphNode& node : store->fetchGraph().nodes)
    if (node.type == NodeType::Document) documentIds[node.label] = node.id;
  ASSERT_THAT(documentIds, SizeIs(2));
  const auto kit = vectorStores->store(kb);
  EXPECT_EQ(kit->dimension(), 4);
  std::map<Uuid, std::string> texts;
  for (const auto& document : kit->getAllDocuments()) texts[document.id] = document.text;
  EXPECT_EQ(texts.at(documentIds.at("cats.txt")), "the cat sat on the mat");
  EXPECT_EQ(texts.at(documentIds.at("notes.md")), "# Mats the mats sat");

  const auto hits = vectorStores->search("  cat\n", kb, 5, 0.25);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, documentIds.at("cats.txt"));

  // Deleting the knowledge base takes its vector store with it.
  const fs::path storeFolder = vectorStores->storageURL(kb);
  ASSERT_TRUE(fs::is_directory(storeFolder));
  await(registry.deleteKnowledgeBase(kb));
  EXPECT_FALSE(fs::exists(storeFolder));
  EXPECT_FALSE(fs::exists(registry.databaseURL(kb.id)));
  queue.reset();
}

}  // namespace
}  // namespace mindloom
