#include "app/AppServices.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QThreadPool>

#include "chat/ChatAnswerModel.h"
#include "chat/ChatPipeline.h"
#include "chat/ChatService.h"
#include "chat/KBToolService.h"
#include "extract/FileIngestionService.h"
#include "extract/OCRService.h"
#include "ingest/AnalysisService.h"
#include "ingest/EmbeddingService.h"
#include "ingest/ImportTaskManager.h"
#include "ingest/LanguageModelChat.h"
#include "model/ChatHistoryStore.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/files/AppPaths.h"
#include "runtime/device/DeviceDetector.h"
#include "runtime/engines/MLXEmbeddingLoader.h"
#include "runtime/engines/MLXInferenceEngine.h"
#include "runtime/engines/MLXOCRInferenceEngine.h"
#include "runtime/languagemodel/LocalLLMStrategy.h"
#include "runtime/languagemodel/MLXLLMLoader.h"
#include "runtime/models/HubModelFetcher.h"
#include "runtime/models/ModelManager.h"
#include "runtime/models/UserDefaults.h"
#include "runtime/startup/AppInitializer.h"
#include "runtime/startup/ModelFetchMonitor.h"
#include "storeadapter/SemblantKitManager.h"
#include "vectorstore/SemblantModelSource.h"
#include "vectorstore/TextEmbedder.h"

namespace mindloom {

using platform::files::AppPaths;

AppServices::AppServices() : AppServices(Options{}) {}

AppServices::AppServices(Options options) {
  const std::filesystem::path documents = AppPaths::documentsFolder();
  // The model runtime first: the registry's embedding width comes from it.
  m_graphStores = std::make_unique<KnowledgeGraphStoreCache>();
  m_modelManager = std::make_unique<ModelManager>(options.sleep);
  m_deviceDetector = std::make_unique<DeviceDetector>(options.systemRoot);
  m_embeddingLoader = std::make_unique<MLXEmbeddingLoader>();
  m_embeddingService =
      std::make_shared<EmbeddingService>(*m_embeddingLoader, m_deviceDetector.get(), m_modelManager.get());
  // Each knowledge base's vector store embeds with the default model of the vector store
  // (a static model), fetched through the model hub of the settings; the download overlay
  // shows that fetch.
  m_modelFetches = std::make_unique<ModelFetchMonitor>();
  m_modelFetcher = std::make_shared<HubModelFetcher>(
      hubEndpointSetting(UserDefaults(AppPaths::settingsFile())), std::filesystem::path(),
      [monitor = m_modelFetches.get()](const ModelFetchReport& report) { monitor->report(report); });
  m_vectorStores = std::make_shared<SemblantKitManager>(documents, [fetcher = m_modelFetcher] {
    return std::make_shared<semblant::TextEmbedder>(semblant::SemblantModelSource::defaultSource(), fetcher);
  });
  // The stores.
  KnowledgeBaseManager::Services registryServices;
  registryServices.embeddingDimensions = m_embeddingService;
  registryServices.vectorStorage = m_vectorStores;
  registryServices.graphStores = m_graphStores.get();
  m_knowledgeBases = std::make_unique<KnowledgeBaseManager>(documents, registryServices);
  m_chatHistory = std::make_unique<ChatHistoryStore>(documents / ChatHistoryStore::kFileName);
  // The chat model, the port every language-model call goes through, and the strategy that
  // turns a conversation into a request to it.
  m_inferenceEngine = std::make_unique<MLXInferenceEngine>();
  m_visionLoader = std::make_unique<MLXVLMLoader>();
  m_ocrEngine = std::make_unique<MLXOCRInferenceEngine>(*m_visionLoader);
  m_chatModelLoader = std::make_shared<MLXLLMLoader>();
  m_llmStrategy = std::make_unique<LocalLLMStrategy>(*m_chatModelLoader, m_deviceDetector.get(),
                                                     m_modelManager.get(), m_inferenceEngine.get());
  // The import pipeline.
  m_ocr = std::make_unique<OCRService>();
  m_fileIngestion = std::make_unique<FileIngestionService>(*m_ocr);
  m_analysisModel = std::make_unique<LocalLLMStrategyChat>(*m_llmStrategy);
  KnowledgeBaseManager* registry = m_knowledgeBases.get();
  FileIngestionService* fileIngestion = m_fileIngestion.get();
  m_analysis = std::make_unique<AnalysisService>(AnalysisService::Services{
      [fileIngestion](const std::filesystem::path& file, std::stop_token stop) {
        return fileIngestion->extractText(file, stop);
      },
      m_vectorStores.get(), m_graphStores.get(),
      [registry](const Uuid& knowledgeBaseId) { return registry->databaseURL(knowledgeBaseId); },
      m_analysisModel.get()});
  m_importTasks = std::make_unique<ImportTaskManager>(documents, *m_knowledgeBases, *m_analysis);
  // Without its embedding model the running import cannot store a file, and would only start
  // the download again with its next one: cancelling the download cancels that import too.
  m_modelFetches->setCancelAction([this] {
    m_modelFetcher->cancel();
    if (const std::optional<Uuid> running = m_importTasks->runningTaskId())
      m_importTasks->cancelTask(*running);
  });
  // The start-up coordinator that drives the model runtime.
  m_appInitializer =
      std::make_unique<AppInitializer>(*m_modelManager, *m_deviceDetector, m_chatModelLoader, options.sleep);
  // Search and chat.
  SemblantKitManager* vectorStores = m_vectorStores.get();
  m_searchTool = std::make_unique<KBToolService>(KBToolService::Services{
      [vectorStores](const std::string& query, const KnowledgeBaseMetadata& knowledgeBase,
                     std::int64_t numResults, std::optional<double> threshold) {
        return vectorStores->search(query, knowledgeBase, numResults, threshold);
      },
      m_graphStores.get(),
      [registry](const Uuid& knowledgeBaseId) { return registry->databaseURL(knowledgeBaseId); }});
  m_chatService = std::make_unique<ChatService>(*m_chatModelLoader);
  m_chatAnswers = std::make_unique<LocalLLMStrategyAnswers>(*m_llmStrategy);
  m_chatPipeline = std::make_unique<ChatPipeline>(
      ChatGeneration::Services{m_knowledgeBases.get(), m_chatService.get(), m_searchTool.get(),
                               m_chatAnswers.get(), m_deviceDetector.get()});
}

AppServices::~AppServices() {
  shutDown();
  // An answer still being generated stops here; its stored answer keeps what had arrived.
  m_chatPipeline.reset();
  m_chatAnswers.reset();
  m_chatService.reset();
  m_searchTool.reset();
  m_appInitializer.reset();
  m_importTasks.reset();  // stops its run; the task comes back paused at the next launch
  m_analysis.reset();
  m_analysisModel.reset();
  m_fileIngestion.reset();
  m_ocr.reset();
  m_llmStrategy.reset();
  m_chatModelLoader.reset();
  m_ocrEngine.reset();
  m_visionLoader.reset();
  m_inferenceEngine.reset();
  m_chatHistory.reset();  // writes the end of an answer that was still streaming
  m_knowledgeBases.reset();
  m_vectorStores.reset();
  m_embeddingService.reset();
  m_embeddingLoader.reset();
  m_modelFetcher.reset();
  m_modelFetches.reset();
  m_deviceDetector.reset();
  m_modelManager.reset();
  m_graphStores.reset();
}

void AppServices::shutDown() {
  if (m_isShutDown) return;
  m_isShutDown = true;
  QCoro::waitFor(m_appInitializer->shutDown());
  // A fetch of the embedding model runs inside an import's file; stopped here, the import run
  // below ends within its stop time rather than after the whole download. The run is asked to
  // stop first, so that the failed fetch reads as the stop and no file is marked failed by it.
  m_importTasks->stopRun();
  m_modelFetcher->close();
  // An import run stops in the middle of its file, which it does again at the next launch
  // (the task comes back paused). Its model call may be on the pool, so this goes first; the
  // call generates on that thread and ends within one decoding step of the run's stop.
  m_importTasks.reset();
  // A chat answer stops within one decoding step; its keyword request runs on the pool.
  m_chatPipeline->stopAll();
  // Background model loads hold the loader, and a deleted knowledge base's files go on the
  // pool too; both must end before the services they use do.
  QThreadPool::globalInstance()->waitForDone();
}

}  // namespace mindloom
