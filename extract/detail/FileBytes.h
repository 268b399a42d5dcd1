#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

namespace mindloom::extract::detail {

// A file opened for reading only when it is a regular file: a FIFO, a device or a folder
// named like a document would block or never end. Symbolic links to regular files are
// followed, as the user chose the file. Move-only; closes on destruction.
class RegularFile {
 public:
  // Throws IngestionError (FileReadFailed) when the file cannot be opened or is not regular,
  // its cause saying why ("permission denied", "file not found", "not a regular file").
  explicit RegularFile(const std::filesystem::path& path);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();

  int descriptor() const { return m_fd; }
  std::uintmax_t size() const { return m_size; }
  // Hands the descriptor to a caller that closes it (a library that takes ownership).
  int release();

  // Up to `count` bytes from the start; fewer when the file is shorter. Throws IngestionError
  // (FileReadFailed) when reading fails.
  std::string readPrefix(std::size_t count) const;
  // The whole file, read in blocks. Throws IngestionError (FileReadFailed) when it is larger
  // than `maxBytes` or reading fails, and ExtractionStopped when `stop` is asked to stop
  // between two blocks.
  std::string readAll(std::uintmax_t maxBytes, const std::stop_token& stop = {}) const;

 private:
  int m_fd = -1;
  std::uintmax_t m_size = 0;
};

// Checks the path names a regular file (following symbolic links), for readers that open
// the file by name themselves. Throws IngestionError (FileReadFailed) otherwise.
void requireRegularFile(const std::filesystem::path& path);

}  // namespace mindloom::extract::detail
