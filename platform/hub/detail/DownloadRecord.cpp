#include "platform/hub/detail/DownloadRecord.h"

#include "platform/base/JsonCoding.h"

namespace mindloom::platform::hub::detail {
namespace {

using Json = nlohmann::json;

Json encodeEntries(const std::map<std::string, FileRecord>& entries) {
  Json object = Json::object();
  for (const auto& [name, entry] : entries) object[name] = {{"size", entry.size}, {"etag", entry.etag}};
  return object;
}

// Sizes are checked: nlohmann's get<uint64_t> turns -1 into 2^64 - 1, truncates 1.5, and is
// undefined for 1e300.
std::map<std::string, FileRecord> decodeEntries(const Json& object) {
  if (!object.is_object()) throwDecodingError("expected an object of files");
  std::map<std::string, FileRecord> entries;
  for (const auto& [name, entry] : object.items()) {
    const std::int64_t size = requiredInteger(entry, "size");
    if (size < 0) throwDecodingError("\"size\" is negative");
    entries[name] = {static_cast<std::uint64_t>(size), requiredString(entry, "etag")};
  }
  return entries;
}

}  // namespace

Json encodeDownloadRecord(const DownloadRecord& record) {
  Json json = {{"files", encodeEntries(record.files)}, {"partial", encodeEntries(record.partial)}};
  if (record.unfinished) json["unfinished"] = true;
  return json;
}

DownloadRecord decodeDownloadRecord(const Json& json) {
  DownloadRecord record;
  if (!json.is_object()) throwDecodingError("expected an object");
  if (json.contains("files")) record.files = decodeEntries(json.at("files"));
  if (json.contains("partial")) record.partial = decodeEntries(json.at("partial"));
  if (const auto unfinished = json.find("unfinished"); unfinished != json.end() && !unfinished->is_null()) {
    if (!unfinished->is_boolean()) throwDecodingError("\"unfinished\" is not a boolean");
    record.unfinished = unfinished->get<bool>();
  }
  return record;
}

}  // namespace mindloom::platform::hub::detail
