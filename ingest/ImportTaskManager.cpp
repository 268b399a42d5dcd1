#include "ingest/ImportTaskManager.h"

#include <spdlog/logger.h>

#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "ingest/AnalysisError.h"
#include "ingest/AnalysisService.h"
#include "ingest/detail/QueueFileWriter.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/base/Logging.h"
#include "platform/files/AppPaths.h"
#include "platform/files/FileBookmark.h"
#include "platform/files/JsonFile.h"

namespace mindloom {
namespace {

using platform::files::FileBookmark;

// What a task's status means to its run, shared by the main thread, which changes it, and the
// run's thread, which looks at it between files and waits on it while paused.
class RunControl {
 public:
  void set(bool paused, bool cancelled) {
    std::lock_guard lock(m_mutex);
    m_paused = paused;
    m_cancelled = cancelled;
    // The file under way stops at once, to be done again after the pause, or never.
    if (paused || cancelled) m_fileStop.request_stop();
    m_changed.notify_all();
  }
  // The stop of the file about to be processed: stopped already while the task is paused or
  // cancelled, a fresh one otherwise.
  std::stop_token fileStopToken() {
    std::lock_guard lock(m_mutex);
    if (m_fileStop.stop_requested() && !m_paused && !m_cancelled) m_fileStop = std::stop_source();
    if (m_paused || m_cancelled) m_fileStop.request_stop();
    return m_fileStop.get_token();
  }
  void stop() { m_stop.request_stop(); }

  bool isPaused() {
    std::lock_guard lock(m_mutex);
    return m_paused;
  }
  bool isCancelled() {
    std::lock_guard lock(m_mutex);
    return m_cancelled || m_stop.stop_requested();
  }
  void waitWhilePaused(std::chrono::milliseconds interval) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, m_stop.get_token(), interval, [&] { return !m_paused || m_cancelled; });
  }
  std::stop_token stopToken() const { return m_stop.get_token(); }

 private:
  std::stop_source m_stop;
  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  // Guarded by m_mutex:
  std::stop_source m_fileStop;
  bool m_paused = false;
  bool m_cancelled = false;
};

// A bookmark's file name, for the record of finished files; a bookmark that cannot be read has none.
std::string bookmarkedFileName(const std::vector<std::byte>& bookmark) {
  try {
    return FileBookmark::decode(bookmark).path.filename().string();
  } catch (const std::exception&) {
    return "(unreadable bookmark)";
  }
}

}  // namespace

// The one run that exists: a task's analysis, or the settling of a task cut off by the end of
// the last process. Main thread only, but for `control`.
struct ImportTaskManager::Run {
  Uuid taskId;
  Uuid knowledgeBaseId;
  std::int64_t startIndex = 0;
  std::int64_t finishedFiles = 0;  // reported during this run
  bool settling = false;
  bool resumeWhenSettled = false;  // the user resumed the task while it was being settled
  bool removed = false;            // the task left the queue: nothing is recorded for it
  std::shared_ptr<RunControl> control = std::make_shared<RunControl>();
  std::vector<std::shared_ptr<QPromise<void>>> endWaiters;
};

struct ImportTaskManager::RunOutcome {
  bool success = true;
  std::optional<std::string> error;
  std::int64_t settledIndex = 0;  // settling only
};

ImportTaskManager::ImportTaskManager(std::filesystem::path documentsFolder, KnowledgeBaseManager& registry,
                                     ImportAnalysis& analysis, QObject* parent)
    : QObject(parent),
      m_documentsFolder(std::move(documentsFolder)),
      m_registry(&registry),
      m_analysis(analysis),
      m_logger(platform::makeLogger("ziz.mindloom.import", "task_manager")) {
  m_runThread.setMaxThreadCount(1);
  m_runThread.setObjectName("ziz.mindloom.import");
  registry.setImportCanceller(this);
  loadTasks();
}

ImportTaskManager::~ImportTaskManager() {
  if (m_registry) m_registry->setImportCanceller(nullptr);
  if (m_run) m_run->control->stop();
  m_runThread.waitForDone();
  if (m_run)
    for (const auto& waiter : m_run->endWaiters) waiter->finish();
  m_writer.reset();
}

std::optional<Uuid> ImportTaskManager::runningTaskId() const {
  return m_run ? std::optional<Uuid>(m_run->taskId) : std::nullopt;
}

std::function<bool(const ImportTask&)> ImportTaskManager::activeTaskPredicate(const Uuid& knowledgeBaseId) {
  return [knowledgeBaseId](const ImportTask& task) {
    return task.kbId == knowledgeBaseId && task.isRunningOrPaused();
  };
}

std::function<bool(const ImportTask&)> ImportTaskManager::taskIdPredicate(const Uuid& taskId) {
  return [taskId](const ImportTask& task) { return task.id == taskId; };
}

ImportTask* ImportTaskManager::findTask(const Uuid& taskId) {
  const auto found = std::find_if(m_tasks.begin(), m_tasks.end(), taskIdPredicate(taskId));
  return found == m_tasks.end() ? nullptr : &*found;
}

std::optional<KnowledgeBaseMetadata> ImportTaskManager::registeredKnowledgeBase(
    const Uuid& knowledgeBaseId) const {
  if (!m_registry) return std::nullopt;
  for (const KnowledgeBaseMetadata& knowledgeBase : m_registry->knowledgeBases())
    if (knowledgeBase.id == knowledgeBaseId) return knowledgeBase;
  return std::nullopt;
}

void ImportTaskManager::touch(ImportTask& task) {
  task.updatedAt = currentTimestamp();
  emit tasksChanged();
  save();
}

// ---- The queue file

void ImportTaskManager::loadTasks() {
  auto file = std::make_unique<platform::files::JsonFile>(m_documentsFolder / kTasksFileName, "import tasks",
                                                          *m_logger);
  // A file that cannot be read is logged ("Failed to load import tasks: ...") and moved aside
  // by JsonFile, so the next save cannot destroy what it holds.
  auto loaded = file->read([](const Json& json) { return json.get<std::vector<ImportTask>>(); });
  m_writer = std::make_unique<ingest::detail::QueueFileWriter>(std::move(file), m_logger);
  if (!loaded) return;

  bool anyPaused = false;
  for (ImportTask& task : *loaded) {
    // A run does not survive the process; its task waits for the user, settled first.
    if (task.status == ImportTaskStatus::Running) {
      task.status = ImportTaskStatus::Paused;
      task.updatedAt = currentTimestamp();
    }
    if (task.status == ImportTaskStatus::Paused) {
      anyPaused = true;
      m_toSettle.push_back(task.id);
    }
  }
  m_tasks = std::move(*loaded);
  emit tasksChanged();
  if (anyPaused) save();
  m_logger->info("Loaded {} import tasks", m_tasks.size());
  settleNext();
}

void ImportTaskManager::save() { m_writer->submit(m_tasks); }

void ImportTaskManager::waitForSaves() { m_writer->flush(); }

// ---- Creating and driving tasks

std::vector<std::vector<std::byte>> ImportTaskManager::createBookmarks(
    const std::vector<std::filesystem::path>& fileURLs) {
  std::vector<std::vector<std::byte>> bookmarks;
  for (const auto& url : fileURLs) {
    try {
      bookmarks.push_back(FileBookmark::create(url).encode());
    } catch (const std::exception& error) {
      m_logger->error("Failed to create bookmark for {}: {}", url.string(), error.what());
    }
  }
  return bookmarks;
}

std::vector<ImportFile> ImportTaskManager::resolveBookmarks(
    const std::vector<std::vector<std::byte>>& bookmarks) {
  std::vector<ImportFile> files;
  for (const auto& bookmark : bookmarks) {
    std::filesystem::path path = "(unreadable bookmark)";
    try {
      const FileBookmark decoded = FileBookmark::decode(bookmark);
      path = decoded.path;
      // A changed file is read as it is now, as a stale bookmark's file always was.
      files.push_back({decoded.resolve().path, std::nullopt});
    } catch (const std::exception& error) {
      m_logger->error("Failed to resolve bookmark: {}", error.what());
      files.push_back({path, std::string(error.what())});
    }
  }
  return files;
}

void ImportTaskManager::createTask(const KnowledgeBaseMetadata& knowledgeBase,
                                   const std::vector<std::filesystem::path>& fileURLs) {
  const auto registered = registeredKnowledgeBase(knowledgeBase.id);
  if (!registered) {
    m_logger->error("Knowledge base not found: {}", knowledgeBase.id.toString());
    return;
  }
  auto bookmarks = createBookmarks(fileURLs);
  if (bookmarks.empty()) {
    m_logger->error("No valid bookmarks created from {} files", fileURLs.size());
    return;
  }
  ImportTask task;
  task.id = Uuid::random();
  task.kbId = registered->id;
  task.status = ImportTaskStatus::Pending;
  task.fileBookmarkDatas = std::move(bookmarks);
  task.totalCount = static_cast<std::int64_t>(fileURLs.size());
  task.createdAt = task.updatedAt = currentTimestamp();
  m_tasks.push_back(task);
  emit tasksChanged();
  save();
  m_logger->info("Created import task {} for KB {}, {} files", task.id.toString(), registered->name,
                 task.totalCount);
  startTask(task.id, *registered);
}

void ImportTaskManager::startTask(const Uuid& taskId, const KnowledgeBaseMetadata& knowledgeBase) {
  tryStartTask(taskId, knowledgeBase);
}

bool ImportTaskManager::tryStartTask(const Uuid& taskId, const KnowledgeBaseMetadata& knowledgeBase) {
  if (m_run) {
    m_logger->info("Another import already running, queue task {}", taskId.toString());
    return false;
  }
  ImportTask* task = findTask(taskId);
  if (!task || !task->isPausedOrPending()) return false;
  const std::vector<ImportFile> files = resolveBookmarks(task->fileBookmarkDatas);
  if (std::all_of(files.begin(), files.end(), [](const ImportFile& file) { return file.unresolvedReason; })) {
    m_logger->error("No URLs resolved from bookmarks for task {}", taskId.toString());
    return false;
  }

  task->status = ImportTaskStatus::Running;
  touch(*task);
  const std::int64_t start = task->currentIndex;
  const auto total = static_cast<std::int64_t>(files.size());
  if (start >= total) {  // nothing left to do
    finishTask(taskId, true, std::nullopt);
    return true;
  }

  auto run = std::make_unique<Run>();
  run->taskId = taskId;
  run->knowledgeBaseId = knowledgeBase.id;
  run->startIndex = start;
  const std::vector<ImportFile> remaining(files.begin() + start, files.end());
  auto control = run->control;
  AnalysisCallbacks callbacks;
  // Reports hop to the main thread in the order they are made; the run never waits for them.
  callbacks.onProgress = [this, taskId](const std::string& fileName, double progress) {
    QMetaObject::invokeMethod(
        this, [this, taskId, fileName, progress] { updateProgress(taskId, fileName, progress); },
        Qt::QueuedConnection);
  };
  callbacks.onFileCompleted = [this, taskId](const std::string& fileName) {
    QMetaObject::invokeMethod(
        this, [this, taskId, fileName] { markFileCompleted(taskId, fileName); }, Qt::QueuedConnection);
  };
  callbacks.isCancelled = [control] { return control->isCancelled(); };
  callbacks.isPaused = [control] { return control->isPaused(); };
  callbacks.waitWhilePaused = [control](std::chrono::milliseconds interval) {
    control->waitWhilePaused(interval);
  };
  callbacks.fileStopToken = [control] { return control->fileStopToken(); };

  auto work = QtConcurrent::run(&m_runThread, [&analysis = m_analysis, &writer = *m_writer, taskId, remaining,
                                               knowledgeBase, start, total, callbacks, control] {
    // The task must be on disk before its first file reaches the knowledge base: a process
    // killed before the queue file held the task would leave files no task accounts for.
    writer.flush();
    RunOutcome outcome;
    try {
      analysis.analyzeFiles(taskId, remaining, knowledgeBase, start, total, callbacks, control->stopToken());
    } catch (const std::exception& error) {
      outcome.success = false;
      outcome.error = error.what();
    } catch (...) {
      outcome.success = false;
      outcome.error = "unknown error";
    }
    return outcome;
  });
  launchRun(std::move(run), std::move(work));
  return true;
}

void ImportTaskManager::launchRun(std::unique_ptr<Run> run, QFuture<RunOutcome> work) {
  m_run = std::move(run);
  emit runningTaskIdChanged();
  work.then(this, [this](const RunOutcome& outcome) { runEnded(outcome); });
}

void ImportTaskManager::runEnded(const RunOutcome& outcome) {
  const std::unique_ptr<Run> run = std::move(m_run);
  emit runningTaskIdChanged();
  if (run->settling) {
    if (ImportTask* task = findTask(run->taskId); task && outcome.settledIndex > task->currentIndex) {
      for (auto position = task->currentIndex; position < outcome.settledIndex; ++position)
        task->completedFileNames.push_back(bookmarkedFileName(task->fileBookmarkDatas[position]));
      task->currentIndex = outcome.settledIndex;
      task->progress = static_cast<double>(outcome.settledIndex) /
                       static_cast<double>(std::max<std::size_t>(task->fileBookmarkDatas.size(), 1));
      touch(*task);
      m_logger->info("Settled import task {}: {} of {} files finished", run->taskId.toString(),
                     task->currentIndex, task->fileBookmarkDatas.size());
    }
  } else if (!run->removed) {
    finishTask(run->taskId, outcome.success, outcome.error);
  }
  for (const auto& waiter : run->endWaiters) waiter->finish();

  if (run->resumeWhenSettled) resumeTask(run->taskId);
  if (!m_run) settleNext();
}

void ImportTaskManager::settleNext() {
  while (!m_run && !m_toSettle.empty()) {
    const Uuid taskId = m_toSettle.front();
    m_toSettle.erase(m_toSettle.begin());
    const ImportTask* task = findTask(taskId);
    if (!task) continue;
    const auto knowledgeBase = registeredKnowledgeBase(task->kbId);
    const auto fileCount = static_cast<std::int64_t>(task->fileBookmarkDatas.size());
    if (!knowledgeBase || task->currentIndex >= fileCount) continue;

    auto run = std::make_unique<Run>();
    run->taskId = taskId;
    run->knowledgeBaseId = knowledgeBase->id;
    run->settling = true;
    auto work =
        QtConcurrent::run(&m_runThread, [&analysis = m_analysis, taskId, knowledgeBase = *knowledgeBase,
                                         first = task->currentIndex, fileCount] {
          RunOutcome outcome;
          outcome.settledIndex = analysis.settleInterruptedRun(taskId, knowledgeBase, first, fileCount);
          return outcome;
        });
    launchRun(std::move(run), std::move(work));
  }
  if (!m_run) startNextPending();
}

void ImportTaskManager::startNextPending() {
  // Oldest first; a task that cannot start (its knowledge base gone, no file reachable) stays
  // pending and the next one is tried.
  std::vector<Uuid> pending;
  for (const ImportTask& task : m_tasks)
    if (task.status == ImportTaskStatus::Pending) pending.push_back(task.id);
  for (const Uuid& taskId : pending) {
    if (m_run) return;
    const ImportTask* task = findTask(taskId);
    if (!task || task->status != ImportTaskStatus::Pending) continue;
    if (const auto knowledgeBase = registeredKnowledgeBase(task->kbId)) tryStartTask(taskId, *knowledgeBase);
  }
}

void ImportTaskManager::pauseTask(const Uuid& taskId) {
  ImportTask* task = findTask(taskId);
  if (!task || task->status != ImportTaskStatus::Running) return;
  task->status = ImportTaskStatus::Paused;
  touch(*task);
  m_logger->info("Paused import task {}", taskId.toString());
  if (m_run && m_run->taskId == taskId) m_run->control->set(true, false);
}

void ImportTaskManager::resumeTask(const Uuid& taskId) {
  ImportTask* task = findTask(taskId);
  if (!task) return;
  const auto knowledgeBase = registeredKnowledgeBase(task->kbId);
  if (!knowledgeBase || !task->isPausedOrPending()) return;

  if (m_run && m_run->taskId == taskId) {
    if (m_run->settling) {
      m_run->resumeWhenSettled = true;  // it starts once it knows where to go on
      return;
    }
    // Its own run waits in the pause: the status change alone lets it go on.
    task->status = ImportTaskStatus::Running;
    touch(*task);
    m_logger->info("Resumed import task {}", taskId.toString());
    m_run->control->set(false, false);
    return;
  }
  if (tryStartTask(taskId, *knowledgeBase)) m_logger->info("Resumed import task {}", taskId.toString());
}

void ImportTaskManager::cancelTask(const Uuid& taskId) {
  ImportTask* task = findTask(taskId);
  if (!task || !task->isActiveForCancel()) return;
  task->status = ImportTaskStatus::Cancelled;
  touch(*task);
  m_logger->info("Cancelled import task {}", taskId.toString());
  if (m_run && m_run->taskId == taskId) m_run->control->set(false, true);
}

void ImportTaskManager::removeTask(const Uuid& taskId) {
  const auto removed = std::erase_if(m_tasks, taskIdPredicate(taskId));
  if (removed == 0) return;
  emit tasksChanged();
  save();
  if (m_run && m_run->taskId == taskId) {
    m_run->removed = true;
    m_run->control->stop();
  }
}

QFuture<void> ImportTaskManager::cancelImports(const Uuid& knowledgeBaseId) {
  std::vector<Uuid> cancelled;
  for (const ImportTask& task : m_tasks)
    if (task.kbId == knowledgeBaseId && task.isActiveForCancel()) cancelled.push_back(task.id);
  for (const Uuid& taskId : cancelled) cancelTask(taskId);
  if (!m_run || m_run->knowledgeBaseId != knowledgeBaseId) return QtFuture::makeReadyFuture();
  auto waiter = std::make_shared<QPromise<void>>();
  waiter->start();
  m_run->endWaiters.push_back(waiter);
  return waiter->future();
}

// ---- What a run reports

void ImportTaskManager::updateProgress(const Uuid& taskId, const std::string& fileName, double progress) {
  ImportTask* task = findTask(taskId);
  if (!task) return;
  task->progress = progress;
  task->currentFileName = fileName;
  touch(*task);
}

void ImportTaskManager::markFileCompleted(const Uuid& taskId, const std::string& fileName) {
  ImportTask* task = findTask(taskId);
  if (!task || !m_run || m_run->taskId != taskId) return;
  task->completedFileNames.push_back(fileName);
  task->currentIndex = m_run->startIndex + ++m_run->finishedFiles;
  touch(*task);
}

void ImportTaskManager::finishTask(const Uuid& taskId, bool success,
                                   const std::optional<std::string>& error) {
  ImportTask* task = findTask(taskId);
  if (!task) return;
  task->status = success ? ImportTaskStatus::Completed : ImportTaskStatus::Failed;
  task->errorMessage = success ? std::nullopt : error;
  task->currentFileName.reset();
  if (success) task->progress = 1.0;
  touch(*task);
  m_logger->info("Import task {} finished: success={}", taskId.toString(), success);
}

}  // namespace mindloom
