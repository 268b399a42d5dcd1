#pragma once

// One launch of the import pipeline over a documents folder, composed as the application
// composes it around a test's text reader, embedder and model, for the tests that stop, quit
// or kill imports and then look at what the knowledge base holds.

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/AnalysisService.h"
#include "ingest/ImportTaskManager.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "storeadapter/SemblantKitManager.h"
#include "vectorstore/SemblantKit.h"

namespace mindloom::testing {

// A registry that asks no one for the embedding width.
class NoEmbeddingDimension : public EmbeddingDimensionSource {
 public:
  QFuture<std::optional<std::int64_t>> currentEmbeddingDimension() override {
    return QtFuture::makeReadyFuture(std::optional<std::int64_t>());
  }
};

// The file's bytes as its text.
inline std::string readFileBytes(const std::filesystem::path& file, std::stop_token = {}) {
  std::ifstream stream(file, std::ios::binary);
  std::stringstream buffer;
  buffer << stream.rdbuf();
  return buffer.str();
}

// The name of file N of these tests: "file-07.txt".
inline std::string importFileName(int index) {
  return (index < 10 ? "file-0" : "file-") + std::to_string(index) + ".txt";
}

class ImportLaunch {
 public:
  // Every argument must outlive the launch.
  ImportLaunch(const std::filesystem::path& documents, AnalysisService::TextExtractor extractText,
               SemblantKitManager::EmbedderFactory makeEmbedder, LanguageModelChat& model)
      : m_registry(documents, {std::make_shared<NoEmbeddingDimension>(), nullptr, &m_graphStores}),
        m_vectorStores(documents, std::move(makeEmbedder)),
        m_analysis({std::move(extractText), &m_vectorStores, &m_graphStores,
                    [this](const Uuid& id) { return m_registry.databaseURL(id); }, &model}),
        m_queue(std::make_unique<ImportTaskManager>(documents, m_registry, m_analysis)) {}
  ~ImportLaunch() { quit(); }
  ImportLaunch(const ImportLaunch&) = delete;
  ImportLaunch& operator=(const ImportLaunch&) = delete;

  KnowledgeBaseManager& registry() { return m_registry; }
  ImportTaskManager& queue() { return *m_queue; }
  const KnowledgeBaseMetadata& knowledgeBase() const { return m_registry.knowledgeBases().front(); }
  // The process ends the way the application's quit ends it: the queue goes first.
  void quit() { m_queue.reset(); }

  // Runs the event loop until no run is under way, and then the reports the run queued before
  // it ended; false after 30 s without a change.
  bool waitForRunEnd() {
    QSignalSpy changed(m_queue.get(), &ImportTaskManager::runningTaskIdChanged);
    while (m_queue->runningTaskId())
      if (!changed.wait(30'000)) return false;
    QCoreApplication::processEvents();
    return true;
  }

  std::vector<GraphNode> nodes(NodeType type) {
    std::vector<GraphNode> found;
    for (GraphNode& node :
         m_graphStores.store(m_registry.databaseURL(knowledgeBase().id))->fetchGraph().nodes)
      if (node.type == type) found.push_back(std::move(node));
    return found;
  }
  std::vector<std::string> labels(NodeType type) {
    std::vector<std::string> result;
    for (const GraphNode& node : nodes(type)) result.push_back(node.label);
    return result;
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
  AnalysisService m_analysis;
  std::unique_ptr<ImportTaskManager> m_queue;
};

// The knowledge base holds exactly the first `count` files of the task (ImportScript.h's texts
// and answers), each once: a document node and a vector document under the file's id, its
// entity, and the entity they share.
inline void expectFirstFiles(ImportLaunch& launch, const Uuid& taskId, int count) {
  std::vector<std::string> names, entities;
  std::vector<Uuid> ids;
  for (int index = 0; index < count; ++index) {
    names.push_back(importFileName(index));
    entities.push_back("Topic " + std::to_string(index));
    ids.push_back(AnalysisService::documentId(taskId, index));
  }
  if (count > 0) entities.push_back("Shared Entity");
  const std::vector<GraphNode> documents = launch.nodes(NodeType::Document);
  std::vector<std::string> documentNames;
  for (const GraphNode& document : documents) {
    documentNames.push_back(document.label);
    EXPECT_THAT(ids, ::testing::Contains(document.id)) << document.label;
  }
  EXPECT_THAT(documentNames, ::testing::UnorderedElementsAreArray(names));
  EXPECT_THAT(launch.labels(NodeType::Entity), ::testing::UnorderedElementsAreArray(entities));
  EXPECT_THAT(launch.vectorDocuments(), ::testing::UnorderedElementsAreArray(ids));
}

}  // namespace mindloom::testing
