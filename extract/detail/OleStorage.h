#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "extract/detail/FileBytes.h"

typedef struct _GsfInput GsfInput;
typedef struct _GsfInfile GsfInfile;

namespace mindloom::extract::detail {

// An OLE compound file (the container of legacy Word and PowerPoint files) read with libgsf,
// stream by stream, each stream capped at kMaxPartBytes and all streams read from one file at
// kMaxDocumentBytes. Not thread-safe; move-only.
class OleStorage {
 public:
  // Throws IngestionError (ExtractionFailed) when the file is no compound file.
  // `stop` is looked at between the blocks of a part being read: ExtractionStopped when it
  // is asked to stop.
  explicit OleStorage(RegularFile file, std::stop_token stop = {});
  // Reads the compound file where the bytes are; they must outlive it.
  explicit OleStorage(std::string_view bytes);
  OleStorage(OleStorage&& other) noexcept;
  OleStorage& operator=(OleStorage&&) = delete;
  OleStorage(const OleStorage&) = delete;
  ~OleStorage();

  bool contains(const char* name) const;

  // The bytes of the top-level stream `name`; none when there is no such stream. Throws
  // IngestionError (ExtractionFailed) when it cannot be read or is above the caps.
  std::optional<std::string> read(const char* name);

 private:
  void open(GsfInput* input);

  GsfInput* m_input = nullptr;
  GsfInfile* m_storage = nullptr;
  std::size_t m_bytesRead = 0;
  std::stop_token m_stop;
};

}  // namespace mindloom::extract::detail
