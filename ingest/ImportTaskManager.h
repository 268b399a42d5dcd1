#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingest/ImportAnalysis.h"
#include "model/ImportTask.h"
#include "model/KnowledgeBaseServices.h"

namespace spdlog {
class logger;
}

namespace mindloom {

class KnowledgeBaseManager;
struct KnowledgeBaseMetadata;

namespace ingest::detail {
class QueueFileWriter;
}

// The persistent queue of import tasks. A task holds a bookmark of each file the user chose for
// a knowledge base (platform/files/FileBookmark); its run feeds the files to the analysis,
// one run at a time in the process, and the manager records after every file the progress,
// the finished file's name and the position to go on from. The queue lives in
// "import_tasks.json" in the documents folder, rewritten whole after every change by its own
// serial writer; an unreadable file is moved aside before anything is saved over it.
//
// The task's current file is the one being read, from its start to its end.
// A file that does not become a document is recorded in its task as failed, with the reason a
// person reads (ImportTask::failedFiles); a task whose files failed ends failed, not completed.
// A file that could not be written to the knowledge base ends the run with the task paused at
// that file and the reason as its error, so Resume goes on from it once the store can be
// written. A queue file that cannot be written is told through saveError; a run does not start
// while its task is not on disk.
//
// Nothing is lost when the process is killed: a task found running when the queue is loaded
// comes back paused, and its files are settled against the knowledge base (a file finished but
// not yet recorded counts as finished, a file cut off half-way is undone), so that resuming
// goes on at the right file and every file ends up in the knowledge base once.
//
// Run rules: the oldest pending task starts when a run ends; pause, cancel, removing a task
// (Close) and the manager's end stop the file under way at whatever stage it is, and nothing of
// that file is kept or counted done: after a pause it is done again from its start, a cancel
// or a Close ends the run there, and after the manager's end the next process's run does it.
// Deleting a knowledge base removes its tasks and waits for its run.
//
// Main thread only; the run is on a worker thread of its own, and the main thread never waits
// for it (only the destructor does, after asking it to stop).
class ImportTaskManager : public QObject, public ImportRemover {
  Q_OBJECT

 public:
  static constexpr const char* kTasksFileName = "import_tasks.json";
  // Refusals: the first followed by a line "<file>: <reason>" per file that failed (the first
  // few); the folder texts framed by its name.
  static constexpr const char* kNoFileImportedText = "No file could be imported:";
  static constexpr const char* kFolderUnreadableText = "The folder \u201c{}\u201d {}";
  static constexpr const char* kFolderEmptyText = "The folder \u201c{}\u201d holds no file to import.";
  static constexpr std::size_t kRefusalFilesListed = 5;
  // What the user is told when the queue file, or some of its tasks, could not be read; framed
  // by the path they were moved to (and before it by the number of tasks).
  static constexpr const char* kUnreadableTasksText =
      "The import tasks could not be read and were set aside in {}.";
  static constexpr const char* kUnreadableTaskText =
      "1 import task could not be read and was set aside in {}.";
  static constexpr const char* kUnreadableSomeTasksText =
      "{} import tasks could not be read and were set aside in {}.";

  // Loads the queue file of `documentsFolder` at once, then registers itself with `registry`
  // for its deletions. `analysis` must outlive the manager; `registry` may go first.
  ImportTaskManager(std::filesystem::path documentsFolder, KnowledgeBaseManager& registry,
                    ImportAnalysis& analysis, QObject* parent = nullptr);
  // Stops a run in the middle of its file (a model answer in progress is cut short) and waits
  // for it, then for the queue file's last write. The stopped task keeps its status, as
  // if the process had ended.
  ~ImportTaskManager() override;
  // Asks a run to stop in the middle of its file, as the destructor does first, without waiting
  // for it: for quitting, before what the run may be waiting on (a model download) is stopped,
  // so that what fails there is taken for the stop it is and not for a failed file.
  void stopRun();
  ImportTaskManager(const ImportTaskManager&) = delete;
  ImportTaskManager& operator=(const ImportTaskManager&) = delete;

  // In creation order.
  const std::vector<ImportTask>& tasks() const { return m_tasks; }
  // "Failed to save import tasks: <reason>" while the latest write of the queue file failed;
  // none once a write succeeds again.
  const std::optional<std::string>& saveError() const { return m_saveError; }
  // The queue file read at creation, or some of its tasks, could not be read and was moved
  // aside: kUnreadableTasksText, or a task's text with how many, with where it went. None when
  // the file read whole or was absent.
  const std::optional<std::string>& loadNotice() const { return m_loadNotice; }
  // The task whose run exists; none while no run exists.
  std::optional<Uuid> runningTaskId() const;

  // True for a task of the knowledge base that is running or paused: the one its screen shows.
  static std::function<bool(const ImportTask&)> activeTaskPredicate(const Uuid& knowledgeBaseId);
  static std::function<bool(const ImportTask&)> taskIdPredicate(const Uuid& taskId);
  // An ended task whose failures stay on its knowledge base's screen until the user closes
  // them: files that failed, or an error that was not the user's own cancel.
  static bool hasFailuresToShow(const ImportTask& task);
  // What the knowledge base's banner shows: its active task, else its last ended task with
  // failures to show; none when neither exists.
  std::optional<ImportTask> bannerTask(const Uuid& knowledgeBaseId) const;

  // Makes a pending task of the files that can be bookmarked (each that cannot is logged,
  // "Failed to create bookmark for <path>: <reason>", left out while totalCount counts it, and
  // recorded as failed), saves it and starts it, or leaves it pending while another run exists.
  // The failures the knowledge base's ended tasks still show are closed: the new task takes
  // their place on its screen.
  // `unlisted` are files of a chosen folder that could not be listed: the task counts them and
  // records them as failed. Makes none, logging why, when the knowledge base is not registered
  // or no file could be bookmarked; the latter is the knowledge base's importRefusal. Looks at
  // the files on the calling thread (the screens use importFiles).
  void createTask(const KnowledgeBaseMetadata& knowledgeBase,
                  const std::vector<std::filesystem::path>& fileURLs,
                  std::vector<ImportFileFailure> unlisted = {});
  // "Import File": as createTask, but the files are looked at and bookmarked on a worker thread,
  // so that a file on a slow or hung mount does not hold up a frame; the task is made, or the
  // request refused, whatever becomes of the screen that asked. The future finishes then.
  QFuture<void> importFiles(const KnowledgeBaseMetadata& knowledgeBase,
                            std::vector<std::filesystem::path> files);
  // "Import Folder": the folder's files (ingest/FolderListing.h), listed and bookmarked on a
  // worker thread that waits on no import, become a task as with createTask, whatever becomes
  // of the screen that asked; what could not be listed is a failed file of it. A folder that
  // cannot be listed or holds no file to import makes no task and is the knowledge base's
  // importRefusal. The future finishes once the task is made or refused.
  QFuture<void> importFolder(const KnowledgeBaseMetadata& knowledgeBase, const std::filesystem::path& folder);
  // Why the knowledge base's latest import request made no task, in words a person reads (see
  // kNoFileImportedText and the folder texts), until a request makes one or it is dismissed.
  std::optional<std::string> importRefusal(const Uuid& knowledgeBaseId) const;
  void dismissImportRefusal(const Uuid& knowledgeBaseId);
  // Starts a pending or paused task's run at its current index when no run exists: the task
  // becomes running once its run exists, and its error from an earlier run is cleared. Refused with a log
  // while another run exists; the task then keeps its status. A task with no file left completes at
  // once. The run looks at the task's files on its own thread first; when none of those left can
  // be reached, the task fails, each of them failed with why (after a pause, before a cancel).
  void startTask(const Uuid& taskId, const KnowledgeBaseMetadata& knowledgeBase);
  // A running task becomes paused; its run stops the file under way and waits, then does that
  // file again from its start.
  void pauseTask(const Uuid& taskId);
  // A paused or pending task whose knowledge base is registered goes on: its own waiting run
  // continues, or a new run starts at its current index. Left as it was when no run can start.
  void resumeTask(const Uuid& taskId);
  // A pending, running or paused task becomes cancelled; its run stops the file under way, which
  // is not counted done, and the task then fails with "Import cancelled by user".
  void cancelTask(const Uuid& taskId);
  // Close: the task leaves the queue and the file; a run of it stops in the file under way.
  // The failures of the knowledge base's other ended tasks are closed with it.
  void removeTask(const Uuid& taskId);
  // Schedules the writing of the whole queue and returns at once.
  void save();
  // Blocks until every save asked for so far is written.
  void waitForSaves();

  // The deleted knowledge base's tasks leave the queue and the file, ended or not, and a run of
  // one stops in the file under way; the future finishes once no run writes into the knowledge
  // base and the queue file without them is written, telling whether that write succeeded.
  QFuture<bool> removeImports(const Uuid& knowledgeBaseId) override;

  // One bookmark per file that can be bookmarked, in order; each file that cannot is added to
  // `failures`, when given.
  std::vector<std::vector<std::byte>> createBookmarks(const std::vector<std::filesystem::path>& fileURLs,
                                                      std::vector<ImportFileFailure>* failures = nullptr);
  // One file per bookmark, in order, whether or not it resolves (see ImportFile). Looks at every
  // file: a run does this on its own thread.
  std::vector<ImportFile> resolveBookmarks(const std::vector<std::vector<std::byte>>& bookmarks);

 signals:
  void tasksChanged();
  void runningTaskIdChanged();
  void saveErrorChanged();
  void importRefusalsChanged();

 private:
  struct Run;

  ImportTask* findTask(const Uuid& taskId);
  // createTask's task of bookmarks made already; `refusal` is told when there is none.
  void addTask(const KnowledgeBaseMetadata& knowledgeBase, std::vector<std::vector<std::byte>> bookmarks,
               std::vector<ImportFileFailure> failures, std::int64_t totalCount, std::size_t requestedFiles,
               const std::string& refusal);
  void setImportRefusal(const Uuid& knowledgeBaseId, std::optional<std::string> refusal);
  std::optional<KnowledgeBaseMetadata> registeredKnowledgeBase(const Uuid& knowledgeBaseId) const;
  void loadTasks();
  void touch(ImportTask& task);
  // Starts the task's run; false, with the reason logged, when none can start.
  bool tryStartTask(const Uuid& taskId, const KnowledgeBaseMetadata& knowledgeBase);
  // The run's future carries what ended it: nothing, or the exception the work threw.
  void launchRun(std::unique_ptr<Run> run, QFuture<void> work);
  void runEnded(const std::exception_ptr& failure);
  void recordSettled(const Uuid& taskId, std::int64_t settledIndex);
  void settleNext();
  void startNextPending();
  void closeFailures(const Uuid& knowledgeBaseId, const Uuid& exceptTaskId);
  void setCurrentFile(const Uuid& taskId, const std::string& fileName);
  void updateProgress(const Uuid& taskId, double progress);
  void markFileCompleted(const Uuid& taskId, const std::string& fileName);
  void markFileFailed(const Uuid& taskId, const std::string& fileName, const std::string& reason);
  void pauseAfterStorageFailure(const Uuid& taskId, const std::string& error);
  void setSaveError(std::optional<std::string> error);
  void finishTask(const Uuid& taskId, bool success, const std::optional<std::string>& error);

  const std::filesystem::path m_documentsFolder;
  const QPointer<KnowledgeBaseManager> m_registry;
  ImportAnalysis& m_analysis;
  const std::shared_ptr<spdlog::logger> m_logger;
  // Shared with the waits for its writes that a deletion starts.
  std::shared_ptr<ingest::detail::QueueFileWriter> m_writer;
  std::vector<ImportTask> m_tasks;
  std::optional<std::string> m_saveError;
  std::optional<std::string> m_loadNotice;
  std::map<Uuid, std::string> m_importRefusals;
  // Tasks cut off by the end of the last process, to settle before anything else runs.
  std::vector<Uuid> m_toSettle;
  std::unique_ptr<Run> m_run;
  // Folder listings and the bookmarking of chosen files, on threads of their own: they wait on
  // no run and no other work.
  QThreadPool m_listingThreads;
  // The run's thread; declared last so that it is gone before what the run reports to.
  QThreadPool m_runThread;
};

}  // namespace mindloom
