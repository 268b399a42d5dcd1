#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace mindloom::platform::files {

// A file the user chose, remembered so that an import can reach it again after a restart: its
// absolute path and the device, inode, size and modification time it had when it was chosen.
// Linux grants no per-file access to hand back, so there is no access to start or stop; the
// record only finds the file again and tells whether it changed.
//
// The stored form is versioned: "MLBM", a version byte (1), the device, inode, size and
// modification time (nanoseconds since 1970) as 64-bit little-endian numbers, then the path's
// bytes to the end. A path is kept byte for byte, so names that are not UTF-8 survive.
//
// A plain value; thread-safe as values are.
struct FileBookmark {
  static constexpr std::uint8_t kVersion = 1;

  std::filesystem::path path;  // absolute
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;

  // Where a bookmark leads, and whether the file there is not the one bookmarked as it was
  // (another inode, size or modification time).
  struct Resolution {
    std::filesystem::path path;
    bool isStale = false;
  };

  // The bookmark of the regular file at `file` (made absolute against the working folder).
  // A symbolic link is not followed. Throws FileError when nothing is there, or something
  // other than a regular file.
  static FileBookmark create(const std::filesystem::path& file);

  // Throws FileError (std::errc::invalid_argument) for bytes that are not a bookmark of a
  // version this reads, or whose path is not absolute or holds a NUL.
  static FileBookmark decode(std::span<const std::byte> bytes);
  std::vector<std::byte> encode() const;

  // Checks that a regular file is still at the path, without following a symbolic link.
  // Throws FileError when nothing is there or something other than a regular file.
  Resolution resolve() const;

  friend bool operator==(const FileBookmark&, const FileBookmark&) = default;
};

}  // namespace mindloom::platform::files
