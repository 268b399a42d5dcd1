#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vectorstore/SemblantDocument.h"

namespace semblant::detail {

// The document cache: one binary file beside a store's document files holding what those files
// decoded to, so that opening a store reads its documents at the speed of the disk instead of
// parsing JSON. The JSON files stay the store: the cache only answers for a file whose name and
// stamp (size, inode, modification and change times) are those it recorded, and it is rebuilt
// whenever it is missing, of another version, or damaged.
//
// Layout (host byte order; the header's byte-order mark rejects a file from another machine):
//   header   magic "SMBLDCHE", u32 version, u32 byte-order mark 0x01020304,
//            u64 entry count, u64 payload bytes
//   entries  per document file: a fixed 72-byte head (name length, embedding dimension, the
//            file's stamp, the document's id, creation time in clock ticks, text length),
//            then the file name, the text and the embedding's floats
//   trailer  u64 checksum over the entries, piece by piece in the order above
// A file whose size is not header + payload + trailer, whose entries do not fill the payload
// exactly, or whose checksum differs is damaged. A crash while writing leaves the previous
// cache whole (the new one is written beside it and renamed over it), and a renamed file whose
// bytes never reached the disk fails its checksum.

inline constexpr const char* kDocumentCacheFileName = ".document-cache";
inline constexpr std::uint32_t kDocumentCacheVersion = 1;

// What identifies one state of a file: any write, replacement or touch changes one of these.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedNanoseconds = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// One document file as it was read: its name in the folder, its stamp then, its document.
struct CachedFile {
  std::string name;
  FileStamp stamp;
  SharedDocument document;
};

// The cache's entries, or none when the file is missing, unreadable, of another version or
// damaged; `whyNot` then says which (empty when the file is simply missing). Never throws for
// the file's contents; sizes are checked against the file before anything is allocated.
std::optional<std::vector<CachedFile>> readDocumentCache(const std::filesystem::path& file,
                                                         std::string& whyNot);

// Replaces the cache with these entries: written to a temporary file ".<name>.tmp-XXXXXX"
// (mode 0600) in the same folder, then renamed over it. Throws std::filesystem::filesystem_error;
// the temporary file is then removed and the old cache is unchanged.
void writeDocumentCache(const std::filesystem::path& file, const std::vector<CachedFile>& entries);

// What the caches beside a store share.
// The checksum the caches end with, running: the value after `length` more bytes. It finds
// damage and cut files; it is no defence against someone forging a cache.
std::uint64_t chainedChecksum(std::uint64_t checksum, const void* bytes, std::size_t length);
// Hands `fill` a function that appends bytes to a temporary file ".<name>.tmp-XXXXXX" (mode
// 0600) beside `file`, then renames it over `file`. Throws std::filesystem::filesystem_error
// (and passes on what `fill` throws); the temporary file is then removed and `file` unchanged.
using AppendBytes = std::function<void(const void* bytes, std::size_t length)>;
void replaceFile(const std::filesystem::path& file, const std::function<void(const AppendBytes&)>& fill);

}  // namespace semblant::detail
