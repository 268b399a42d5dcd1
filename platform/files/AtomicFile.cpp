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

}  // namespace

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::string pattern = (folder / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file with mode 0600, so there is no moment at which others could read it.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throwError("cannot create temporary file", file, errno);
  TemporaryFile temporary(pattern, fd);
  std::string_view remaining = bytes;
  while (!remaining.empty()) {
    const ssize_t written = ::write(temporary.fd(), remaining.data(), remaining.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwError("cannot write temporary file", file, errno);
    }
    remaining.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(temporary.fd()) != 0) throwError("cannot flush temporary file", file, errno);
  if (renameFile(temporary.path().c_str(), file.c_str()) != 0)
    throwError("cannot replace file", file, errno ? errno : EIO);
  temporary.release();
  syncFolder(folder);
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

}  // namespace mindloom::platform::files
