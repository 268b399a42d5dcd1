#pragma once

// Private to platform/hub: the record of what a snapshot folder holds, kept in
// .mindloom-hub/files.json as {"files": {name: {"size", "etag"}}, "partial": {name: {...}},
// "unfinished": true}, the last key only while a snapshot has files left to bring.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace mindloom::platform::hub::detail {

struct FileRecord {
  std::uint64_t size = 0;
  std::string etag;  // empty when the hub sent none
};

// "partial" holds the version each ".incomplete" file was started for, so a resume never
// appends bytes of a newer version to an older one.
struct DownloadRecord {
  std::map<std::string, FileRecord> files;
  std::map<std::string, FileRecord> partial;
  // Set before a snapshot fetches its first file and cleared once it has all of them: files
  // already in place then are part of a model, not a model. Records written before the key
  // existed read as finished.
  bool unfinished = false;
};

nlohmann::json encodeDownloadRecord(const DownloadRecord& record);
// Throws JsonDecodingError for a value of another shape: not an object, an entry without a
// size that is a non-negative integer or without an ETag text, an "unfinished" that is no
// boolean.
DownloadRecord decodeDownloadRecord(const nlohmann::json& json);

}  // namespace mindloom::platform::hub::detail
