#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "model/JsonCoding.h"

namespace mindloom {

struct KnowledgeBaseMetadata;

// One file of an import run, at its place in the task's list: the path its bookmark holds and,
// when the bookmark no longer leads to a readable file, why. Such a file keeps its place and is
// reported as failed, so the files after it keep their positions too.
struct ImportFile {
  std::filesystem::path path;
  std::optional<std::string> unresolvedReason;
};

// What a run tells its owner and asks of it between files. Each is optional: an absent report
// is skipped, an absent question answers false. All are called on the run's thread.
struct AnalysisCallbacks {
  // Once the pause and cancel checks have let a file go, before it is read: its name.
  std::function<void(const std::string& fileName)> onFileStarted;
  // After each file, failed and empty ones included: its name and the task's fraction done.
  std::function<void(const std::string& fileName, double progress)> onProgress;
  // Right after onProgress, for a file stored in both stores (its vector document and its
  // graph content).
  std::function<void(const std::string& fileName)> onFileCompleted;
  // Right after onProgress, in place of onFileCompleted, for a file that did not become a
  // document: its name and why, in a line a person reads ("no text found", or the error's
  // cause and its own text).
  std::function<void(const std::string& fileName, const std::string& reason)> onFileFailed;
  // Asked before each file, and again after a pause has ended.
  std::function<bool()> isCancelled;
  // Asked before each file; while it answers true the run waits and asks again.
  std::function<bool()> isPaused;
  // One wait of at most `interval` before isPaused is asked again; the owner may end it as
  // soon as the task changes. Without it the run sleeps the interval (its stop ends the sleep).
  std::function<void(std::chrono::milliseconds interval)> waitWhilePaused;
  // The stop of the file about to be processed, asked for when the task is paused or cancelled
  // while the file is under way; asked for each attempt at a file. Its token is a fresh one
  // while the task is neither paused nor cancelled. Absent: only the run's stop cuts a file short.
  std::function<std::stop_token()> fileStopToken;
};

// The worker behind an import task: analyses a task's files into a knowledge base. The import
// queue reaches AnalysisService through this, so that its tests can hold a run where they want.
// Implementations are thread-safe; their operations block and run on the import's worker.
class ImportAnalysis {
 public:
  virtual ~ImportAnalysis() = default;

  // Analyses `files`, the task's files from position `startIndex` on, one at a time, into the
  // knowledge base; `totalCount` is the number of the task's files. A file's document is named
  // by `taskId` and its position, so a file analysed again after a crash replaces its first
  // attempt. Throws AnalysisError cancelledByUser when the task is cancelled, or `stop` is
  // requested, before a file, and AnalysisError storageFailed when a file could not be written
  // to the knowledge base (that file then is neither completed nor failed); every other failure
  // of a single file is logged, reported through onFileFailed, and the run goes on.
  // A stop reaches every stage of the file under way (reading, recognition, embedding, the
  // model's answers, the store writes): the file is then neither reported nor kept, and is done
  // again from its start, after the pause that stopped it or in a later run.
  virtual void analyzeFiles(const Uuid& taskId, const std::vector<ImportFile>& files,
                            const KnowledgeBaseMetadata& knowledgeBase, std::int64_t startIndex,
                            std::int64_t totalCount, const AnalysisCallbacks& callbacks,
                            std::stop_token stop) = 0;

  // After a run was cut off: the position of the first of the task's files (from
  // `firstUnfinished` on, of `fileCount`) whose graph content did not reach the knowledge base,
  // or `fileCount`; the files before it finished, whether or not their reports were recorded.
  // A file at or after that position is analysed again (one finished later replaces its first
  // attempt), so a file that failed or was never stored is not counted finished. The vector
  // documents of files from there on that have no graph content, which a cut-off file may have
  // left, are removed. Failures are logged; never throws.
  virtual std::int64_t settleInterruptedRun(const Uuid& taskId, const KnowledgeBaseMetadata& knowledgeBase,
                                            std::int64_t firstUnfinished, std::int64_t fileCount) = 0;
};

}  // namespace mindloom
