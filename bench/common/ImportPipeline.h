#pragma once

// The import pipeline of the import benchmarks, composed over a fresh documents folder as the
// application composes it (text recognition, text extraction, the graph stores, the vector
// stores over a Model2Vec model in a folder, the registry, the analysis and the queue) around a
// benchmark's probes: a wrapper of the store's embedder, one of the text extraction, and the
// model.

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extract/FileIngestionService.h"
#include "extract/OCRService.h"
#include "ingest/AnalysisService.h"
#include "ingest/ImportTaskManager.h"
#include "ingest/LanguageModelChat.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "storeadapter/SemblantKitManager.h"
#include "vectorstore/SemblantModelFetcher.h"
#include "vectorstore/SemblantModelSource.h"
#include "vectorstore/TextEmbedder.h"

namespace mindloom::bench {

// A registry that asks no one for the embedding width.
class NoEmbeddingDimension : public EmbeddingDimensionSource {
 public:
  QFuture<std::optional<std::int64_t>> currentEmbeddingDimension() override {
    return QtFuture::makeReadyFuture(std::optional<std::int64_t>());
  }
};

class ImportPipeline {
 public:
  // The store's embedder, as the benchmark wraps it.
  using WrapEmbedder =
      std::function<std::shared_ptr<semblant::SemblantEmbedder>(std::shared_ptr<semblant::SemblantEmbedder>)>;
  // The analysis's text extraction, given the application's extraction to call.
  using Extract = std::function<std::string(FileIngestionService& extraction,
                                            const std::filesystem::path& file, std::stop_token stop)>;

  // Creates the documents folder and a knowledge base named `name` in it, and loads the embedding
  // model, so that no timing includes the load. `model` must outlive the pipeline.
  ImportPipeline(const std::filesystem::path& documents, const std::filesystem::path& embeddingModel,
                 WrapEmbedder wrapEmbedder, Extract extract, LanguageModelChat& model,
                 const std::string& name)
      : ImportPipeline(documents,
                       semblant::SemblantModelSource::folder(
                           embeddingModel, semblant::SemblantModelSource::ModelType::Model2Vec),
                       nullptr, std::move(wrapEmbedder), std::move(extract), model, name) {
    m_vectorStores->store(m_knowledgeBase);
  }
  // The same with the Model2Vec model of the model hub's repository `embeddingModelId`, which
  // `fetcher` downloads when the run first opens the store: that download is part of the run.
  ImportPipeline(const std::filesystem::path& documents, const std::string& embeddingModelId,
                 std::shared_ptr<semblant::SemblantModelFetcher> fetcher, WrapEmbedder wrapEmbedder,
                 Extract extract, LanguageModelChat& model, const std::string& name)
      : ImportPipeline(documents,
                       semblant::SemblantModelSource::id(embeddingModelId,
                                                         semblant::SemblantModelSource::ModelType::Model2Vec),
                       std::move(fetcher), std::move(wrapEmbedder), std::move(extract), model, name) {}
  ~ImportPipeline() { quit(); }
  ImportPipeline(const ImportPipeline&) = delete;
  ImportPipeline& operator=(const ImportPipeline&) = delete;

  const KnowledgeBaseMetadata& knowledgeBase() const { return m_knowledgeBase; }
  KnowledgeBaseManager& registry() { return m_registry; }
  KnowledgeGraphStoreCache& graphStores() { return m_graphStores; }
  SemblantKitManager& vectorStores() { return *m_vectorStores; }
  // Unusable after quit().
  ImportTaskManager& queue() { return *m_queue; }
  // Ends as the application's quit ends it: the queue goes, stopping its run.
  void quit() { m_queue.reset(); }

  // Runs the event loop until no run is under way; when it ended.
  std::chrono::steady_clock::time_point waitForRunEnd() {
    QEventLoop loop;
    QObject::connect(m_queue.get(), &ImportTaskManager::runningTaskIdChanged, &loop, [&] {
      if (!m_queue->runningTaskId()) loop.quit();
    });
    if (m_queue->runningTaskId()) loop.exec();
    return std::chrono::steady_clock::now();
  }

 private:
  ImportPipeline(const std::filesystem::path& documents, semblant::SemblantModelSource embeddingModel,
                 std::shared_ptr<semblant::SemblantModelFetcher> fetcher, WrapEmbedder wrapEmbedder,
                 Extract extract, LanguageModelChat& model, const std::string& name)
      : m_documents(documents),
        m_extraction(m_ocr),
        m_vectorStores(std::make_shared<SemblantKitManager>(
            documents,
            [embeddingModel = std::move(embeddingModel), fetcher = std::move(fetcher),
             wrapEmbedder = std::move(wrapEmbedder)] {
              return wrapEmbedder(std::make_shared<semblant::TextEmbedder>(embeddingModel, fetcher));
            })),
        m_registry(documents, {std::make_shared<NoEmbeddingDimension>(), m_vectorStores, &m_graphStores}),
        m_analysis(
            {[this, extract = std::move(extract)](const std::filesystem::path& file, std::stop_token stop) {
               return extract(m_extraction, file, stop);
             },
             m_vectorStores.get(), &m_graphStores,
             [this](const Uuid& id) { return m_registry.databaseURL(id); }, &model}) {
    auto created = m_registry.createKnowledgeBase(name);
    while (!created.isFinished()) QCoreApplication::processEvents();
    m_knowledgeBase = created.result();
    m_queue = std::make_unique<ImportTaskManager>(documents, m_registry, m_analysis);
  }

  // Made before anything opens it.
  struct Folder {
    explicit Folder(const std::filesystem::path& path) { std::filesystem::create_directories(path); }
  } m_documents;
  OCRService m_ocr;
  FileIngestionService m_extraction;
  KnowledgeGraphStoreCache m_graphStores;
  std::shared_ptr<SemblantKitManager> m_vectorStores;
  KnowledgeBaseManager m_registry;
  AnalysisService m_analysis;
  KnowledgeBaseMetadata m_knowledgeBase;
  std::unique_ptr<ImportTaskManager> m_queue;
};

}  // namespace mindloom::bench
