/*
 * Runs the queue's writes on one thread. submit replaces the waiting queue and wakes the thread,
 * which takes the queue, writes it with the mutex released, reports the outcome and records it as
 * the last failure. flush waits until nothing waits and nothing is being written, so it returns
 * the outcome of the latest submission; the destructor flushes before asking the thread to stop.
 */
#include "ingest/detail/QueueFileWriter.h"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/logger.h>

#include "platform/base/ErrorDescription.h"
#include "platform/files/JsonFile.h"

namespace mindloom::ingest::detail {

QueueFileWriter::QueueFileWriter(std::unique_ptr<platform::files::JsonFile> file,
                                 std::shared_ptr<spdlog::logger> logger, WriteReport report)
    : m_file(std::move(file)),
      m_logger(std::move(logger)),
      m_report(std::move(report)),
      m_thread([this](std::stop_token stop) { run(stop); }) {
  // Linux limits a thread name to 15 characters, and "import.persist" fits.
  pthread_setname_np(m_thread.native_handle(), "import.persist");
}

QueueFileWriter::~QueueFileWriter() {
  // Flushing first means a queue submitted just before destruction is still written; the stop
  // request then ends the idle wait, and the jthread joins.
  flush();
  m_thread.request_stop();
}

void QueueFileWriter::submit(std::vector<ImportTask> tasks) {
  std::lock_guard lock(m_mutex);
  m_waiting = std::move(tasks);
  m_changed.notify_all();
}

std::optional<std::string> QueueFileWriter::flush() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return !m_waiting && !m_writing; });
  return m_lastFailure;
}

void QueueFileWriter::run(std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  for (;;) {
    // False only once a stop is asked while nothing waits.
    if (!m_changed.wait(lock, stop, [&] { return m_waiting.has_value(); })) return;
    std::vector<ImportTask> tasks = std::move(*m_waiting);
    m_waiting.reset();
    // Keeps flush waiting while the file is written outside the lock.
    m_writing = true;
    lock.unlock();
    std::optional<std::string> failure;
    try {
      // The queue file's form escapes "/" in its strings; files written without that read the same.
      m_file->write(Json(tasks), platform::files::JsonFile::Slashes::Escaped);
    } catch (const std::exception& error) {
      m_logger->error("Failed to save import tasks: {}", error.what());
      failure = fmt::format("{}{}", kSaveFailedText,
                            platform::describeForUser(std::current_exception(), m_file->path()));
    }
    // Called without the lock, so the report may call submit without deadlock.
    if (m_report) m_report(failure);
    lock.lock();
    // Cleared by a successful write, so flush tells of a failure only while the latest write
    // failed.
    m_lastFailure = std::move(failure);
    m_writing = false;
    m_changed.notify_all();
  }
}

}  // namespace mindloom::ingest::detail
