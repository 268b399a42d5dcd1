#include "platform/files/AtomicFile.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/files/FileError.h"

namespace mindloom::platform::files {
namespace {

RenameFunction& renameFunction() {
  static RenameFunction function;
  return function;
}

std::function<void()>& pieceWrittenFunction() {
  static std::function<void()> function;
  return function;
}

int renameFile(const char* from, const char* to) {
  const auto& rename = renameFunction();
  errno = 0;
  return rename ? rename(from, to) : ::rename(from, to);
}

[[noreturn]] void throwError(const char* what, const std::filesystem::path& path, int error) {
  throw FileError(what, path, std::error_code(error, std::generic_category()));
}

// Closes and, unless released, removes the temporary file.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  ~TemporaryFile() {
    ::close(m_fd);
    if (!m_released) ::unlink(m_path.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  int fd() const { return m_fd; }
  const std::string& path() const { return m_path; }
  void release() { m_released = true; }

 private:
  const std::string m_path;
  const int m_fd;
  bool m_released = false;
};

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename happened; a folder that cannot be synced is not an error
  ::fsync(fd);
  ::close(fd);
}

// The temporary file beside `file`, created with mode 0600.
TemporaryFile createTemporaryFile(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::string pattern = (folder / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file with mode 0600, so there is no moment at which others could read it.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throwError("cannot create temporary file", file, errno);
  return TemporaryFile(std::move(pattern), fd);
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& file) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwError("cannot write temporary file", file, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Flushes the temporary file and renames it over `file`.
void replaceWith(TemporaryFile& temporary, const std::filesystem::path& file) {
  if (::fsync(temporary.fd()) != 0) throwError("cannot flush temporary file", file, errno);
  if (renameFile(temporary.path().c_str(), file.c_str()) != 0)
    throwError("cannot replace file", file, errno ? errno : EIO);
  temporary.release();
  syncFolder(file.parent_path().empty() ? "." : file.parent_path());
}

// Thrown by a piece writer once the stop is requested; never leaves writeFileAtomically.
struct WriteStopped {};

// How much written data is sent to disk at a time while the pieces come.
constexpr off_t kFlushWindow = 8 << 20;

}  // namespace

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  TemporaryFile temporary = createTemporaryFile(file);
  writeAll(temporary.fd(), bytes, file);
  replaceWith(temporary, file);
}

bool writeFileAtomically(const std::filesystem::path& file,
                         const std::function<void(const PieceWriter& write)>& produce, std::stop_token stop) {
  TemporaryFile temporary = createTemporaryFile(file);
  off_t written = 0;
  off_t flushed = 0;  // the data before this offset is on its way to disk
  off_t settled = 0;  // and before this one it is there
  const PieceWriter write = [&](std::string_view piece) {
    if (stop.stop_requested()) throw WriteStopped{};
    writeAll(temporary.fd(), piece, file);
    written += static_cast<off_t>(piece.size());
    if (const auto& pieceWritten = pieceWrittenFunction()) pieceWritten();
    if (written - flushed < kFlushWindow) return;
    // The window just written starts on its way to disk, and the one before it is waited for,
    // so the data not yet on disk stays within two windows.
    ::sync_file_range(temporary.fd(), flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
    if (stop.stop_requested()) throw WriteStopped{};
    if (flushed > settled)  // a length of 0 would mean the whole rest of the file
      ::sync_file_range(temporary.fd(), settled, flushed - settled,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    settled = flushed;
    flushed = written;
  };
  try {
    produce(write);
  } catch (const WriteStopped&) {
    return false;
  }
  if (stop.stop_requested()) return false;
  replaceWith(temporary, file);
  return true;
}

std::size_t removeLeftoverTemporaryFiles(const std::filesystem::path& folder,
                                         const std::function<bool(std::string_view name)>& isTarget) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kSuffixLength = 6;  // mkostemp's XXXXXX
  std::size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const std::size_t marker = name.rfind(kMarker);
    if (!name.starts_with('.') || marker == std::string::npos || marker < 2 ||
        name.size() != marker + kMarker.size() + kSuffixLength)
      continue;
    if (!isTarget(std::string_view(name).substr(1, marker - 1))) continue;
    std::error_code statusError;
    if (!std::filesystem::is_regular_file(entry->symlink_status(statusError)) || statusError) continue;
    if (::unlink(entry->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::filesystem::path moveAside(const std::filesystem::path& file) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", now);
  std::filesystem::path target = file;
  target += ".unreadable-" + stamp;
  // Two failures in one second must not overwrite the first file moved aside.
  for (int suffix = 2; std::filesystem::exists(target); ++suffix) {
    target = file;
    target += fmt::format(".unreadable-{}-{}", stamp, suffix);
  }
  if (renameFile(file.c_str(), target.c_str()) != 0)
    throwError("cannot move file aside", file, errno ? errno : EIO);
  return target;
}

void createPrivateFolders(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
      throwError("cannot create folder", current, errno);
  }
  if (!std::filesystem::is_directory(folder)) throwError("not a folder", folder, ENOTDIR);
}

void setRenameFunctionForTesting(RenameFunction rename) { renameFunction() = std::move(rename); }

void setPieceWrittenFunctionForTesting(std::function<void()> pieceWritten) {
  pieceWrittenFunction() = std::move(pieceWritten);
}

}  // namespace mindloom::platform::files
