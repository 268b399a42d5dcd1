#include "extract/detail/ReaderProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "extract/ExtractionStopped.h"
#include "extract/detail/PdfReaderProtocol.h"

extern char** environ;

namespace mindloom::extract::detail {
namespace {

// How often a request's processor time is looked at while its answer is waited for.
constexpr int kBudgetCheckMilliseconds = 50;
// A request may take this many times its processor time in time on the clock: a reader that
// waits for nothing (a hostile file cannot make poppler wait, but a fault could) still ends,
// and one on a machine busy with other work is not given up early.
constexpr int kClockTimePerProcessorTime = 10;
// How long a reader that has closed its end of the socket is given to exit.
constexpr int kExitGraceMilliseconds = 1000;

std::system_error lastError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : m_descriptor(descriptor) {}
  ~Descriptor() {
    if (m_descriptor >= 0) ::close(m_descriptor);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_descriptor; }

 private:
  int m_descriptor;
};

}  // namespace

ReaderProcess::ReaderProcess(const std::filesystem::path& program) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw lastError("socketpair");
  const Descriptor childEnd(ends[1]);
  m_socket = ends[0];

  // The reader's end becomes its standard input; it writes its answers there too.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childEnd.get(), STDIN_FILENO);
  // Nothing else of this process's: no database, no other program's pipe stays open in the reader.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const std::string path = program.string();
  char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
  const int status = ::posix_spawn(&m_pid, path.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    ::close(m_socket);
    m_socket = -1;
    m_pid = -1;
    throw std::system_error(status, std::generic_category(), "starting " + path);
  }
}

ReaderProcess::~ReaderProcess() {
  kill();
  if (m_socket >= 0) ::close(m_socket);
}

void ReaderProcess::kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

void ReaderProcess::fail(Failure failure) {
  kill();
  m_failed = true;
  m_failure = failure;
  throw Failed(failure);
}

void ReaderProcess::failAsEnded() {
  if (m_pid <= 0) fail(Failure::Ended);
  // A reader closes its end as it exits; one that goes on without it is killed after a while.
  const Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
  if (process.get() >= 0) {
    pollfd exited{process.get(), POLLIN, 0};
    while (::poll(&exited, 1, kExitGraceMilliseconds) < 0 && errno == EINTR) {
    }
  }
  // Its exit status says whether it ran out of memory.
  int status = 0;
  if (::waitpid(m_pid, &status, WNOHANG) == 0) {
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  m_pid = -1;
  fail(WIFEXITED(status) && WEXITSTATUS(status) == kPdfReaderOutOfMemory ? Failure::OutOfMemory
                                                                         : Failure::Ended);
}

std::chrono::milliseconds ReaderProcess::processorTimeUsed() const {
  if (m_pid <= 0) return std::chrono::milliseconds(0);
  std::ifstream file("/proc/" + std::to_string(m_pid) + "/stat");
  std::string line;
  std::getline(file, line);
  // The fields after the program's name, which may hold spaces, start after its last ')'; user
  // and system time are the 12th and 13th of them, in clock ticks.
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return std::chrono::milliseconds(0);
  std::istringstream fields(line.substr(nameEnd + 1));
  std::string field;
  std::uint64_t user = 0, system = 0;
  for (int index = 1; index <= 13 && fields >> field; ++index) {
    if (index == 12) user = std::stoull(field);
    if (index == 13) system = std::stoull(field);
  }
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((user + system) * 1000 / static_cast<std::uint64_t>(ticksPerSecond));
}

bool ReaderProcess::waitFor(short events, int stopSignal, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    pollfd watched[2] = {{m_socket, events, 0}, {stopSignal, POLLIN, 0}};
    const int ready = ::poll(watched, 2, kBudgetCheckMilliseconds);
    if (ready < 0 && errno != EINTR) throw lastError("poll");
    if (stop.stop_requested()) return false;
    if (ready > 0 && watched[0].revents != 0) return true;
    if (processorTimeUsed() > m_deadline || std::chrono::steady_clock::now() > m_clockDeadline)
      fail(Failure::OverBudget);
  }
}

std::string ReaderProcess::ask(std::string_view message, std::chrono::milliseconds processorTime,
                               const std::stop_token& stop) {
  if (m_failed) throw Failed(m_failure);
  // A reader killed by a stop is gone for good, as after a failure.
  if (stop.stop_requested() || m_stopped) {
    kill();
    m_stopped = true;
    throw ExtractionStopped();
  }
  m_deadline = processorTimeUsed() + processorTime;
  m_clockDeadline = std::chrono::steady_clock::now() + kClockTimePerProcessorTime * processorTime;

  // A stop asked from another thread wakes the wait at once.
  const Descriptor stopSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stopSignal.get() < 0) throw lastError("eventfd");
  const std::stop_callback wake(stop, [&stopSignal] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopSignal.get(), &one, sizeof one);
  });
  const auto stopped = [this]() -> std::string {
    kill();
    m_stopped = true;
    throw ExtractionStopped();
  };

  while (!message.empty()) {
    if (!waitFor(POLLOUT, stopSignal.get(), stop)) return stopped();
    const ssize_t sent = ::send(m_socket, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent < 0) failAsEnded();
    message.remove_prefix(static_cast<std::size_t>(sent));
  }

  std::string answer;
  std::size_t expected = sizeof(std::uint32_t);
  bool haveLength = false;
  while (answer.size() < expected) {
    if (!waitFor(POLLIN, stopSignal.get(), stop)) return stopped();
    char block[1 << 16];
    const ssize_t got =
        ::recv(m_socket, block, std::min(sizeof block, expected - answer.size()), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) failAsEnded();
    answer.append(block, static_cast<std::size_t>(got));
    if (!haveLength && answer.size() == expected) {
      std::uint32_t length = 0;
      std::memcpy(&length, answer.data(), sizeof length);
      if (length > kMaxPdfMessageBytes) fail(Failure::Ended);
      haveLength = true;
      answer.clear();
      answer.reserve(length);
      expected = length;
    }
  }
  return answer;
}

}  // namespace mindloom::extract::detail
