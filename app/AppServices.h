#pragma once

#include <filesystem>
#include <memory>

#include "runtime/models/CancellableSleep.h"

namespace mindloom {

class AnalysisService;
class AppInitializer;
class ChatHistoryStore;
class ChatPipeline;
class ChatService;
class DeviceDetector;
class EmbeddingService;
class FileIngestionService;
class HubModelFetcher;
class ImportTaskManager;
class KBToolService;
class KnowledgeBaseManager;
class KnowledgeGraphStoreCache;
class LocalLLMStrategy;
class LocalLLMStrategyAnswers;
class LocalLLMStrategyChat;
class MLXEmbeddingLoader;
class MLXInferenceEngine;
class MLXLLMLoader;
class MLXOCRInferenceEngine;
class MLXVLMLoader;
class ModelFetchMonitor;
class ModelManager;
class OCRService;
class SemblantKitManager;

// The composition root: creates the application's services in dependency order, hands each
// the others it needs, owns them all, and destroys them in reverse order. Nothing else creates
// a service, so every screen sees the same instances.
//
// Folders come from AppPaths as they are at construction. Main thread only, created after the
// application object and destroyed before it.
class AppServices {
 public:
  struct Options {
    // Where device detection reads the machine ("/" for this one).
    std::filesystem::path systemRoot = "/";
    // How the model manager and the start-up coordinator pause (sleepFor when empty).
    SleepFunction sleep{};
  };

  AppServices();
  explicit AppServices(Options options);
  // Calls shutDown() if nobody did, then destroys the services, newest first.
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  // Ends the work still running, for the application to quit: the start-up coordinator closes
  // its prompt and cancels a download, the vector store's model fetch stops and fetches no
  // more (the partial files of both stay for resuming), an import run stops in the middle of its
  // file (done again at the next launch) and the import queue goes (importTasks() is then
  // unusable), a chat answer stops, and the call returns once every sequence of the coordinator
  // and every job on the worker pool (model loads, the removal of deleted knowledge bases) has
  // ended, so nothing writes after exit. Runs the event loop meanwhile. Idempotent.
  void shutDown();

  KnowledgeGraphStoreCache& graphStores() { return *m_graphStores; }
  KnowledgeBaseManager& knowledgeBases() { return *m_knowledgeBases; }
  ChatHistoryStore& chatHistory() { return *m_chatHistory; }
  ModelManager& modelManager() { return *m_modelManager; }
  DeviceDetector& deviceDetector() { return *m_deviceDetector; }
  MLXInferenceEngine& inferenceEngine() { return *m_inferenceEngine; }
  MLXOCRInferenceEngine& ocrEngine() { return *m_ocrEngine; }
  MLXLLMLoader& chatModelLoader() { return *m_chatModelLoader; }
  LocalLLMStrategy& llmStrategy() { return *m_llmStrategy; }
  SemblantKitManager& vectorStores() { return *m_vectorStores; }
  EmbeddingService& embeddingService() { return *m_embeddingService; }
  FileIngestionService& fileIngestion() { return *m_fileIngestion; }
  AnalysisService& analysis() { return *m_analysis; }
  ImportTaskManager& importTasks() { return *m_importTasks; }
  AppInitializer& appInitializer() { return *m_appInitializer; }
  // The vector store's own model fetches (the embedding model, at the first import).
  ModelFetchMonitor& modelFetches() { return *m_modelFetches; }
  const std::shared_ptr<HubModelFetcher>& modelFetcher() const { return m_modelFetcher; }
  KBToolService& searchTool() { return *m_searchTool; }
  ChatService& chatService() { return *m_chatService; }
  ChatPipeline& chatPipeline() { return *m_chatPipeline; }

 private:
  // In creation order; destroyed from the bottom up.
  std::unique_ptr<KnowledgeGraphStoreCache> m_graphStores;
  std::unique_ptr<ModelManager> m_modelManager;
  std::unique_ptr<DeviceDetector> m_deviceDetector;
  std::unique_ptr<MLXEmbeddingLoader> m_embeddingLoader;
  std::unique_ptr<ModelFetchMonitor> m_modelFetches;
  std::shared_ptr<HubModelFetcher> m_modelFetcher;       // shared with every knowledge base's embedder
  std::shared_ptr<EmbeddingService> m_embeddingService;  // shared with the registry
  std::shared_ptr<SemblantKitManager> m_vectorStores;    // shared with the registry
  std::unique_ptr<KnowledgeBaseManager> m_knowledgeBases;
  std::unique_ptr<ChatHistoryStore> m_chatHistory;
  std::unique_ptr<MLXInferenceEngine> m_inferenceEngine;
  std::unique_ptr<MLXVLMLoader> m_visionLoader;
  std::unique_ptr<MLXOCRInferenceEngine> m_ocrEngine;
  std::shared_ptr<MLXLLMLoader> m_chatModelLoader;  // shared with the coordinator's background loads
  std::unique_ptr<LocalLLMStrategy> m_llmStrategy;
  std::unique_ptr<OCRService> m_ocr;
  std::unique_ptr<FileIngestionService> m_fileIngestion;
  std::unique_ptr<LocalLLMStrategyChat> m_analysisModel;
  std::unique_ptr<AnalysisService> m_analysis;
  std::unique_ptr<ImportTaskManager> m_importTasks;
  std::unique_ptr<AppInitializer> m_appInitializer;
  std::unique_ptr<KBToolService> m_searchTool;
  std::unique_ptr<ChatService> m_chatService;
  std::unique_ptr<LocalLLMStrategyAnswers> m_chatAnswers;
  std::unique_ptr<ChatPipeline> m_chatPipeline;
  bool m_isShutDown = false;
};

}  // namespace mindloom
