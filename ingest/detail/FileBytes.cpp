/*
 * Opens a path as a regular file and reads its bytes with pread from offset zero, turning every
 * failure into IngestionError fileReadFailed. RegularFile owns the descriptor until it is
 * destroyed or release() hands it over, and readAll refuses a file above the limit or one that
 * changed size while read.
 */
#include "ingest/detail/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ingest/IngestionError.h"

namespace mindloom::ingest::detail {
namespace {

// Retries on EINTR, and a zero read ends early: asking for 100 bytes of a file now 60 long gives
// 60.
std::string readAt(int fd, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, bytes.data() + done, count - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IngestionError::fileReadFailed();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (m_fd < 0) throw IngestionError::fileReadFailed();
  struct stat info {};
  // Directories, devices and FIFOs are refused, so nothing is read from a source that could block
  // or never end.
  if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(m_fd);
    throw IngestionError::fileReadFailed();
  }
  m_size = static_cast<std::uintmax_t>(info.st_size);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size) {}

RegularFile::~RegularFile() {
  if (m_fd >= 0) ::close(m_fd);
}

int RegularFile::release() { return std::exchange(m_fd, -1); }

std::string RegularFile::readPrefix(std::size_t count) const { return readAt(m_fd, count); }

std::string RegularFile::readAll(std::uintmax_t maxBytes) const {
  if (m_size > maxBytes) throw IngestionError::fileReadFailed();
  std::string bytes = readAt(m_fd, static_cast<std::size_t>(m_size));
  if (bytes.size() != m_size) throw IngestionError::fileReadFailed();  // shrank while read
  return bytes;
}

// Only checks that the path opens as a regular file; the descriptor is closed at once.
void requireRegularFile(const std::filesystem::path& path) { RegularFile file(path); }

}  // namespace mindloom::ingest::detail
