/*
 * Holds references to the knowledge-base and import managers, owns the graph queries, and
 * remembers the last import folder for this run.
 */
#include "browser/BrowserServices.h"

#include <QStandardPaths>

#include "browser/GraphQueries.h"

namespace mindloom {

BrowserServices::BrowserServices(KnowledgeBaseManager& knowledgeBases, ImportTaskManager& importTasks,
                                 std::unique_ptr<GraphQueries> graph, QObject* parent)
    : QObject(parent),
      m_knowledgeBases(knowledgeBases),
      m_importTasks(importTasks),
      m_graph(std::move(graph)) {}

BrowserServices::~BrowserServices() = default;

QUrl BrowserServices::lastImportFolder() const {
  // Any address that is not a local file, including the unset one, gives the home folder.
  if (m_lastImportFolder.isLocalFile()) return m_lastImportFolder;
  return QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
}

}  // namespace mindloom
