#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace mindloom::extract::detail {

// A reader program run as a child process, which answers one request at a time over a socket
// (the message form of extract/detail/PdfReaderProtocol.h). A request's answer is waited for
// only as long as the reader keeps within the processor time the request may take (and ten
// times that on the clock), and until the caller's stop: either kills the reader at once. Whatever the reader
// does with a hostile file (loop, allocate, crash), this process goes on. The reader is killed when the
// object goes. One thread at a time.
class ReaderProcess {
 public:
  enum class Failure {
    OverBudget,   // the request took more processor time than it may
    OutOfMemory,  // the reader ran out of the memory it may take
    Ended,        // the reader ended without answering: it crashed, or broke the message form
  };

  // What ask throws when the reader cannot answer; the reader is gone, and every later request
  // fails the same way.
  class Failed : public std::exception {
   public:
    explicit Failed(Failure failure) : m_failure(failure) {}
    Failure failure() const noexcept { return m_failure; }
    const char* what() const noexcept override { return "the reader process failed"; }

   private:
    Failure m_failure;
  };

  // Starts `program`. Throws std::system_error when it cannot be started.
  explicit ReaderProcess(const std::filesystem::path& program);
  ~ReaderProcess();
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  // Sends `message` (a whole message, length first) and gives the body of the answer. Throws
  // ExtractionStopped when `stop` is asked to stop before the answer is whole, and Failed. The
  // reader is killed in both cases, and every later request throws the same again.
  std::string ask(std::string_view message, std::chrono::milliseconds processorTime,
                  const std::stop_token& stop);

  // The processor time the reader has used so far, zero once it is gone.
  std::chrono::milliseconds processorTimeUsed() const;

 private:
  // Waits until the socket can be read or written (`events`). False when the stop comes first
  // or the request has used its processor time (m_deadline), in which case the reader is killed.
  bool waitFor(short events, int stopSignal, const std::stop_token& stop);
  void kill();
  [[noreturn]] void fail(Failure failure);
  // The reader has closed its end: waits for it to end and fails as its exit status says.
  [[noreturn]] void failAsEnded();

  pid_t m_pid = -1;
  int m_socket = -1;
  std::chrono::milliseconds m_deadline{0};
  std::chrono::steady_clock::time_point m_clockDeadline;
  bool m_failed = false;
  bool m_stopped = false;
  Failure m_failure = Failure::Ended;
};

}  // namespace mindloom::extract::detail
