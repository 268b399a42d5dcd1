#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <cstdint>
#include <map>
#include <optional>

#include "model/ImportTask.h"
#include "model/KnowledgeBaseMetadata.h"
#include "model/KnowledgeGraph.h"

namespace mindloom {

class BrowserServices;
class ImportProgressBannerViewModel;
class KnowledgeBaseListViewModel;

// The screen of one knowledge base: its name and creation date, its node counts (chunks left
// out), the view mode (node list, 3D graph, 2D graph) with the graph those modes draw, the
// empty state, importing a file or a folder, and the import banner of the knowledge base's
// active import (its first task that is running or paused), or else of its last ended import
// with failures until the user closes it (ImportTaskManager::bannerTask).
//
// Counts are read when the screen is made, when its record changes, on every tick of a
// 2-second refresh timer while an import is active (the timer starts with every import request
// and whenever the active import runs, and stops when it ends, after which the counts are read
// once more). The graph
// is read, chunks and the edges touching them removed, only for the graph modes and only while
// it is empty.
//
// A graph database that cannot be opened or read is not shown as an empty knowledge base: the
// screen shows the unreadable state (readFailure) in place of the empty state, the list and the
// graph modes, and no node count; the counts read before stay. Nothing on disk is changed for
// it. Every read tries again (the graph-store cache opens a file that failed anew), so a
// screen made afresh, when the user comes back to the knowledge base, reads it again.
//
// Main thread only. Made from QML with its services and the knowledge base's id (or in C++ by
// setting both); it starts once it has both. The services must outlive it.
class KnowledgeBaseDetailViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("browser/BrowserServices.h")
  Q_MOC_INCLUDE("browser/ImportProgressBannerViewModel.h")
  Q_MOC_INCLUDE("browser/KnowledgeBaseListViewModel.h")
  Q_PROPERTY(mindloom::BrowserServices* services READ services WRITE setServices NOTIFY servicesChanged)
  // The identifier as text, in either case, with or without braces (a QUuid given from QML
  // arrives as "{...}").
  Q_PROPERTY(
      QString knowledgeBaseId READ knowledgeBaseId WRITE setKnowledgeBaseId NOTIFY knowledgeBaseChanged)
  Q_PROPERTY(QString name READ name NOTIFY knowledgeBaseChanged)
  // "Created " and the creation date with an abbreviated date and a shortened time.
  Q_PROPERTY(QString createdText READ createdText NOTIFY knowledgeBaseChanged)
  // Nodes that are not chunks.
  Q_PROPERTY(int nodeCount READ nodeCount NOTIFY countsChanged)
  // The node count badge: shown unless the graph could not be read, when there is no count to show.
  Q_PROPERTY(bool showsNodeCount READ showsNodeCount NOTIFY readFailureChanged)
  // The node list's identity: the node count, "-" and the number of node kinds ("120-2").
  Q_PROPERTY(QString listIdentity READ listIdentity NOTIFY countsChanged)
  Q_PROPERTY(ViewMode viewMode READ viewMode WRITE setViewMode NOTIFY viewModeChanged)
  Q_PROPERTY(QStringList viewModeLabels READ viewModeLabels CONSTANT)
  Q_PROPERTY(bool showsViewModePicker READ showsViewModePicker NOTIFY countsChanged)
  // No nodes and no active import, and the graph was read.
  Q_PROPERTY(bool showsEmptyState READ showsEmptyState NOTIFY emptyStateChanged)
  // Why the graph database could not be opened or read (its counts, or the graph the graph
  // modes draw), as the user is told (platform::describeForUser); empty when it was read. While
  // there is one, the unreadable state shows kUnreadableTitle, it and kUnreadableHint in place
  // of the list and the graph modes.
  Q_PROPERTY(QString readFailure READ readFailure NOTIFY readFailureChanged)
  Q_PROPERTY(bool showsUnreadableState READ showsUnreadableState NOTIFY readFailureChanged)
  Q_PROPERTY(QString unreadableTitle READ unreadableTitle CONSTANT)
  Q_PROPERTY(QString unreadableHint READ unreadableHint CONSTANT)
  Q_PROPERTY(bool hasActiveImport READ hasActiveImport NOTIFY activeImportChanged)
  // The import menu and buttons work only while no import of this knowledge base is active.
  Q_PROPERTY(bool canImport READ canImport NOTIFY activeImportChanged)
  Q_PROPERTY(mindloom::ImportProgressBannerViewModel* banner READ banner CONSTANT)
  // Replaced by a fresh list whenever listIdentity changes.
  Q_PROPERTY(mindloom::KnowledgeBaseListViewModel* nodeList READ nodeList NOTIFY nodeListChanged)
  Q_PROPERTY(bool hasGraph READ hasGraph NOTIFY graphChanged)
  Q_PROPERTY(int graphNodeCount READ graphNodeCount NOTIFY graphChanged)
  Q_PROPERTY(int graphEdgeCount READ graphEdgeCount NOTIFY graphChanged)
  Q_PROPERTY(bool isLoadingGraph READ isLoadingGraph NOTIFY isLoadingGraphChanged)
  Q_PROPERTY(bool isRefreshTimerActive READ isRefreshTimerActive NOTIFY refreshTimerChanged)
  // The file chooser's filters: the kinds of file an import reads.
  Q_PROPERTY(QStringList importNameFilters READ importNameFilters CONSTANT)
  Q_PROPERTY(QUrl importStartFolder READ importStartFolder NOTIFY importStartFolderChanged)
  // The "Import Failed" alert: why the knowledge base's latest import request made no task
  // (ImportTaskManager::importRefusal); empty when there is nothing to tell.
  Q_PROPERTY(QString importRefusal READ importRefusal NOTIFY importRefusalChanged)

 public:
  enum class ViewMode { List, ThreeD, TwoD };
  Q_ENUM(ViewMode)

  static constexpr int kRefreshIntervalMilliseconds = 2000;
  static constexpr const char* kUnreadableTitle = "This knowledge base could not be read";
  static constexpr const char* kUnreadableHint =
      "To try again, open this knowledge base again from the sidebar.";

  explicit KnowledgeBaseDetailViewModel(QObject* parent = nullptr);
  ~KnowledgeBaseDetailViewModel() override;

  BrowserServices* services() const { return m_services; }
  void setServices(BrowserServices* services);
  QString knowledgeBaseId() const;
  void setKnowledgeBaseId(const QString& id);

  QString name() const;
  QString createdText() const;
  int nodeCount() const { return static_cast<int>(m_nodeCount); }
  const std::map<NodeType, std::int64_t>& nodeTypeCounts() const { return m_nodeTypeCounts; }
  QString listIdentity() const;
  ViewMode viewMode() const { return m_viewMode; }
  void setViewMode(ViewMode mode);
  QStringList viewModeLabels() const;
  bool showsViewModePicker() const { return m_nodeCount > 0 && !showsUnreadableState(); }
  bool showsNodeCount() const { return !showsUnreadableState(); }
  bool showsEmptyState() const { return m_nodeCount == 0 && !m_activeTask && !showsUnreadableState(); }
  QString readFailure() const { return m_countsFailure.isEmpty() ? m_graphFailure : m_countsFailure; }
  bool showsUnreadableState() const { return !readFailure().isEmpty(); }
  QString unreadableTitle() const { return QString::fromUtf8(kUnreadableTitle); }
  QString unreadableHint() const { return QString::fromUtf8(kUnreadableHint); }
  bool hasActiveImport() const { return m_activeTask.has_value(); }
  bool canImport() const { return !m_activeTask; }
  ImportProgressBannerViewModel* banner() const { return m_banner; }
  KnowledgeBaseListViewModel* nodeList() const { return m_nodeList; }
  const KnowledgeGraph& graph() const { return m_graph; }
  bool hasGraph() const { return !m_graph.nodes.empty(); }
  int graphNodeCount() const { return static_cast<int>(m_graph.nodes.size()); }
  int graphEdgeCount() const { return static_cast<int>(m_graph.edges.size()); }
  bool isLoadingGraph() const { return m_isLoadingGraph; }
  bool isRefreshTimerActive() const { return m_refreshTimer.isActive(); }
  QStringList importNameFilters() const;
  // Where the import dialogs open: the folder they were last in, else the home folder.
  QUrl importStartFolder() const;
  // The knowledge base's first task that is running or paused.
  const std::optional<ImportTask>& activeImportTask() const { return m_activeTask; }

  // Reads the counts again.
  Q_INVOKABLE void loadNodeCounts();
  // Reads the graph (the graph modes' placeholder asks for it when it comes on screen).
  Q_INVOKABLE void loadGraph();
  // The node list's "View in Graph": the 3D graph, read first when it is empty.
  Q_INVOKABLE void switchToGraph();
  // "Import File": one file, from the file chooser, whose folder the dialogs start in next.
  Q_INVOKABLE void importFile(const QUrl& file);
  // "Import Folder": every visible regular file in the folder and below it (symbolic links
  // and hidden entries left out), collected by the queue on a worker thread; the task is made
  // also when the screen goes meanwhile, and a folder that makes none is told by
  // importRefusal. `shownFolder` is the folder the dialog showed when it was accepted: it is
  // the one imported when the dialog reports none, and the dialogs start next in it when the
  // folder was taken from inside it, else in the folder's parent.
  Q_INVOKABLE void importFolder(const QUrl& folder, const QUrl& shownFolder = QUrl());
  // The screen left: the refresh timer stops.
  Q_INVOKABLE void disappear();
  QString importRefusal() const;
  // The "Import Failed" alert's "OK".
  Q_INVOKABLE void dismissImportRefusal();

  // One tick of the refresh timer: the counts again while an import is active.
  void refreshTick();

 signals:
  void servicesChanged();
  void knowledgeBaseChanged();
  void countsChanged();
  void viewModeChanged();
  void emptyStateChanged();
  void activeImportChanged();
  void nodeListChanged();
  void graphChanged();
  void isLoadingGraphChanged();
  void refreshTimerChanged();
  // An import request went to the queue (whether or not it made a task).
  void importRequested();
  void importStartFolderChanged();
  void importRefusalChanged();
  void readFailureChanged();

 private:
  void rememberImportFolder(const QUrl& folder);
  void start();
  void readKnowledgeBase();
  void applyNodeCounts(std::int64_t nodeCount, std::map<NodeType, std::int64_t> counts);
  void applyGraph(KnowledgeGraph graph);
  // Sets one of the two failures below to `text`, telling what changes with it.
  void setReadFailure(QString& failure, const QString& text);
  void followImportTasks();
  void showBannerTask();
  void followRunningTask();
  void requestImport(const std::vector<std::filesystem::path>& files);
  void importWasRequested();
  void startRefreshTimer();
  void stopRefreshTimer();
  void makeNodeList();
  KnowledgeBaseMetadata knowledgeBaseForImport() const;

  BrowserServices* m_services = nullptr;
  Uuid m_knowledgeBaseId;
  bool m_hasKnowledgeBaseId = false;
  bool m_started = false;
  // The registry's record; none when it is not (or no longer) registered.
  std::optional<KnowledgeBaseMetadata> m_knowledgeBase;
  std::int64_t m_nodeCount = 0;
  std::map<NodeType, std::int64_t> m_nodeTypeCounts;  // never holds chunks
  ViewMode m_viewMode = ViewMode::List;
  KnowledgeGraph m_graph;
  bool m_isLoadingGraph = false;
  // Why the last counts read, and the last graph read, failed; empty when they did not.
  QString m_countsFailure;
  QString m_graphFailure;
  std::optional<ImportTask> m_activeTask;
  QTimer m_refreshTimer;
  // Each read takes a new number; a result carrying an older one is dropped.
  quint64 m_countsGeneration = 0;
  quint64 m_graphGeneration = 0;
  ImportProgressBannerViewModel* const m_banner;     // child
  KnowledgeBaseListViewModel* m_nodeList = nullptr;  // child, replaced with the list identity
};

}  // namespace mindloom
