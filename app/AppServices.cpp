#include "app/AppServices.h"

#include <QCoroTask>
#include <QThreadPool>

#include "model/ChatHistoryStore.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/files/AppPaths.h"
#include "runtime/AppInitializer.h"
#include "runtime/DeviceDetector.h"
#include "runtime/MLXInferenceEngine.h"
#include "runtime/MLXLLMLoader.h"
#include "runtime/MLXOCRInferenceEngine.h"
#include "runtime/ModelManager.h"

namespace mindloom {

using platform::files::AppPaths;

AppServices::AppServices() : AppServices(Options{}) {}

AppServices::AppServices(Options options) {
  // The stores. The embedding width and the vector stores come with the import pipeline; until
  // then the registry records the default width and has no vector store to remove.
  m_graphStores = std::make_unique<KnowledgeGraphStoreCache>();
  KnowledgeBaseManager::Services registryServices;
  registryServices.graphStores = m_graphStores.get();
  m_knowledgeBases = std::make_unique<KnowledgeBaseManager>(AppPaths::documentsFolder(), registryServices);
  m_chatHistory =
      std::make_unique<ChatHistoryStore>(AppPaths::documentsFolder() / ChatHistoryStore::kFileName);
  // The model runtime and the start-up coordinator that drives it.
  m_modelManager = std::make_unique<ModelManager>(options.sleep);
  m_deviceDetector = std::make_unique<DeviceDetector>(options.systemRoot);
  m_inferenceEngine = std::make_unique<MLXInferenceEngine>();
  m_visionLoader = std::make_unique<MLXVLMLoader>();
  m_ocrEngine = std::make_unique<MLXOCRInferenceEngine>(*m_visionLoader);
  m_chatModelLoader = std::make_shared<MLXLLMLoader>();
  m_appInitializer =
      std::make_unique<AppInitializer>(*m_modelManager, *m_deviceDetector, m_chatModelLoader, options.sleep);
}

AppServices::~AppServices() {
  shutDown();
  m_appInitializer.reset();
  m_chatModelLoader.reset();
  m_ocrEngine.reset();
  m_visionLoader.reset();
  m_inferenceEngine.reset();
  m_deviceDetector.reset();
  m_modelManager.reset();
  m_chatHistory.reset();  // writes the end of an answer that was still streaming
  m_knowledgeBases.reset();
  m_graphStores.reset();
}

void AppServices::shutDown() {
  if (m_isShutDown) return;
  m_isShutDown = true;
  QCoro::waitFor(m_appInitializer->shutDown());
  // Background model loads hold the loader, and a deleted knowledge base's files go on the
  // pool too; both must end before the services they use do.
  QThreadPool::globalInstance()->waitForDone();
}

}  // namespace mindloom
