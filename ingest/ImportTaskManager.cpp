#include "ingest/ImportTaskManager.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <QPointer>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "ingest/AnalysisError.h"
#include "ingest/AnalysisService.h"
#include "ingest/FolderListing.h"
#include "ingest/detail/QueueFileWriter.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/async/MainThreadResult.h"
#include "platform/base/ErrorDescription.h"
#include "platform/base/Logging.h"
#include "platform/files/AppPaths.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileBookmark.h"
#include "platform/files/JsonFile.h"

namespace mindloom {
namespace {

using platform::async::onMainThread;

// A run over large files leaves the allocator holding what it freed (glibc keeps freed pages
// in its arenas below each heap's top); they go back to the system when the run ends, so an
// idle application is as small after an import as before it.
void giveBackFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// A store or the queue file could not be written: the task waits, paused, to be resumed.
bool isStorageFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AnalysisError& error) {
    return error.kind() == AnalysisError::Kind::StorageFailed;
  } catch (...) {
    return false;
  }
}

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

// Why a task read from the queue file cannot be used as it stands: a count that does not fit
// its list of files would send its run, or the settling of it, outside that list. None when
// it fits.
std::optional<std::string> inconsistency(const ImportTask& task) {
  const auto fileCount = static_cast<std::int64_t>(task.fileBookmarkDatas.size());
  const std::string id = task.id.toString();
  if (task.currentIndex < 0 || task.currentIndex > fileCount)
    return fmt::format("task {}: \"currentIndex\" {} does not fit its {} files", id, task.currentIndex,
                       fileCount);
  if (task.totalCount < fileCount)
    return fmt::format("task {}: \"totalCount\" {} is below its {} files", id, task.totalCount, fileCount);
  if (static_cast<std::int64_t>(task.completedFileNames.size() + task.failedFiles.size()) > task.totalCount)
    return fmt::format("task {}: more files finished than its \"totalCount\" {}", id, task.totalCount);
  for (const ImportFileFailure& failure : task.failedFiles)
    if (failure.position < -1 || failure.position >= fileCount)
      return fmt::format("task {}: a failed file's position {} does not fit its {} files", id,
                         failure.position, fileCount);
  return std::nullopt;
}

// One bookmark per file that can be bookmarked, in order; each file that cannot is logged and
// added to `failures`, when given. Any thread.
std::vector<std::vector<std::byte>> makeBookmarks(const std::vector<std::filesystem::path>& files,
                                                  std::vector<ImportFileFailure>* failures,
                                                  spdlog::logger& logger) {
  std::vector<std::vector<std::byte>> bookmarks;
  for (const auto& file : files) {
    try {
      bookmarks.push_back(FileBookmark::create(file).encode());
    } catch (const std::exception& error) {
      logger.error("Failed to create bookmark for {}: {}", file.string(), error.what());
      if (failures) failures->push_back({-1, file.filename().string(), error.what()});
    }
  }
  return bookmarks;
}

// One file per bookmark, in order, whether or not it resolves (see ImportFile); each that does
// not is logged. Any thread: it looks at every file, so a run does it on its own thread. None
// when `interrupted` answers true before the last one.
std::optional<std::vector<ImportFile>> resolveFiles(const std::vector<std::vector<std::byte>>& bookmarks,
                                                    spdlog::logger& logger,
                                                    const std::function<bool()>& interrupted = {}) {
  std::vector<ImportFile> files;
  files.reserve(bookmarks.size());
  for (const auto& bookmark : bookmarks) {
    if (interrupted && interrupted()) return std::nullopt;
    std::filesystem::path path = "(unreadable bookmark)";
    try {
      const FileBookmark decoded = FileBookmark::decode(bookmark);
      path = decoded.path;
      // A changed file is read as it is now, as a stale bookmark's file always was.
      files.push_back({decoded.resolve().path, std::nullopt});
    } catch (const std::exception& error) {
      logger.error("Failed to resolve bookmark: {}", error.what());
      files.push_back({path, std::string(error.what())});
    }
  }
  return files;
}

bool noneReachable(const std::vector<ImportFile>& files) {
  return std::all_of(files.begin(), files.end(),
                     [](const ImportFile& file) { return file.unresolvedReason.has_value(); });
}

// A run's files none of which can be reached, now or by waiting: after a pause, as the analysis
// would be before them, each fails with why, so the task ends with them and nothing is left
// "Paused" that can never go on. A cancel ends the run before them, as it would the analysis.
void failUnreachable(const std::vector<ImportFile>& files, const AnalysisCallbacks& callbacks,
                     RunControl& control) {
  while (!control.isCancelled() && control.isPaused())
    control.waitWhilePaused(std::chrono::milliseconds(500));
  if (control.isCancelled()) throw AnalysisError::cancelledByUser();
  for (const ImportFile& file : files)
    callbacks.onFileFailed(file.path.filename().string(), *file.unresolvedReason);
}

// Why a request whose files all failed made no task: each file with its reason, the first few.
std::string noFileImportedText(const std::vector<ImportFileFailure>& failures) {
  std::string text = ImportTaskManager::kNoFileImportedText;
  const std::size_t listed = std::min(failures.size(), ImportTaskManager::kRefusalFilesListed);
  for (std::size_t i = 0; i < listed; ++i) text += "\n" + failures[i].fileName + ": " + failures[i].reason;
  if (failures.size() > listed) text += fmt::format("\n\u2026and {} more", failures.size() - listed);
  return text;
}

// The end of a task whose files failed: it is no success, and says how many did.
std::string failedFilesMessage(const ImportTask& task) {
  const std::size_t failed = task.failedFiles.size();
  return fmt::format("{} of {} {} could not be imported", failed, task.totalCount,
                     task.totalCount == 1 ? "file" : "files");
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
  m_listingThreads.setObjectName("ziz.mindloom.import.listing");
  loadTasks();
  // Once the queue is loaded: a deletion the last process left unfinished removes its tasks.
  registry.setImportRemover(this);
}

void ImportTaskManager::stopRun() {
  if (m_run) m_run->control->stop();
}

ImportTaskManager::~ImportTaskManager() {
  if (m_registry) m_registry->setImportRemover(nullptr);
  if (m_run) m_run->control->stop();
  m_runThread.waitForDone();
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

bool ImportTaskManager::hasFailuresToShow(const ImportTask& task) {
  const bool ended = task.status == ImportTaskStatus::Failed || task.status == ImportTaskStatus::Cancelled;
  if (!ended || task.failuresClosed) return false;
  if (!task.failedFiles.empty()) return true;
  // A cancel is the user's own doing; an error of the run is not.
  return task.status == ImportTaskStatus::Failed && task.errorMessage &&
         *task.errorMessage != AnalysisError::cancelledByUser().what();
}

std::optional<ImportTask> ImportTaskManager::bannerTask(const Uuid& knowledgeBaseId) const {
  const auto active = std::find_if(m_tasks.begin(), m_tasks.end(), activeTaskPredicate(knowledgeBaseId));
  if (active != m_tasks.end()) return *active;
  const auto ended = std::find_if(m_tasks.rbegin(), m_tasks.rend(), [&](const ImportTask& task) {
    return task.kbId == knowledgeBaseId && hasFailuresToShow(task);
  });
  if (ended != m_tasks.rend()) return *ended;
  return std::nullopt;
}

void ImportTaskManager::closeFailures(const Uuid& knowledgeBaseId, const Uuid& exceptTaskId) {
  for (ImportTask& task : m_tasks)
    if (task.kbId == knowledgeBaseId && task.id != exceptTaskId && hasFailuresToShow(task))
      task.failuresClosed = true;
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
  // Writes cut off by the end of the last process leave their temporary files behind.
  platform::files::removeLeftoverTemporaryFiles(m_documentsFolder,
                                                [](std::string_view name) { return name == kTasksFileName; });
  const std::filesystem::path path = m_documentsFolder / kTasksFileName;
  auto file = std::make_unique<platform::files::JsonFile>(path, "import tasks", *m_logger);
  // Each task is read on its own: one that cannot be read, or whose counts do not fit its files,
  // costs no other. A file that is no list at all is logged ("Failed to load import tasks: ...")
  // and moved aside by JsonFile, so the next save cannot destroy what it holds.
  std::vector<std::string> unreadable;  // why each task left out was
  auto loaded = file->read([&unreadable](const Json& json) {
    if (!json.is_array()) platform::throwDecodingError("the list of import tasks is not an array");
    std::vector<ImportTask> tasks;
    for (std::size_t index = 0; index < json.size(); ++index) {
      try {
        auto task = json[index].get<ImportTask>();
        if (const auto reason = inconsistency(task)) {
          unreadable.push_back(*reason);
          continue;
        }
        tasks.push_back(std::move(task));
      } catch (const std::exception& failure) {
        unreadable.push_back(fmt::format("entry {}: {}", index, failure.what()));
      }
    }
    return tasks;
  });
  if (file->movedAside()) m_loadNotice = fmt::format(kUnreadableTasksText, file->movedAside()->string());
  // The tasks left out are reported as an unreadable file is, and kept in the file, which is
  // moved aside whole; the other tasks load and are saved anew.
  for (const std::string& reason : unreadable) m_logger->error("Failed to load import tasks: {}", reason);
  if (loaded && !unreadable.empty()) {
    file->setAside();
    if (const auto& aside = file->movedAside())
      m_loadNotice = unreadable.size() == 1
                         ? fmt::format(kUnreadableTaskText, aside->string())
                         : fmt::format(kUnreadableSomeTasksText, unreadable.size(), aside->string());
  }
  m_writer = std::make_shared<ingest::detail::QueueFileWriter>(
      std::move(file), m_logger, [this, self = QPointer(this)](const std::optional<std::string>& failure) {
        onMainThread(self, [this, failure] { setSaveError(failure); });
      });
  if (!loaded) return;

  bool anyPaused = !unreadable.empty();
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
    const std::vector<std::filesystem::path>& fileURLs, std::vector<ImportFileFailure>* failures) {
  return makeBookmarks(fileURLs, failures, *m_logger);
}

std::vector<ImportFile> ImportTaskManager::resolveBookmarks(
    const std::vector<std::vector<std::byte>>& bookmarks) {
  return *resolveFiles(bookmarks, *m_logger);
}

void ImportTaskManager::createTask(const KnowledgeBaseMetadata& knowledgeBase,
                                   const std::vector<std::filesystem::path>& fileURLs,
                                   std::vector<ImportFileFailure> unlisted) {
  if (!registeredKnowledgeBase(knowledgeBase.id)) {
    m_logger->error("Knowledge base not found: {}", knowledgeBase.id.toString());
    return;
  }
  for (const ImportFileFailure& failure : unlisted)
    m_logger->error("Failed to process file {}: {}", failure.fileName, failure.reason);
  const auto totalCount = static_cast<std::int64_t>(fileURLs.size() + unlisted.size());
  std::vector<ImportFileFailure> failures = std::move(unlisted);
  auto bookmarks = createBookmarks(fileURLs, &failures);
  const std::string refusal = noFileImportedText(failures);
  addTask(knowledgeBase, std::move(bookmarks), std::move(failures), totalCount, fileURLs.size(), refusal);
}

QFuture<void> ImportTaskManager::importFiles(const KnowledgeBaseMetadata& knowledgeBase,
                                             std::vector<std::filesystem::path> files) {
  struct Bookmarked {
    std::vector<std::vector<std::byte>> bookmarks;
    std::vector<ImportFileFailure> failures;
  };
  const std::size_t requested = files.size();
  auto bookmarked = QtConcurrent::run(&m_listingThreads, [files = std::move(files), logger = m_logger] {
    Bookmarked result;
    result.bookmarks = makeBookmarks(files, &result.failures, *logger);
    return result;
  });
  return onMainThread(std::move(bookmarked), this, [this, knowledgeBase, requested](Bookmarked result) {
    const std::string refusal = noFileImportedText(result.failures);
    addTask(knowledgeBase, std::move(result.bookmarks), std::move(result.failures),
            static_cast<std::int64_t>(requested), requested, refusal);
  });
}

QFuture<void> ImportTaskManager::importFolder(const KnowledgeBaseMetadata& knowledgeBase,
                                              const std::filesystem::path& folder) {
  struct Listed {
    std::vector<std::vector<std::byte>> bookmarks;
    std::vector<ImportFileFailure> failures;
    std::int64_t totalCount = 0;
    std::size_t listedFiles = 0;
    std::string refusal;
  };
  // Every file is looked at here, off the main thread: a folder of thousands of files must not
  // hold up a frame.
  auto listed = QtConcurrent::run(&m_listingThreads, [folder, logger = m_logger] {
    const FolderContents contents = listFolder(folder);
    Listed result;
    const std::string folderName =
        folder.filename().empty() ? folder.parent_path().filename().string() : folder.filename().string();
    if (contents.files.empty() && contents.unlisted.size() == 1 && contents.unlisted[0].path == folder)
      result.refusal = fmt::format(kFolderUnreadableText, folderName, contents.unlisted[0].reason);
    else if (contents.files.empty() && contents.unlisted.empty())
      result.refusal = fmt::format(kFolderEmptyText, folderName);
    for (const FolderContents::UnlistedEntry& entry : contents.unlisted) {
      logger->error("Failed to process file {}: {}", entry.path.filename().string(), entry.reason);
      result.failures.push_back({-1, entry.path.filename().string(), entry.reason});
    }
    result.bookmarks = makeBookmarks(contents.files, &result.failures, *logger);
    result.totalCount = static_cast<std::int64_t>(contents.files.size() + contents.unlisted.size());
    result.listedFiles = contents.files.size();
    if (result.refusal.empty()) result.refusal = noFileImportedText(result.failures);
    return result;
  });
  return onMainThread(std::move(listed), this, [this, knowledgeBase](Listed result) {
    addTask(knowledgeBase, std::move(result.bookmarks), std::move(result.failures), result.totalCount,
            result.listedFiles, result.refusal);
  });
}

std::optional<std::string> ImportTaskManager::importRefusal(const Uuid& knowledgeBaseId) const {
  const auto found = m_importRefusals.find(knowledgeBaseId);
  return found == m_importRefusals.end() ? std::nullopt : std::optional(found->second);
}

void ImportTaskManager::dismissImportRefusal(const Uuid& knowledgeBaseId) {
  setImportRefusal(knowledgeBaseId, std::nullopt);
}

void ImportTaskManager::setImportRefusal(const Uuid& knowledgeBaseId, std::optional<std::string> refusal) {
  if (importRefusal(knowledgeBaseId) == refusal) return;
  if (refusal)
    m_importRefusals[knowledgeBaseId] = std::move(*refusal);
  else
    m_importRefusals.erase(knowledgeBaseId);
  emit importRefusalsChanged();
}

void ImportTaskManager::addTask(const KnowledgeBaseMetadata& knowledgeBase,
                                std::vector<std::vector<std::byte>> bookmarks,
                                std::vector<ImportFileFailure> failures, std::int64_t totalCount,
                                std::size_t requestedFiles, const std::string& refusal) {
  const auto registered = registeredKnowledgeBase(knowledgeBase.id);
  if (!registered) {
    m_logger->error("Knowledge base not found: {}", knowledgeBase.id.toString());
    return;
  }
  if (bookmarks.empty()) {
    m_logger->error("No valid bookmarks created from {} files", requestedFiles);
    setImportRefusal(registered->id, refusal);
    return;
  }
  setImportRefusal(registered->id, std::nullopt);
  ImportTask task;
  task.id = Uuid::random();
  task.kbId = registered->id;
  task.status = ImportTaskStatus::Pending;
  task.fileBookmarkDatas = std::move(bookmarks);
  task.totalCount = totalCount;
  task.failedFiles = std::move(failures);
  task.createdAt = task.updatedAt = currentTimestamp();
  closeFailures(task.kbId, task.id);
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
  const std::int64_t start = task->currentIndex;
  const auto total = static_cast<std::int64_t>(task->fileBookmarkDatas.size());

  task->status = ImportTaskStatus::Running;
  task->errorMessage.reset();
  touch(*task);
  if (start >= total) {  // nothing left to do
    finishTask(taskId, true, std::nullopt);
    return true;
  }

  auto run = std::make_unique<Run>();
  run->taskId = taskId;
  run->knowledgeBaseId = knowledgeBase.id;
  run->startIndex = start;
  auto control = run->control;
  AnalysisCallbacks callbacks;
  // Reports hop to the main thread in the order they are made; the run never waits for them.
  const QPointer self(this);
  callbacks.onFileStarted = [this, self, taskId](const std::string& fileName) {
    onMainThread(self, [this, taskId, fileName] { setCurrentFile(taskId, fileName); });
  };
  callbacks.onProgress = [this, self, taskId](const std::string&, double progress) {
    onMainThread(self, [this, taskId, progress] { updateProgress(taskId, progress); });
  };
  callbacks.onFileCompleted = [this, self, taskId](const std::string& fileName) {
    onMainThread(self, [this, taskId, fileName] { markFileCompleted(taskId, fileName); });
  };
  callbacks.onFileFailed = [this, self, taskId](const std::string& fileName, const std::string& reason) {
    onMainThread(self, [this, taskId, fileName, reason] { markFileFailed(taskId, fileName, reason); });
  };
  callbacks.isCancelled = [control] { return control->isCancelled(); };
  callbacks.isPaused = [control] { return control->isPaused(); };
  callbacks.waitWhilePaused = [control](std::chrono::milliseconds interval) {
    control->waitWhilePaused(interval);
  };
  callbacks.fileStopToken = [control] { return control->fileStopToken(); };

  // The task's files from `start` on, found again on the run's thread: looking at every file
  // must not hold up a frame. The run exists meanwhile, so a pause or cancel acts on it.
  const auto findFiles = [bookmarks = task->fileBookmarkDatas, logger = m_logger, control, taskId, start] {
    const auto files = resolveFiles(bookmarks, *logger, [&control] { return control->isCancelled(); });
    if (!files) throw AnalysisError::cancelledByUser();
    std::vector<ImportFile> remaining(files->begin() + start, files->end());
    if (noneReachable(remaining))
      logger->error("No URLs resolved from bookmarks for task {}", taskId.toString());
    return remaining;
  };
  auto work = QtConcurrent::run(&m_runThread, [&analysis = m_analysis, &writer = *m_writer, taskId, findFiles,
                                               knowledgeBase, start, total, callbacks, control] {
    // The task must be on disk before its first file reaches the knowledge base: a process
    // killed before the queue file held the task would leave files no task accounts for.
    if (auto failure = writer.flush()) throw AnalysisError::storageFailed(std::move(*failure));
    const auto trim = qScopeGuard(giveBackFreedMemory);
    const std::vector<ImportFile> remaining = findFiles();
    if (noneReachable(remaining))
      failUnreachable(remaining, callbacks, *control);
    else
      analysis.analyzeFiles(taskId, remaining, knowledgeBase, start, total, callbacks, control->stopToken());
  });
  launchRun(std::move(run), std::move(work));
  return true;
}

void ImportTaskManager::launchRun(std::unique_ptr<Run> run, QFuture<void> work) {
  m_run = std::move(run);
  emit runningTaskIdChanged();
  onMainThread(
      std::move(work), this, [this] { runEnded(nullptr); },
      [this](const std::exception_ptr& failure) { runEnded(failure); });
}

void ImportTaskManager::recordSettled(const Uuid& taskId, std::int64_t settledIndex) {
  ImportTask* task = findTask(taskId);
  if (!task || settledIndex <= task->currentIndex) return;
  for (auto position = task->currentIndex; position < settledIndex; ++position)
    task->completedFileNames.push_back(bookmarkedFileName(task->fileBookmarkDatas[position]));
  task->currentIndex = settledIndex;
  task->progress = static_cast<double>(settledIndex) /
                   static_cast<double>(std::max<std::size_t>(task->fileBookmarkDatas.size(), 1));
  touch(*task);
  m_logger->info("Settled import task {}: {} of {} files finished", taskId.toString(), task->currentIndex,
                 task->fileBookmarkDatas.size());
}

void ImportTaskManager::runEnded(const std::exception_ptr& failure) {
  const std::unique_ptr<Run> run = std::move(m_run);
  emit runningTaskIdChanged();
  if (!run->settling && !run->removed) {
    if (!failure)
      finishTask(run->taskId, true, std::nullopt);
    else if (isStorageFailure(failure))
      pauseAfterStorageFailure(run->taskId, platform::describe(failure));
    else
      finishTask(run->taskId, false, platform::describe(failure));
  }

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
    auto settled = QtConcurrent::run(
        &m_runThread,
        [&analysis = m_analysis, taskId, knowledgeBase = *knowledgeBase, first = task->currentIndex,
         fileCount] { return analysis.settleInterruptedRun(taskId, knowledgeBase, first, fileCount); });
    launchRun(std::move(run),
              onMainThread(std::move(settled), this, [this, taskId](std::int64_t settledIndex) {
                recordSettled(taskId, settledIndex);
              }));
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
  const ImportTask* task = findTask(taskId);
  if (!task) return;
  // Older failures of the knowledge base would otherwise take the closed one's place.
  closeFailures(task->kbId, taskId);
  std::erase_if(m_tasks, taskIdPredicate(taskId));
  emit tasksChanged();
  save();
  if (m_run && m_run->taskId == taskId) {
    m_run->removed = true;
    m_run->control->stop();
  }
}

QFuture<bool> ImportTaskManager::removeImports(const Uuid& knowledgeBaseId) {
  const auto removed =
      std::erase_if(m_tasks, [&](const ImportTask& task) { return task.kbId == knowledgeBaseId; });
  setImportRefusal(knowledgeBaseId, std::nullopt);
  if (m_run && m_run->knowledgeBaseId == knowledgeBaseId) {
    m_run->removed = true;
    m_run->control->stop();
  }
  if (removed > 0) {
    emit tasksChanged();
    save();
    m_logger->info("Removed {} import tasks of deleted knowledge base {}", removed,
                   knowledgeBaseId.toString());
  }
  const auto flushed = [writer = m_writer] { return !writer->flush().has_value(); };
  // Behind the run's own work on the run's one thread, so that it ends once no run writes into
  // the knowledge base; a run of another knowledge base is not waited for.
  if (m_run && m_run->knowledgeBaseId == knowledgeBaseId) return QtConcurrent::run(&m_runThread, flushed);
  return QtConcurrent::run(&m_listingThreads, flushed);
}

// ---- What a run reports

void ImportTaskManager::setCurrentFile(const Uuid& taskId, const std::string& fileName) {
  ImportTask* task = findTask(taskId);
  if (!task) return;
  task->currentFileName = fileName;
  touch(*task);
}

void ImportTaskManager::updateProgress(const Uuid& taskId, double progress) {
  ImportTask* task = findTask(taskId);
  if (!task) return;
  task->progress = progress;
  // Every file taken counts, the one reported and those that failed before the task held them
  // (they are in totalCount, not in the run's list).
  if (m_run && m_run->taskId == taskId && task->totalCount > 0) {
    const auto unheld = std::count_if(task->failedFiles.begin(), task->failedFiles.end(),
                                      [](const ImportFileFailure& failure) { return failure.position < 0; });
    const auto taken = unheld + m_run->startIndex + m_run->finishedFiles + 1;
    task->progress = std::min(1.0, static_cast<double>(taken) / static_cast<double>(task->totalCount));
  }
  touch(*task);
}

void ImportTaskManager::markFileCompleted(const Uuid& taskId, const std::string& fileName) {
  ImportTask* task = findTask(taskId);
  if (!task || !m_run || m_run->taskId != taskId) return;
  task->completedFileNames.push_back(fileName);
  task->currentIndex = m_run->startIndex + ++m_run->finishedFiles;
  task->currentFileName.reset();  // until the next file starts, none is being read
  touch(*task);
}

void ImportTaskManager::markFileFailed(const Uuid& taskId, const std::string& fileName,
                                       const std::string& reason) {
  ImportTask* task = findTask(taskId);
  if (!task || !m_run || m_run->taskId != taskId) return;
  const std::int64_t position = m_run->startIndex + m_run->finishedFiles++;
  // A file tried again after a restart fails in place of its first attempt.
  std::erase_if(task->failedFiles,
                [&](const ImportFileFailure& failure) { return failure.position == position; });
  task->failedFiles.push_back({position, fileName, reason});
  task->currentIndex = position + 1;
  task->currentFileName.reset();
  touch(*task);
}

void ImportTaskManager::pauseAfterStorageFailure(const Uuid& taskId, const std::string& error) {
  ImportTask* task = findTask(taskId);
  if (!task) return;
  if (task->status == ImportTaskStatus::Cancelled) {  // the user asked for an end already
    finishTask(taskId, false, error);
    return;
  }
  task->status = ImportTaskStatus::Paused;
  task->errorMessage = error;
  task->currentFileName.reset();
  touch(*task);
  m_logger->error("Paused import task {}: {}", taskId.toString(), error);
}

void ImportTaskManager::setSaveError(std::optional<std::string> error) {
  if (m_saveError == error) return;
  m_saveError = std::move(error);
  emit saveErrorChanged();
}

void ImportTaskManager::finishTask(const Uuid& taskId, bool success,
                                   const std::optional<std::string>& error) {
  ImportTask* task = findTask(taskId);
  if (!task) return;
  if (success && !task->failedFiles.empty()) {
    task->status = ImportTaskStatus::Failed;
    task->errorMessage = failedFilesMessage(*task);
    task->currentFileName.reset();
    task->progress = 1.0;
    touch(*task);
    m_logger->info("Import task {} finished: success={}", taskId.toString(), false);
    return;
  }
  task->status = success ? ImportTaskStatus::Completed : ImportTaskStatus::Failed;
  task->errorMessage = success ? std::nullopt : error;
  task->currentFileName.reset();
  if (success) task->progress = 1.0;
  touch(*task);
  m_logger->info("Import task {} finished: success={}", taskId.toString(), success);
}

}  // namespace mindloom
