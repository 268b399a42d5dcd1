#pragma once

// Stands in for the analysis behind the import queue. It goes through a run's files as the
// analysis does (asks whether the task is cancelled and paused before each file, waits while
// paused, asks about cancel again after a pause, reports each file, as failed when the test
// says so), but holds each file until
// the test lets it through, so a test can act at any point of a run. Records every call.
// Thread-safe.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/AnalysisError.h"
#include "ingest/ImportAnalysis.h"
#include "model/KnowledgeBaseMetadata.h"

namespace mindloom::testing {

class BlockingAnalysis : public ImportAnalysis {
 public:
  struct Call {
    Uuid taskId;
    std::vector<ImportFile> files;
    KnowledgeBaseMetadata knowledgeBase;
    std::int64_t startIndex = 0;
    std::int64_t totalCount = 0;
  };
  static constexpr auto kTimeout = std::chrono::seconds(10);

  void analyzeFiles(const Uuid& taskId, const std::vector<ImportFile>& files,
                    const KnowledgeBaseMetadata& knowledgeBase, std::int64_t startIndex,
                    std::int64_t totalCount, const AnalysisCallbacks& callbacks,
                    std::stop_token stop) override {
    {
      std::lock_guard lock(m_mutex);
      m_calls.push_back({taskId, files, knowledgeBase, startIndex, totalCount});
    }
    if (runFailure) std::rethrow_exception(runFailure);
    const auto throwIfCancelled = [&] {
      if (stop.stop_requested() || callbacks.isCancelled()) throw AnalysisError::cancelledByUser();
    };
    for (std::size_t index = 0; index < files.size(); ++index) {
      const std::int64_t position = startIndex + static_cast<std::int64_t>(index);
      throwIfCancelled();
      while (!stop.stop_requested() && callbacks.isPaused()) {
        setState(std::nullopt, true);
        callbacks.waitWhilePaused(std::chrono::milliseconds(500));
      }
      setState(std::nullopt, false);
      throwIfCancelled();
      const std::string name = files[index].path.filename().string();
      if (callbacks.onFileStarted) callbacks.onFileStarted(name);
      {
        std::unique_lock lock(m_mutex);
        m_heldAt = position;
        m_changed.notify_all();
        m_changed.wait(lock, stop, [&] { return m_passes > 0; });
        m_heldAt.reset();
        if (stop.stop_requested()) throw AnalysisError::cancelledByUser();
        --m_passes;
        m_analysed.push_back(position);
      }
      callbacks.onProgress(name, static_cast<double>(position + 1) /
                                     static_cast<double>(std::max<std::int64_t>(totalCount, 1)));
      if (const auto failure = failures.find(position); failure != failures.end())
        callbacks.onFileFailed(name, failure->second);
      else
        callbacks.onFileCompleted(name);
    }
  }

  std::int64_t settleInterruptedRun(const Uuid&, const KnowledgeBaseMetadata&, std::int64_t firstUnfinished,
                                    std::int64_t fileCount) override {
    std::lock_guard lock(m_mutex);
    ++m_settles;
    if (settleFailure) std::rethrow_exception(settleFailure);
    return settledIndex ? std::min(*settledIndex, fileCount) : firstUnfinished;
  }

  // Lets `count` more files through.
  void release(int count = 1) {
    std::lock_guard lock(m_mutex);
    m_passes += count;
    m_changed.notify_all();
  }
  // Blocks until the run holds the file at `position` of its task; false after the time-out.
  bool waitUntilHeldAt(std::int64_t position) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kTimeout, [&] { return m_heldAt == position; });
  }
  // Blocks until the run waits in a pause before a file.
  bool waitUntilPaused() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kTimeout, [&] { return m_waitingInPause; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  // Positions of the files let through, over all runs.
  std::vector<std::int64_t> analysed() const {
    std::lock_guard lock(m_mutex);
    return m_analysed;
  }
  int settles() const {
    std::lock_guard lock(m_mutex);
    return m_settles;
  }

  // What settling answers; none: the first unfinished position, as when nothing was lost.
  std::optional<std::int64_t> settledIndex;
  // The files, by position, that fail with the reason given; set before a run starts.
  std::map<std::int64_t, std::string> failures;
  // What a run, or settling, throws at once instead; set before it starts.
  std::exception_ptr runFailure;
  std::exception_ptr settleFailure;

 private:
  void setState(std::optional<std::int64_t> heldAt, bool waitingInPause) {
    std::lock_guard lock(m_mutex);
    m_heldAt = heldAt;
    m_waitingInPause = waitingInPause;
    m_changed.notify_all();
  }

  mutable std::mutex m_mutex;
  std::condition_variable_any m_changed;
  std::vector<Call> m_calls;
  std::vector<std::int64_t> m_analysed;
  std::optional<std::int64_t> m_heldAt;
  bool m_waitingInPause = false;
  int m_passes = 0;
  int m_settles = 0;
};

}  // namespace mindloom::testing
