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
#include "chat/SearchResultListModel.h"
#include "chat/SearchViewModel.h"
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
#include "runtime/engines/MLXEmbeddingLoader.h"
#include "runtime/languagemodel/LocalLLMStrategy.h"
#include "runtime/languagemodel/MLXLLMLoader.h"
#include "runtime/models/HubModelFetcher.h"
#include "runtime/models/ModelCatalog.h"
#include "runtime/models/UserDefaults.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/ServedModelsHub.h"
#include "tests/fixtures/TinyChatModelFixture.h"
#include "vectorstore/SemblantKit.h"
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

// The services of an import and a question, wired as the composition root wires them, with
// the chat model downloaded from the fixture's hub.
class AppServices {
 public:
  explicit AppServices(testing::ServedModelsHub& served) {
    loader.setCurrentModelId(LLMModel::catalog().front().id);
    served.downloadChatModel();
  }
  ~AppServices() { queue.reset(); }

  // Imports the files into the knowledge base through the queue, as one task.
  void import(const KnowledgeBaseMetadata& knowledgeBase, const std::vector<fs::path>& paths) {
    QSignalSpy runs(queue.get(), &ImportTaskManager::runningTaskIdChanged);
    queue->createTask(knowledgeBase, paths);
    while (queue->runningTaskId()) ASSERT_TRUE(runs.wait(300'000));
  }
  // Document node id -> file name, of the knowledge bases.
  std::map<Uuid, std::string> documentFiles(std::initializer_list<KnowledgeBaseMetadata> knowledgeBases) {
    std::map<Uuid, std::string> files;
    for (const KnowledgeBaseMetadata& knowledgeBase : knowledgeBases)
      for (const GraphNode& node :
           graphStores.store(registry.databaseURL(knowledgeBase.id))->fetchGraph().nodes)
        if (node.type == NodeType::Document) files[node.id] = node.label;
    return files;
  }

  const fs::path documents = [] {
    fs::create_directories(AppPaths::documentsFolder());
    return AppPaths::documentsFolder();
  }();
  MLXLLMLoader loader{MLXLLMLoader::Settings{
      .cachesFolder = {}, .pollInterval = std::chrono::milliseconds(1), .threadCount = 1}};
  LocalLLMStrategy strategy{loader};
  LocalLLMStrategyChat analysisModel{strategy};
  OCRService ocr;
  FileIngestionService files{ocr};
  std::shared_ptr<HubModelFetcher> fetcher =
      std::make_shared<HubModelFetcher>(hubEndpointSetting(UserDefaults(AppPaths::settingsFile())));
  std::shared_ptr<SemblantKitManager> vectorStores = std::make_shared<SemblantKitManager>(documents, [this] {
    return std::make_shared<semblant::TextEmbedder>(semblant::SemblantModelSource::defaultSource(), fetcher);
  });
  MLXEmbeddingLoader embeddingLoader;
  KnowledgeGraphStoreCache graphStores;
  KnowledgeBaseManager registry{
      documents, {std::make_shared<EmbeddingService>(embeddingLoader), vectorStores, &graphStores}};
  AnalysisService analysis{
      {[this](const fs::path& file, std::stop_token stop) { return files.extractText(file, stop); },
       vectorStores.get(), &graphStores, [this](const Uuid& id) { return registry.databaseURL(id); },
       &analysisModel}};
  std::unique_ptr<ImportTaskManager> queue =
      std::make_unique<ImportTaskManager>(documents, registry, analysis);
  KBToolService searchTool{{[this](const std::string& query, const KnowledgeBaseMetadata& knowledgeBase,
                                   std::int64_t numResults, std::optional<double> threshold) {
                              return vectorStores->search(query, knowledgeBase, numResults, threshold);
                            },
                            &graphStores, [this](const Uuid& id) { return registry.databaseURL(id); }}};
  ChatService chatService{loader};
  LocalLLMStrategyAnswers answers{strategy};
  ChatPipeline pipeline{{&registry, &chatService, &searchTool, &answers, nullptr}};
};

TEST_F(EndToEndChatTest, AnswersAQuestionFromTwoKnowledgeBasesAndKeepsTheConversation) {
  std::ofstream(m_files / "cats.txt") << "the cat sat on the mat";
  std::ofstream(m_files / "notes.md") << "# Mats\n\nthe mats sat";
  std::ofstream(m_files / "dogs.txt") << "a dog chased the cat";
  AppServices app(m_served);
  auto& registry = app.registry;
  const fs::path documents = app.documents;
  auto chatHistory = std::make_unique<ChatHistoryStore>(documents / ChatHistoryStore::kFileName);

  // Two knowledge bases, filled by the import queue one task after the other.
  const KnowledgeBaseMetadata cats = testing::await(registry.createKnowledgeBase("Cats and mats"));
  const KnowledgeBaseMetadata dogs = testing::await(registry.createKnowledgeBase("Dogs"));
  app.import(cats, {m_files / "cats.txt", m_files / "notes.md"});
  app.import(dogs, {m_files / "dogs.txt"});
  const std::map<Uuid, std::string> documentFiles = app.documentFiles({cats, dogs});
  ASSERT_EQ(documentFiles.size(), 3u);

  // The question.
  Uuid sessionId;
  QString answer;
  std::vector<SearchResult> hits;
  {
    ChatViewModel chat(registry, *chatHistory, app.pipeline);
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
}

// A knowledge base holding a text of tens of megabytes beside small files: the import stores
// it whole, and both the search screen and a question find a passage of it and a small file.
TEST_F(EndToEndChatTest, SearchesAndAnswersOverALargeTextBesideSmallFiles) {
  constexpr std::size_t kLargeBytes = std::size_t{20} << 20;
  const std::string opening = "the cat sat first in the large text";
  {
    std::ofstream large(m_files / "large.txt", std::ios::binary);
    large << opening << '\n';
    std::string line;
    for (std::size_t written = opening.size() + 1, number = 0; written < kLargeBytes; written += line.size())
      large << (line = "the mat sat line " + std::to_string(++number) + " and the cat sat\n");
  }
  std::ofstream(m_files / "cats.txt") << "the cat sat on the mat";
  std::ofstream(m_files / "notes.md") << "# Mats\n\nthe mats sat";
  AppServices app(m_served);
  ChatHistoryStore chatHistory(app.documents / ChatHistoryStore::kFileName);
  const KnowledgeBaseMetadata kb = testing::await(app.registry.createKnowledgeBase("Large and small"));
  app.import(kb, {m_files / "cats.txt", m_files / "large.txt", m_files / "notes.md"});
  const std::map<Uuid, std::string> documentFiles = app.documentFiles({kb});
  ASSERT_EQ(documentFiles.size(), 3u);
  const auto stored = app.vectorStores->store(kb)->getAllDocuments();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [&](const auto& document) {
    return document.text.size() > kLargeBytes * 9 / 10 &&
           document.text.starts_with(opening + " the mat sat line 1 ");
  }));

  // Each hit names its file; the large file's is a passage of its text.
  const auto expectLargeAndSmall = [&](const std::vector<SearchResult>& hits) {
    std::set<std::string> hitFiles;
    for (const SearchResult& hit : hits) {
      ASSERT_TRUE(documentFiles.count(hit.id)) << hit.content.substr(0, 80);
      EXPECT_EQ(hit.sourceFile, documentFiles.at(hit.id));
      if (hit.sourceFile == "large.txt") {
        EXPECT_THAT(hit.content, StartsWith(opening + " the mat sat line 1 "));
      }
      if (hit.sourceFile == "cats.txt") {
        EXPECT_EQ(hit.content, "the cat sat on the mat");
      }
      hitFiles.insert(*hit.sourceFile);
    }
    EXPECT_THAT(hitFiles, ::testing::IsSupersetOf({"large.txt", "cats.txt"}));
  };

  SearchViewModel search(app.registry, app.searchTool);
  search.toggleKnowledgeBase(toQUuid(kb.id));
  search.setSearchQuery(u"cat"_s);
  search.performSearch();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !search.isSearching(); }, 300'000));
  EXPECT_FALSE(search.hasSearchError()) << search.searchError().toStdString();
  {
    SCOPED_TRACE("search");
    expectLargeAndSmall(search.searchResults()->results());
  }

  // The question's keywords are the model's first line, "cat".
  ChatViewModel chat(app.registry, chatHistory, app.pipeline);
  chat.setKnowledgeBaseSelected(toQUuid(kb.id), true);
  chat.setInputMessage(u"Where did the cat sit?"_s);
  chat.sendMessage();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.isGenerating(); }, 300'000));
  EXPECT_FALSE(chat.hasErrorMessage()) << chat.errorMessage().toStdString();
  // The model repeats its cycle for as many tokens as the longer prompt leaves it.
  const QString answer = chat.messages()->index(1).data(ChatMessageListModel::ContentRole).toString();
  EXPECT_TRUE(answer.startsWith(u"cat\ncat\n"_s)) << answer.left(80).toStdString();
  EXPECT_TRUE(QString(u"cat\n"_s).repeated(256).startsWith(answer));
  {
    SCOPED_TRACE("chat");
    expectLargeAndSmall(chat.searchResults()->results());
  }
}

// Quitting during an answer left the model generating up to its token limit (1024 tokens of
// this model): the stop now reaches the model's own loop.
TEST_F(EndToEndChatTest, QuittingDuringAnAnswerStopsTheModel) {
  const fs::path documents = AppPaths::documentsFolder();
  fs::create_directories(documents);
  MLXLLMLoader loader(MLXLLMLoader::Settings{
      .cachesFolder = {}, .pollInterval = std::chrono::milliseconds(1), .threadCount = 1});
  loader.setCurrentModelId(LLMModel::catalog().front().id);
  m_served.downloadChatModel();
  loader.ensureLoaded();  // loaded first, so that the stop meets the generation and not the load
  LocalLLMStrategy strategy(loader);
  testing::ChatServices unused;  // the registry and search of a direct question, never searched
  testing::ScriptedCompletion keywordModel([](const LLMRequest&, std::stop_token) { return std::string(); });
  ChatService chatService(keywordModel);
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
