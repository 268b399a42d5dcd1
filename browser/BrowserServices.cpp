#include "browser/BrowserServices.h"

#include "browser/GraphQueries.h"

namespace mindloom {

BrowserServices::BrowserServices(KnowledgeBaseManager& knowledgeBases, ImportTaskManager& importTasks,
                                 FileIngestionService& fileIngestion, std::unique_ptr<GraphQueries> graph,
                                 QObject* parent)
    : QObject(parent),
      m_knowledgeBases(knowledgeBases),
      m_importTasks(importTasks),
      m_fileIngestion(fileIngestion),
      m_graph(std::move(graph)) {}

BrowserServices::~BrowserServices() = default;

}  // namespace mindloom
