#include "browser/KnowledgeBaseDetailViewModel.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtConcurrent>
#include <algorithm>
#include <unordered_set>

#include "browser/BrowserServices.h"
#include "browser/GraphQueries.h"
#include "browser/ImportProgressBannerViewModel.h"
#include "browser/KnowledgeBaseListViewModel.h"
#include "ingest/ImportTaskManager.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/async/MainThreadResult.h"
#include "platform/desktop/DateText.h"
#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;
using platform::async::onMainThread;
using platform::desktop::fromQUuid;
using platform::desktop::toQUuid;
using platform::qtcore::toQString;

namespace {

// The extensions of the file chooser: those of the standard kinds it offers (PDF, plain text,
// RTF, PNG, JPEG, JSON, HTML), then the file-name extensions it lists.
constexpr const char* kImportableExtensions[] = {"pdf",  "txt",  "text", "rtf",  "png",   "jpg",  "jpeg",
                                                 "json", "html", "htm",  "md",   "swift", "py",   "js",
                                                 "css",  "c",    "cpp",  "h",    "java",  "kt",   "rs",
                                                 "go",   "csv",  "doc",  "docx", "ppt",   "pptx", "odt"};

}  // namespace

KnowledgeBaseDetailViewModel::KnowledgeBaseDetailViewModel(QObject* parent)
    : QObject(parent), m_banner(new ImportProgressBannerViewModel(this)) {
  m_refreshTimer.setInterval(kRefreshIntervalMilliseconds);
  connect(&m_refreshTimer, &QTimer::timeout, this, &KnowledgeBaseDetailViewModel::refreshTick);
  connect(m_banner, &ImportProgressBannerViewModel::pauseRequested, this, [this] {
    if (m_activeTask) m_services->importTasks().pauseTask(m_activeTask->id);
  });
  connect(m_banner, &ImportProgressBannerViewModel::resumeRequested, this, [this] {
    if (m_activeTask) m_services->importTasks().resumeTask(m_activeTask->id);
  });
  connect(m_banner, &ImportProgressBannerViewModel::cancelRequested, this, [this] {
    if (m_activeTask) m_services->importTasks().cancelTask(m_activeTask->id);
  });
  // "Close" takes the task out of the queue and its file, not only off the screen.
  connect(m_banner, &ImportProgressBannerViewModel::closeRequested, this, [this] {
    if (m_banner->task()) m_services->importTasks().removeTask(m_banner->task()->id);
  });
}

KnowledgeBaseDetailViewModel::~KnowledgeBaseDetailViewModel() = default;

// ---- The knowledge base

void KnowledgeBaseDetailViewModel::setServices(BrowserServices* services) {
  if (m_services == services) return;
  Q_ASSERT(!m_services);  // set once, when the screen is made
  m_services = services;
  emit servicesChanged();
  emit importStartFolderChanged();
  start();
}

QString KnowledgeBaseDetailViewModel::knowledgeBaseId() const {
  return m_hasKnowledgeBaseId ? toQString(m_knowledgeBaseId) : QString();
}

void KnowledgeBaseDetailViewModel::setKnowledgeBaseId(const QString& id) {
  const QUuid parsed = QUuid::fromString(id);
  if (parsed.isNull()) return;
  if (m_hasKnowledgeBaseId && toQUuid(m_knowledgeBaseId) == parsed) return;
  Q_ASSERT(!m_hasKnowledgeBaseId);  // a screen shows one knowledge base for its whole life
  m_knowledgeBaseId = fromQUuid(parsed);
  m_hasKnowledgeBaseId = true;
  emit knowledgeBaseChanged();
  start();
}

void KnowledgeBaseDetailViewModel::start() {
  if (m_started || !m_services || !m_hasKnowledgeBaseId) return;
  m_started = true;
  readKnowledgeBase();
  // A record that changes in the registry (its equality, not its id) reads the counts again.
  connect(&m_services->knowledgeBases(), &KnowledgeBaseManager::knowledgeBasesChanged, this, [this] {
    const std::optional<KnowledgeBaseMetadata> before = m_knowledgeBase;
    readKnowledgeBase();
    if (m_knowledgeBase != before) {
      emit knowledgeBaseChanged();
      if (m_knowledgeBase) loadNodeCounts();
    }
  });
  connect(&m_services->importTasks(), &ImportTaskManager::tasksChanged, this,
          &KnowledgeBaseDetailViewModel::followImportTasks);
  connect(&m_services->importTasks(), &ImportTaskManager::importRefusalsChanged, this,
          &KnowledgeBaseDetailViewModel::importRefusalChanged);
  connect(&m_services->importTasks(), &ImportTaskManager::saveErrorChanged, m_banner,
          [this] { m_banner->setSaveError(m_services->importTasks().saveError()); });
  m_banner->setSaveError(m_services->importTasks().saveError());
  // The active task as the screen finds it is no change of status.
  for (const ImportTask& task : m_services->importTasks().tasks())
    if (ImportTaskManager::activeTaskPredicate(m_knowledgeBaseId)(task)) {
      m_activeTask = task;
      break;
    }
  showBannerTask();
  followRunningTask();
  makeNodeList();
  emit knowledgeBaseChanged();
  emit activeImportChanged();
  emit emptyStateChanged();
  emit importRefusalChanged();
  loadNodeCounts();
}

void KnowledgeBaseDetailViewModel::readKnowledgeBase() {
  m_knowledgeBase.reset();
  for (const KnowledgeBaseMetadata& record : m_services->knowledgeBases().knowledgeBases())
    if (record.id == m_knowledgeBaseId) {
      m_knowledgeBase = record;
      break;
    }
}

QString KnowledgeBaseDetailViewModel::name() const {
  return m_knowledgeBase ? toQString(m_knowledgeBase->name) : QString();
}

QString KnowledgeBaseDetailViewModel::createdText() const {
  if (!m_knowledgeBase) return {};
  return u"Created "_s + platform::desktop::abbreviatedDateShortenedTime(m_knowledgeBase->createdAt);
}

// ---- Counts

void KnowledgeBaseDetailViewModel::loadNodeCounts() {
  if (!m_started) return;
  const quint64 generation = ++m_countsGeneration;
  onMainThread(m_services->graph().nodeCounts(m_knowledgeBaseId), this,
               [this, generation](GraphQueries::NodeCounts counts) {
                 if (generation != m_countsGeneration) return;  // a newer read superseded this one
                 setReadFailure(m_countsFailure, toQString(counts.readFailure));
                 // Counts that could not be read are none: the ones read before stay.
                 if (!counts.readFailure.empty()) return;
                 // The two reads are taken as they come; they may disagree by what an import added between.
                 const auto chunks = counts.byType.find(NodeType::Chunk);
                 const std::int64_t chunkCount = chunks == counts.byType.end() ? 0 : chunks->second;
                 counts.byType.erase(NodeType::Chunk);
                 applyNodeCounts(std::max<std::int64_t>(counts.total - chunkCount, 0),
                                 std::move(counts.byType));
               });
}

void KnowledgeBaseDetailViewModel::applyNodeCounts(std::int64_t nodeCount,
                                                   std::map<NodeType, std::int64_t> counts) {
  const QString identityBefore = listIdentity();
  const bool emptyBefore = showsEmptyState();
  m_nodeCount = nodeCount;
  m_nodeTypeCounts = std::move(counts);
  if (listIdentity() != identityBefore) {
    makeNodeList();
  } else {
    m_nodeList->setCounts(m_nodeCount, m_nodeTypeCounts);
  }
  emit countsChanged();
  if (showsEmptyState() != emptyBefore) emit emptyStateChanged();
  if (m_nodeCount >= 1 && m_viewMode != ViewMode::List && !hasGraph()) loadGraph();
}

QString KnowledgeBaseDetailViewModel::listIdentity() const {
  return QString::number(m_nodeCount) + u'-' + QString::number(m_nodeTypeCounts.size());
}

void KnowledgeBaseDetailViewModel::makeNodeList() {
  KnowledgeBaseListViewModel* old =
      std::exchange(m_nodeList, new KnowledgeBaseListViewModel(m_services->graph(), m_knowledgeBaseId,
                                                               m_nodeCount, m_nodeTypeCounts, this));
  connect(m_nodeList, &KnowledgeBaseListViewModel::switchToGraphRequested, this,
          &KnowledgeBaseDetailViewModel::switchToGraph);
  emit nodeListChanged();
  if (old) {
    old->disappear();
    old->deleteLater();  // the screen lets go of it in this turn of the event loop
  }
}

// ---- View modes and the graph

void KnowledgeBaseDetailViewModel::setViewMode(ViewMode mode) {
  if (m_viewMode == mode) return;
  m_viewMode = mode;
  emit viewModeChanged();
}

QStringList KnowledgeBaseDetailViewModel::viewModeLabels() const {
  return {u"List"_s, u"3D Graph"_s, u"2D Graph"_s};
}

void KnowledgeBaseDetailViewModel::switchToGraph() {
  setViewMode(ViewMode::ThreeD);
  if (!hasGraph()) loadGraph();
}

void KnowledgeBaseDetailViewModel::loadGraph() {
  // A read under way brings the same graph; one read is enough.
  if (!m_started || m_isLoadingGraph) return;
  m_isLoadingGraph = true;
  emit isLoadingGraphChanged();
  onMainThread(m_services->graph().graph(m_knowledgeBaseId), this, [this](GraphQueries::Graph read) {
    setReadFailure(m_graphFailure, toQString(read.readFailure));
    applyGraph(std::move(read.graph));
  });
}

void KnowledgeBaseDetailViewModel::setReadFailure(QString& failure, const QString& text) {
  if (failure == text) return;
  const bool emptyBefore = showsEmptyState();
  const QString shownBefore = readFailure();
  failure = text;
  if (readFailure() == shownBefore) return;
  emit readFailureChanged();
  emit countsChanged();  // the view-mode picker goes with the counts
  if (showsEmptyState() != emptyBefore) emit emptyStateChanged();
}

void KnowledgeBaseDetailViewModel::applyGraph(KnowledgeGraph fetched) {
  // Graph views never see chunks, nor the edges that touch one. An edge to a node missing from
  // the graph stays.
  std::unordered_set<Uuid> chunks;
  for (const GraphNode& node : fetched.nodes)
    if (node.type == NodeType::Chunk) chunks.insert(node.id);
  std::erase_if(fetched.nodes, [](const GraphNode& node) { return node.type == NodeType::Chunk; });
  std::erase_if(fetched.edges, [&chunks](const GraphEdge& edge) {
    return chunks.contains(edge.sourceId) || chunks.contains(edge.targetId);
  });
  m_graph = std::move(fetched);
  m_isLoadingGraph = false;
  emit graphChanged();
  emit isLoadingGraphChanged();
}

// ---- Imports

QStringList KnowledgeBaseDetailViewModel::importNameFilters() const {
  QStringList patterns;
  for (const char* extension : kImportableExtensions) patterns << u"*."_s + QLatin1String(extension);
  return {u"Documents ("_s + patterns.join(u' ') + u')'};
}

KnowledgeBaseMetadata KnowledgeBaseDetailViewModel::knowledgeBaseForImport() const {
  // A knowledge base gone from the registry still goes to the queue, which refuses it with
  // its own log line.
  if (m_knowledgeBase) return *m_knowledgeBase;
  KnowledgeBaseMetadata unknown;
  unknown.id = m_knowledgeBaseId;
  return unknown;
}

QUrl KnowledgeBaseDetailViewModel::importStartFolder() const {
  return m_services ? m_services->lastImportFolder()
                    : QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
}

void KnowledgeBaseDetailViewModel::rememberImportFolder(const QUrl& folder) {
  if (!m_services || !folder.isLocalFile()) return;
  m_services->setLastImportFolder(folder);
  emit importStartFolderChanged();
}

void KnowledgeBaseDetailViewModel::importFile(const QUrl& file) {
  if (!m_started || !file.isLocalFile()) return;
  rememberImportFolder(QUrl::fromLocalFile(QFileInfo(file.toLocalFile()).absolutePath()));
  requestImport({file.toLocalFile().toStdString()});
}

void KnowledgeBaseDetailViewModel::importFolder(const QUrl& chosen, const QUrl& shownFolder) {
  // A chooser that reports no folder was accepted with nothing selected: the folder it shows.
  const QUrl folder = chosen.isEmpty() ? shownFolder : chosen;
  if (!m_started || !folder.isLocalFile()) return;
  // The dialogs start next where the user chose from: inside the folder when it was taken from
  // inside, else beside it.
  const QString path = QDir::cleanPath(folder.toLocalFile());
  const bool takenFromInside =
      shownFolder.isLocalFile() && QDir::cleanPath(shownFolder.toLocalFile()) == path;
  rememberImportFolder(QUrl::fromLocalFile(takenFromInside ? path : QFileInfo(path).absolutePath()));
  // The queue lists the folder and makes the task, also when this screen has gone meanwhile.
  onMainThread(
      m_services->importTasks().importFolder(knowledgeBaseForImport(), folder.toLocalFile().toStdString()),
      this, [this] { importWasRequested(); });
}

void KnowledgeBaseDetailViewModel::requestImport(const std::vector<std::filesystem::path>& files) {
  // The queue looks at the files and makes the task, also when this screen has gone meanwhile.
  onMainThread(m_services->importTasks().importFiles(knowledgeBaseForImport(), files), this,
               [this] { importWasRequested(); });
}

void KnowledgeBaseDetailViewModel::importWasRequested() {
  // After every request, whether or not it made a task.
  startRefreshTimer();
  emit importRequested();
}

QString KnowledgeBaseDetailViewModel::importRefusal() const {
  if (!m_started) return {};
  return toQString(m_services->importTasks().importRefusal(m_knowledgeBaseId).value_or(std::string()));
}

void KnowledgeBaseDetailViewModel::dismissImportRefusal() {
  if (m_started) m_services->importTasks().dismissImportRefusal(m_knowledgeBaseId);
}

void KnowledgeBaseDetailViewModel::followImportTasks() {
  std::optional<ImportTask> active;
  for (const ImportTask& task : m_services->importTasks().tasks())
    if (ImportTaskManager::activeTaskPredicate(m_knowledgeBaseId)(task)) {
      active = task;
      break;
    }
  const std::optional<ImportTaskStatus> statusBefore =
      m_activeTask ? std::optional(m_activeTask->status) : std::nullopt;
  const bool emptyBefore = showsEmptyState();
  const bool hadTask = m_activeTask.has_value();
  m_activeTask = std::move(active);
  showBannerTask();
  if (hadTask != m_activeTask.has_value()) emit activeImportChanged();
  if (showsEmptyState() != emptyBefore) emit emptyStateChanged();
  // The import ended (completed, cancelled, failed) or its task went: the counts once more.
  // Between running and paused nothing happens.
  const std::optional<ImportTaskStatus> status =
      m_activeTask ? std::optional(m_activeTask->status) : std::nullopt;
  if (statusBefore && !status) {
    stopRefreshTimer();
    loadNodeCounts();
  }
  followRunningTask();
}

void KnowledgeBaseDetailViewModel::showBannerTask() {
  std::optional<ImportTask> shown = m_services->importTasks().bannerTask(m_knowledgeBaseId);
  // An import that has just ended with failures, or one found so, opens its list of files:
  // the failed ones and why are what the user has to see.
  const std::optional<ImportTask>& before = m_banner->task();
  if (shown && !shown->isRunningOrPaused() &&
      (!before || before->id != shown->id || before->isRunningOrPaused()))
    m_banner->setExpanded(true);
  m_banner->setTask(std::move(shown));
}

void KnowledgeBaseDetailViewModel::followRunningTask() {
  // However the import started (here, on another screen, resumed after a relaunch), its
  // documents reach the counts while it runs.
  if (m_activeTask && m_activeTask->status == ImportTaskStatus::Running && !m_refreshTimer.isActive())
    startRefreshTimer();
}

void KnowledgeBaseDetailViewModel::startRefreshTimer() {
  m_refreshTimer.start();
  emit refreshTimerChanged();
}

void KnowledgeBaseDetailViewModel::stopRefreshTimer() {
  if (!m_refreshTimer.isActive()) return;
  m_refreshTimer.stop();
  emit refreshTimerChanged();
}

void KnowledgeBaseDetailViewModel::refreshTick() {
  if (m_activeTask) loadNodeCounts();
}

void KnowledgeBaseDetailViewModel::disappear() { stopRefreshTimer(); }

}  // namespace mindloom
