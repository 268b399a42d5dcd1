/*
 * Opens an OLE compound file with libgsf, either from an open file or from bytes in memory, and
 * hands out its top-level streams by name. Both constructors build a GsfInput and pass it to open,
 * which wraps it in a compound-file reader and keeps it; when that fails, open drops the input and
 * throws. read adds each stream's size to m_bytesRead, so the whole-document cap counts every
 * stream read through one storage, and checks the stop token between 64 KiB chunks. libgsf's GLib
 * messages are routed to the debug log once per process.
 */
#include "extract/detail/OleStorage.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "extract/ExtractionLimits.h"
#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"
#include "platform/base/Logging.h"

namespace mindloom::extract::detail {
namespace {

// libgsf reports a damaged compound file through GLib's log as "critical" assertion
// messages on standard error; they are the file's content, so they go to the service's log at
// debug level.
void routeGsfMessage(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  // Built on the first message and shared by every later one.
  static const std::shared_ptr<spdlog::logger> logger =
      platform::makeLogger("ziz.mindloom.ingestion", "service");
  logger->debug("{}: {}", domain != nullptr ? domain : "libgsf", message != nullptr ? message : "");
}

void initializeGsf() {
  // call_once keeps gsf_init and the handler setup to a single run even when storages are built on
  // several threads at once.
  static std::once_flag once;
  std::call_once(once, [] {
    gsf_init();
    // Every level in G_LOG_LEVEL_MASK is caught for both domains, so critical messages never reach
    // standard error.
    for (const char* domain : {"libgsf", "libgsf:msole"})
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), routeGsfMessage, nullptr);
  });
}

}  // namespace

OleStorage::OleStorage(RegularFile file, std::stop_token stop) : m_stop(std::move(stop)) {
  initializeGsf();
  // If fdopen fails, release has not run yet, so `file` still holds the descriptor.
  FILE* stream = ::fdopen(file.descriptor(), "rb");
  if (stream == nullptr) throw IngestionError::extractionFailed("damaged or incomplete document");
  file.release();  // the stream owns the descriptor now
  // Not kept open: the input closes the stream when it goes.
  GsfInput* input = gsf_input_stdio_new_FILE("document", stream, /*keep_open=*/FALSE);
  // The stream was never handed to an input here, so it is closed by hand.
  if (input == nullptr) {
    std::fclose(stream);
    throw IngestionError::extractionFailed("damaged or incomplete document");
  }
  open(input);
}

// The input reads the caller's bytes in place and, with the last argument FALSE, does not free
// them; m_stop stays default and never asks to stop.
OleStorage::OleStorage(std::string_view bytes) {
  initializeGsf();
  GsfInput* input = gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()),
                                         static_cast<gsf_off_t>(bytes.size()), FALSE);
  if (input == nullptr) throw IngestionError::extractionFailed("damaged or incomplete document");
  open(input);
}

// Takes ownership of `input`; GLib's error detail is dropped because every failure is reported
// with the same message.
void OleStorage::open(GsfInput* input) {
  m_input = input;
  GError* error = nullptr;
  m_storage = gsf_infile_msole_new(m_input, &error);
  g_clear_error(&error);
  if (m_storage == nullptr) {
    g_object_unref(m_input);
    m_input = nullptr;
    throw IngestionError::extractionFailed("damaged or incomplete document");
  }
}

// The moved-from storage is left with null pointers, so its destructor releases nothing.
OleStorage::OleStorage(OleStorage&& other) noexcept
    : m_input(std::exchange(other.m_input, nullptr)),
      m_storage(std::exchange(other.m_storage, nullptr)),
      m_bytesRead(other.m_bytesRead),
      m_stop(other.m_stop) {}

OleStorage::~OleStorage() {
  if (m_storage != nullptr) g_object_unref(m_storage);
  if (m_input != nullptr) g_object_unref(m_input);
}

// The child stream is only looked up, then released at once.
bool OleStorage::contains(const char* name) const {
  GsfInput* stream = gsf_infile_child_by_name(m_storage, name);
  if (stream == nullptr) return false;
  g_object_unref(stream);
  return true;
}

std::optional<std::string> OleStorage::read(const char* name) {
  GsfInput* stream = gsf_infile_child_by_name(m_storage, name);
  if (stream == nullptr) return std::nullopt;
  // Releases the child stream on every exit from read, the throws included.
  struct Unref {
    GsfInput* stream;
    ~Unref() { g_object_unref(stream); }
  } unref{stream};

  const gsf_off_t size = gsf_input_size(stream);
  // The lower of the per-part cap and what the document budget has left. If kMaxDocumentBytes were
  // 100 MiB and 95 MiB were already read, a 6 MiB stream is refused even when kMaxPartBytes would
  // allow it. m_bytesRead never passes kMaxDocumentBytes, since each stream is checked against
  // what remains, so the subtraction does not wrap.
  const std::size_t allowed = std::min(kMaxPartBytes, kMaxDocumentBytes - m_bytesRead);
  // A negative size means libgsf could not tell the stream's length.
  if (size < 0) throw IngestionError::extractionFailed("damaged or incomplete document");
  if (static_cast<std::uint64_t>(size) > allowed)
    throw IngestionError::extractionFailed("document too large");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Checked before each chunk, so a stop is noticed within 64 KiB of reading.
    if (m_stop.stop_requested()) throw ExtractionStopped();
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 64 * 1024);
    if (gsf_input_read(stream, chunk, reinterpret_cast<guint8*>(bytes.data() + done)) == nullptr)
      throw IngestionError::extractionFailed("damaged or incomplete document");
    done += chunk;
  }
  // Counted only after the whole stream is read; a read that throws adds nothing to the budget.
  m_bytesRead += bytes.size();
  return bytes;
}

}  // namespace mindloom::extract::detail
