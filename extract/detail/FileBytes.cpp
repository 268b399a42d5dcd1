#include "extract/detail/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"

namespace mindloom::extract::detail {
namespace {

// A whole file is read in blocks of this size, the stop token looked at between them.
constexpr std::size_t kReadBlockBytes = 4 * 1024 * 1024;

// What a failed open or read says to the user, from its errno.
std::string causeOf(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOENT:
    case ENOTDIR:
      return "file not found";
    case EISDIR:
      return "not a regular file";
    default:
      return "the file could not be read";
  }
}

std::string readAt(int fd, std::size_t count, const std::stop_token& stop) {
  // The string grows a block at a time: filling all of a large file's bytes at once, before the
  // first read, would be a long wait that no stop ends.
  std::string bytes;
  bytes.reserve(count);
  while (bytes.size() < count) {
    if (stop.stop_requested()) throw ExtractionStopped();
    const std::size_t done = bytes.size();
    const std::size_t block = std::min(count - done, kReadBlockBytes);
    bytes.resize(done + block);
    const ssize_t n = ::pread(fd, bytes.data() + done, block, static_cast<off_t>(done));
    const int error = errno;
    bytes.resize(done + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && error == EINTR) continue;
    if (n < 0) throw IngestionError::fileReadFailed(causeOf(error));
    if (n == 0) break;
  }
  return bytes;
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (m_fd < 0) throw IngestionError::fileReadFailed(causeOf(errno));
  struct stat info {};
  if (::fstat(m_fd, &info) != 0) {
    const int error = errno;
    ::close(m_fd);
    throw IngestionError::fileReadFailed(causeOf(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(m_fd);
    throw IngestionError::fileReadFailed("not a regular file");
  }
  m_size = static_cast<std::uintmax_t>(info.st_size);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size) {}

RegularFile::~RegularFile() {
  if (m_fd >= 0) ::close(m_fd);
}

int RegularFile::release() { return std::exchange(m_fd, -1); }

std::string RegularFile::readPrefix(std::size_t count) const { return readAt(m_fd, count, {}); }

std::string RegularFile::readAll(std::uintmax_t maxBytes, const std::stop_token& stop) const {
  if (m_size > maxBytes) throw IngestionError::fileReadFailed("file too large");
  std::string bytes = readAt(m_fd, static_cast<std::size_t>(m_size), stop);
  if (bytes.size() != m_size) throw IngestionError::fileReadFailed("the file changed while it was read");
  return bytes;
}

void requireRegularFile(const std::filesystem::path& path) { RegularFile file(path); }

}  // namespace mindloom::extract::detail
