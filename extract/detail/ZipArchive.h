#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "extract/detail/FileBytes.h"

struct zip;

namespace mindloom::extract::detail {

// A zip archive read with libzip, part by part, with every part's decompressed size capped:
// at most kMaxPartBytes for one part and kMaxDocumentBytes for all parts read from one archive,
// counted as the bytes come out of the decompressor, so that a part whose stated size lies
// fails as cleanly as one that states its true size. Part names are compared without regard to
// case, as the Office formats define. Not thread-safe; move-only.
class ZipArchive {
 public:
  // Throws IngestionError (ExtractionFailed) when the file is no consistent zip archive.
  // `stop` is looked at between the blocks of a part being read: ExtractionStopped when it
  // is asked to stop.
  explicit ZipArchive(RegularFile file, std::stop_token stop = {});
  // Reads the archive where the bytes are; they must outlive it.
  explicit ZipArchive(std::string_view bytes);
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;
  ~ZipArchive();

  bool contains(std::string_view name) const;

  // The part's bytes; none when the archive has no such part. Throws IngestionError
  // (ExtractionFailed) when the part is damaged, encrypted or above the caps.
  std::optional<std::string> read(std::string_view name);

  // The stop the archive was opened with, for the work done on its parts.
  const std::stop_token& stop() const { return m_stop; }

 private:
  zip* m_archive = nullptr;
  std::size_t m_bytesRead = 0;
  std::stop_token m_stop;
};

}  // namespace mindloom::extract::detail
