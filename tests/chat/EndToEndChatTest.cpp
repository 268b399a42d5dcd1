// A question as the application answers it, with nothing faked but the model hub: a hub on
// 127.0.0.1 serves a tiny chat model under the catalog's identifier and a tiny Model2Vec model
// under the vector store's default one. Three files are imported into two knowledge bases by
// the real import pipeline; then a question goes through ChatViewModel, the keyword model, the
// search tool over both vector stores and graphs, and the streamed answer into the chat history,
// which is read back from its file.

#include <gmock/gmock.h>

#include <QSignalSpy>
#include <QThreadPool>
#include <fstream>

#include "chat/ChatAnswerModel.h"
#include "chat/ChatPipeline.h"
#include "chat/ChatService.h"
#include "chat/ChatViewModel.h"
#include "chat/KBToolService.h"
#include "extract/FileIngestionService.h"
#include "extract/OCRService.h"
#include "ingest/AnalysisService.h"
#include "ingest/EmbeddingService.h"
#include "ingest/ImportTaskManager.h"
#include "ingest/LanguageModelChat.h"
#include "model/ChatHistoryStore.h"
#include "model/ChatMessage.h"
#include "model/ChatSession.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/desktop/QmlValues.h"
#include "platform/files/AppPaths.h"
#include "platform/hub/HubEndpoint.h"
#include "runtime/HubModelFetcher.h"
#include "runtime/LocalLLMStrategy.h"
#include "runtime/MLXEmbeddingLoader.h"
#include "runtime/MLXLLMLoader.h"
#include "runtime/ModelCatalog.h"
#include "runtime/UserDefaults.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/ServedModelsHub.h"
#include "tests/fixtures/TinyChatModelFixture.h"
#include "vectorstore/SemblantModelSource.h"
#include "vectorstore/TextEmbedder.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using platform::desktop::toQUuid;
using platform::files::AppPaths;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class EndToEndChatTest : public ::testing::Test {
 protected:
  ~EndToEndChatTest() override { QThreadPool::globalInstance()->waitForDone(); }

  testing::TemporaryAppFolders m_folders;
  testing::ServedModelsHub m_served{
      [](const fs::path& folder) { testing::writeCyclingChatModel(folder, "cat\n"); }};
  testing::TemporaryFolder m_files;
};

TEST_F(EndToEndChatTest, AnswersAQuestionFromTwoKnowledgeBasesAndKeepsTheConversation) {
  const fs::path documents = AppPaths::documentsFolder();
  fs::create_directories(documents);
  std::ofstream(m_files / "cats.txt") << "the cat sat on the mat";
  std::ofstream(m_files / "notes.md") << "# Mats\n\nthe mats sat";
  std::ofstream(m_files / "dogs.txt") << "a dog chased the cat";

  // The services, wired as the composition root wires them.
  MLXLLMLoader loader(MLXLLMLoader::Settings{.cachesFolder = {},
                                             .pollInterval = std::chrono::milliseconds(1),
                                             .onWaitForLoad = {},
                                             .threadCount = 1});
  loader.setCurrentModelId(LLMModel::catalog().front().id);
  m_served.downloadChatModel();
  LocalLLMStrategy strategy(loader);
  LocalLLMStrategyChat analysisModel(strategy);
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
       &analysisModel});
  auto queue = std::make_unique<ImportTaskManager>(documents, registry, analysis);
  KBToolService searchTool({[&](const std::string& query, const KnowledgeBaseMetadata& knowledgeBase,
                                std::int64_t numResults, std::optional<double> threshold) {
                              return vectorStores->search(query, knowledgeBase, numResults, threshold);
                            },
                            &graphStores, [&registry](const Uuid& id) { return registry.databaseURL(id); }});
  ChatService chatService([&loader](const std::vector<LLMMessage>& messages, std::int64_t maxTokens,
                                    float temperature, float topP, std::stop_token stop) {
    return loader.generate(messages, std::nullopt, maxTokens, temperature, topP, std::move(stop));
  });
  LocalLLMStrategyAnswers answers(strategy);
  ChatPipeline pipeline({&registry, &chatService, &searchTool, &answers, nullptr});
  auto chatHistory = std::make_unique<ChatHistoryStore>(documents / ChatHistoryStore::kFileName);

  // Two knowledge bases, filled by the import queue one task after the other.
  const KnowledgeBaseMetadata cats = testing::await(registry.createKnowledgeBase("Cats and mats"));
  const KnowledgeBaseMetadata dogs = testing::await(registry.createKnowledgeBase("Dogs"));
  QSignalSpy runs(queue.get(), &ImportTaskManager::runningTaskIdChanged);
  queue->createTask(cats, {m_files / "cats.txt", m_files / "notes.md"});
  while (queue->runningTaskId()) ASSERT_TRUE(runs.wait(300'000));
  queue->createTask(dogs, {m_files / "dogs.txt"});
  while (queue->runningTaskId()) ASSERT_TRUE(runs.wait(300'000));
  std::map<Uuid, std::string> documentFiles;  // document node id -> file name, of both
  for (const KnowledgeBaseMetadata& knowledgeBase : {cats, dogs})
    for (const GraphNode& node :
         graphStores.store(registry.databaseURL(knowledgeBase.id))->fetchGraph().nodes)
      if (node.type == NodeType::Document) documentFiles[node.id] = node.label;
  ASSERT_EQ(documentFiles.size(), 3u);

  // The question.
  Uuid sessionId;
  QString answer;
  std::vector<SearchResult> hits;
  {
    ChatViewModel chat(registry, *chatHistory, pipeline);
    chat.setKnowledgeBaseSelected(toQUuid(cats.id), true);
    chat.setKnowledgeBaseSelected(toQUuid(dogs.id), true);
    QSignalSpy chunks(&chat, &ChatViewModel::scrollTriggerChanged);
    chat.setInputMessage(u"Where did the cat sit?"_s);
    chat.sendMessage();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.isGenerating(); }, 300'000));

    answer = chat.messages()->index(1).data(ChatMessageListModel::ContentRole).toString();
    hits = chat.searchResults()->results();
    sessionId = chat.currentSession()->id();
    EXPECT_FALSE(chat.hasErrorMessage()) << chat.errorMessage().toStdString();
    EXPECT_FALSE(chat.showModelNotDownloadedAlert());
    EXPECT_EQ(chunks.count(), 1024);  // one per generated token
  }
  // The model's keywords were the first line of "cat\ncat\n...": the files with "cat", from both
  // knowledge bases, each hit its document node with its file name.
  EXPECT_EQ(answer, QString(u"cat\n"_s).repeated(256));
  std::set<std::string> hitFiles;
  for (const SearchResult& hit : hits) {
    ASSERT_TRUE(documentFiles.count(hit.id)) << hit.content;
    EXPECT_EQ(hit.sourceFile, documentFiles.at(hit.id));
    EXPECT_EQ(hit.nodeType, NodeType::Document);
    EXPECT_TRUE(hit.source == cats || hit.source == dogs);
    hitFiles.insert(*hit.sourceFile);
  }
  EXPECT_THAT(hitFiles, ::testing::IsSupersetOf({"cats.txt", "dogs.txt"}));

  // The conversation, read back from the file.
  chatHistory = std::make_unique<ChatHistoryStore>(documents / ChatHistoryStore::kFileName);
  ASSERT_EQ(chatHistory->sessions().size(), 1u);
  ChatSession* session = chatHistory->sessions().front();
  EXPECT_EQ(session->id(), sessionId);
  EXPECT_EQ(session->title(), "Where did the cat si...");
  EXPECT_THAT(session->selectedKnowledgeBaseIDs(), ElementsAre(cats.id, dogs.id));
  ASSERT_EQ(session->messages().size(), 2u);
  EXPECT_EQ(session->messages()[0]->role(), "user");
  EXPECT_EQ(session->messages()[0]->content(), "Where did the cat sit?");
  EXPECT_EQ(session->messages()[1]->role(), "assistant");
  EXPECT_EQ(session->messages()[1]->contentText(), answer);
  queue.reset();
}

// Quitting during an answer left the model generating up to its token limit (1024 tokens of
// this model): the stop now reaches the model's own loop.
TEST_F(EndToEndChatTest, QuittingDuringAnAnswerStopsTheModel) {
  const fs::path documents = AppPaths::documentsFolder();
  fs::create_directories(documents);
  MLXLLMLoader loader(MLXLLMLoader::Settings{.cachesFolder = {},
                                             .pollInterval = std::chrono::milliseconds(1),
                                             .onWaitForLoad = {},
                                             .threadCount = 1});
  loader.setCurrentModelId(LLMModel::catalog().front().id);
  m_served.downloadChatModel();
  loader.ensureLoaded();  // loaded first, so that the stop meets the generation and not the load
  LocalLLMStrategy strategy(loader);
  testing::ChatServices unused;  // the registry and search of a direct question, never searched
  ChatService chatService([](const std::vector<LLMMessage>&, std::int64_t, float, float, std::stop_token) {
    return std::string();
  });
  LocalLLMStrategyAnswers answers(strategy);
  ChatPipeline pipeline({&unused.registry(), &chatService, &unused.searchTool(), &answers, nullptr});
  ChatHistoryStore chatHistory(documents / ChatHistoryStore::kFileName);
  testing::LogCapture log;

  ChatViewModel chat(unused.registry(), chatHistory, pipeline);
  chat.setInputMessage(u"Where did the cat sit?"_s);
  chat.sendMessage();
  pipeline.stopAll();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.isGenerating(); }, 300'000));

  std::optional<int> generated;
  for (const std::string& line : log.messages("ziz.mindloom.localllm/strategy"))
    if (line.starts_with("chatStream: stream finished, total chunks: "))
      generated = std::stoi(line.substr(43));
  ASSERT_TRUE(generated.has_value());
  EXPECT_LT(*generated, 1024);
  // What was shown is what was stored.
  const QString shown = chat.messages()->index(1).data(ChatMessageListModel::ContentRole).toString();
  EXPECT_EQ(chat.currentSession()->messages().back()->contentText(), shown);
}

}  // namespace
}  // namespace mindloom
