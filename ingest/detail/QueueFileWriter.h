#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/ImportTask.h"

namespace spdlog {
class logger;
}
namespace mindloom::platform::files {
class JsonFile;
}

namespace mindloom::ingest::detail {

// Writes the import queue file on a thread of its own, the queue's serial writer
// ("ziz.mindloom.import.persist"): one write at a time, in the order asked. Each write holds
// the whole queue, so one asked for while another still waits replaces it; the file always
// ends in the latest state. The file itself is written atomically (JsonFile).
//
// Thread-safe. submit() never waits for a write.
class QueueFileWriter {
 public:
  // Told on the writer's thread after each write: nothing when it succeeded, otherwise the
  // line that tells the user why it failed.
  using WriteReport = std::function<void(const std::optional<std::string>& failure)>;
  // The line's start; the failure as the user is told (platform::describeForUser) follows.
  static constexpr const char* kSaveFailedText = "The list of imports could not be saved: ";

  // `file` must have been read already (an unreadable one is then moved aside before any
  // write). A failed write logs "Failed to save import tasks: <reason>" through `logger`, and
  // tells `report` kSaveFailedText and the failure in plain words.
  QueueFileWriter(std::unique_ptr<platform::files::JsonFile> file, std::shared_ptr<spdlog::logger> logger,
                  WriteReport report = {});
  // Writes what waits, then stops.
  ~QueueFileWriter();
  QueueFileWriter(const QueueFileWriter&) = delete;
  QueueFileWriter& operator=(const QueueFileWriter&) = delete;

  void submit(std::vector<ImportTask> tasks);
  // Blocks until every queue submitted so far is written (or its write has failed); the
  // failure of the last write, if it failed.
  std::optional<std::string> flush();

 private:
  void run(std::stop_token stop);

  const std::unique_ptr<platform::files::JsonFile> m_file;  // used by the writer thread only
  const std::shared_ptr<spdlog::logger> m_logger;
  const WriteReport m_report;
  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  // Guarded by m_mutex:
  std::optional<std::vector<ImportTask>> m_waiting;
  bool m_writing = false;
  std::optional<std::string> m_lastFailure;
  // Last: started once everything above exists, stopped and joined first.
  std::jthread m_thread;
};

}  // namespace mindloom::ingest::detail
