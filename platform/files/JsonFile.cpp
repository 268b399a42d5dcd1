#include "platform/files/JsonFile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/files/AtomicFile.h"
#include "platform/files/FileError.h"

namespace mindloom::platform::files {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

std::string systemReason(int error) { return std::error_code(error, std::generic_category()).message(); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() { ::close(m_fd); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  const int m_fd;
};

// The file's bytes, or none when it does not exist. Throws std::runtime_error with the reason
// the file cannot be read.
std::optional<std::string> readCapped(const std::filesystem::path& path, std::uintmax_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error(systemReason(errno));
  }
  const FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw std::runtime_error(systemReason(errno));
  if (!S_ISREG(info.st_mode)) throw std::runtime_error("not a regular file");
  const auto tooLarge = [&] { return std::runtime_error(fmt::format("larger than {} bytes", maxBytes)); };
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) throw tooLarge();

  // The size is read as it comes rather than trusted: the file may grow while it is read.
  std::string bytes;
  char chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(systemReason(errno));
    }
    if (count == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(count) > maxBytes) throw tooLarge();
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
}

}  // namespace

JsonFile::JsonFile(std::filesystem::path path, std::string description, spdlog::logger& logger,
                   std::uintmax_t maxBytes)
    : m_path(std::move(path)),
      m_description(std::move(description)),
      m_logger(logger),
      m_maxBytes(maxBytes) {}

void JsonFile::readValue(const std::function<void(const nlohmann::json&)>& decode) {
  m_movedAside.reset();
  try {
    const std::optional<std::string> text = readCapped(m_path, m_maxBytes);
    if (!text) {
      m_unreadableInPlace = false;
      return;
    }
    decode(nlohmann::json::parse(*text));
    m_unreadableInPlace = false;
  } catch (const std::exception& failure) {
    setAsideUnreadable(failure.what());
  }
}

void JsonFile::setAsideUnreadable(const std::string& reason) {
  m_logger.error("Failed to load {}: {}", m_description, reason);
  setAside();
}

void JsonFile::setAside() {
  try {
    m_movedAside = moveAside(m_path);
    m_logger.error("Moved the unreadable {} to {}", m_description, m_movedAside->string());
    m_unreadableInPlace = false;
  } catch (const std::exception& moveFailure) {
    m_logger.error("Cannot move the unreadable {} aside, so it will not be saved over: {}", m_description,
                   moveFailure.what());
    m_unreadableInPlace = true;
  }
}

void JsonFile::write(const nlohmann::json& value, Slashes slashes) {
  if (m_unreadableInPlace)
    throw FileError("cannot save over an unreadable file that could not be moved aside", m_path,
                    std::make_error_code(std::errc::file_exists));
  // Text from outside (a hub's ETag header, say) need not be UTF-8; it is written with U+FFFD
  // for the bytes that are not, rather than failing the save.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (slashes == Slashes::Escaped) {
    // Compact JSON has no "/" outside its strings, so every one is inside a string.
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
      if (c == '/') escaped += '\\';
      escaped += c;
    }
    text = std::move(escaped);
  }
  createPrivateFolders(m_path.parent_path().empty() ? "." : m_path.parent_path());
  writeFileAtomically(m_path, text);
}

}  // namespace mindloom::platform::files
