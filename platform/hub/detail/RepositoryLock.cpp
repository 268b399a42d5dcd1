#include "platform/hub/detail/RepositoryLock.h"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/hub/HubError.h"

namespace mindloom::platform::hub::detail {
namespace {

// How often a caller blocked by another process tries the file lock again; flock itself
// cannot be woken by a cancel.
constexpr std::chrono::milliseconds kFileLockRetry{100};

struct BusyFolders {
  std::mutex mutex;
  std::condition_variable_any released;
  std::set<std::string> folders;  // guarded by mutex
};

BusyFolders& busyFolders() {
  static BusyFolders busy;
  return busy;
}

}  // namespace

RepositoryLock::RepositoryLock(const std::filesystem::path& folder, const std::filesystem::path& lockFile,
                               const std::stop_token& cancel, spdlog::logger& logger)
    : m_key(folder.lexically_normal().string()) {
  auto& busy = busyFolders();
  {
    std::unique_lock lock(busy.mutex);
    if (busy.folders.count(m_key)) logger.info("Waiting for another transfer into {}", m_key);
    if (!busy.released.wait(lock, cancel, [&] { return busy.folders.count(m_key) == 0; }))
      throw HubError::cancelled();
    busy.folders.insert(m_key);
  }

  m_fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd < 0) {
    const int error = errno;
    release();
    throw HubError::storage(lockFile, std::strerror(error));
  }
  bool announced = false;
  while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int error = errno;
      release();
      throw HubError::storage(lockFile, std::strerror(error));
    }
    if (!announced) logger.info("Waiting for another transfer into {}", m_key);
    announced = true;
    std::mutex pauseMutex;
    std::unique_lock pause(pauseMutex);
    std::condition_variable_any().wait_for(pause, cancel, kFileLockRetry, [] { return false; });
    if (cancel.stop_requested()) {
      release();
      throw HubError::cancelled();
    }
  }
}

RepositoryLock::~RepositoryLock() { release(); }

void RepositoryLock::release() noexcept {
  if (m_fd >= 0) {
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
  }
  auto& busy = busyFolders();
  {
    std::lock_guard lock(busy.mutex);
    busy.folders.erase(m_key);
  }
  busy.released.notify_all();
}

}  // namespace mindloom::platform::hub::detail
