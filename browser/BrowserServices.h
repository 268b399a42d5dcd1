#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QUrl>
#include <memory>

namespace mindloom {

class GraphQueries;
class ImportTaskManager;
class KnowledgeBaseManager;

// What the browser's screens use of the application's services, handed to them as one value:
// the knowledge-base registry, the import queue and the reads of the graph stores. The application makes one
// and gives it to the knowledge-base screen; the screens' view models take what they need from it.
//
// Main thread only. The services must outlive it; it owns the graph queries.
class BrowserServices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")

 public:
  BrowserServices(KnowledgeBaseManager& knowledgeBases, ImportTaskManager& importTasks,
                  std::unique_ptr<GraphQueries> graph, QObject* parent = nullptr);
  ~BrowserServices() override;

  KnowledgeBaseManager& knowledgeBases() const { return m_knowledgeBases; }
  ImportTaskManager& importTasks() const { return m_importTasks; }
  GraphQueries& graph() const { return *m_graph; }

  // The folder the import dialogs were last in, kept for this run; the home folder at first.
  QUrl lastImportFolder() const;
  void setLastImportFolder(const QUrl& folder) { m_lastImportFolder = folder; }

 private:
  KnowledgeBaseManager& m_knowledgeBases;
  ImportTaskManager& m_importTasks;
  const std::unique_ptr<GraphQueries> m_graph;
  QUrl m_lastImportFolder;
};

}  // namespace mindloom
