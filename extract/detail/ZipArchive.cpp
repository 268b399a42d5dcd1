/*
 * Reads named entries of a zip archive through libzip, opened either from a file descriptor that
 * the archive then owns or from bytes in memory, both with libzip's consistency check. Entries are
 * found by name, ignoring case. Every read is capped by the per-part limit and by what is left of
 * the document-wide limit, which m_bytesRead sums over all reads of one archive. A read checks the
 * stop token before each 64 KiB block; an archive built from bytes holds a default stop token,
 * which never asks to stop.
 */
#include "extract/detail/ZipArchive.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "extract/ExtractionLimits.h"
#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"

namespace mindloom::extract::detail {
namespace {

zip_int64_t locate(zip_t* archive, std::string_view name) {
  // zip_name_locate needs a NUL-terminated name, which a string_view does not promise.
  const std::string terminated(name);
  return zip_name_locate(archive, terminated.c_str(), ZIP_FL_NOCASE);
}

}  // namespace

ZipArchive::ZipArchive(RegularFile file, std::stop_token stop) : m_stop(std::move(stop)) {
  int error = 0;
  m_archive = zip_fdopen(file.descriptor(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (m_archive == nullptr) throw IngestionError::extractionFailed("damaged or incomplete document");
  // Released only after a successful open, so on failure the descriptor stays with `file`.
  file.release();  // the archive owns the descriptor now
}

ZipArchive::ZipArchive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source != nullptr) {
    m_archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    // The archive did not take the source, so it is freed here.
    if (m_archive == nullptr) zip_source_free(source);
  }
  zip_error_fini(&error);
  if (m_archive == nullptr) throw IngestionError::extractionFailed("damaged or incomplete document");
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : m_archive(std::exchange(other.m_archive, nullptr)),
      m_bytesRead(other.m_bytesRead),
      m_stop(other.m_stop) {}

ZipArchive::~ZipArchive() {
  if (m_archive != nullptr) zip_discard(m_archive);
}

bool ZipArchive::contains(std::string_view name) const { return locate(m_archive, name) >= 0; }

std::optional<std::string> ZipArchive::read(std::string_view name) {
  const zip_int64_t index = locate(m_archive, name);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(m_archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0)
    throw IngestionError::extractionFailed("damaged or incomplete document");
  // m_bytesRead never exceeds kMaxDocumentBytes, since each read adds at most `allowed`, so this
  // subtraction cannot wrap.
  const std::size_t allowed = std::min(kMaxPartBytes, kMaxDocumentBytes - m_bytesRead);
  // The stored size refuses a large entry early; it may be missing or untrue, so the loop also
  // counts the bytes actually read.
  if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > allowed)
    throw IngestionError::extractionFailed("document too large");

  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen_index(m_archive, static_cast<zip_uint64_t>(index), 0), &zip_fclose);
  if (!file) throw IngestionError::extractionFailed("damaged or incomplete document");
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>((stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0));
  char buffer[64 * 1024];
  for (;;) {
    if (m_stop.stop_requested()) throw ExtractionStopped();
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) throw IngestionError::extractionFailed("damaged or incomplete document");
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > allowed)
      throw IngestionError::extractionFailed("document too large");
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  m_bytesRead += bytes.size();
  return bytes;
}

}  // namespace mindloom::extract::detail
