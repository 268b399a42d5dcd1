#include "model/ImportTask.h"

namespace mindloom {
namespace {

constexpr platform::RawValueTable<ImportTaskStatus> kStatusNames[] = {
    {ImportTaskStatus::Pending, "pending"},     {ImportTaskStatus::Running, "running"},
    {ImportTaskStatus::Paused, "paused"},       {ImportTaskStatus::Cancelled, "cancelled"},
    {ImportTaskStatus::Completed, "completed"}, {ImportTaskStatus::Failed, "failed"},
};

}  // namespace

std::string_view rawValue(ImportTaskStatus status) { return platform::nameIn(kStatusNames, status); }

std::optional<ImportTaskStatus> fromRawValue(std::string_view text, ImportTaskStatus*) {
  return platform::valueIn(kStatusNames, text);
}

bool ImportTask::isRunningOrPaused() const {
  return status == ImportTaskStatus::Running || status == ImportTaskStatus::Paused;
}

bool ImportTask::isPausedOrPending() const {
  return status == ImportTaskStatus::Paused || status == ImportTaskStatus::Pending;
}

bool ImportTask::isActiveForCancel() const {
  return isRunningOrPaused() || status == ImportTaskStatus::Pending;
}

void to_json(Json& json, const ImportTask& task) {
  Json bookmarks = Json::array();
  for (const auto& bookmark : task.fileBookmarkDatas) bookmarks.push_back(platform::encodeBase64(bookmark));
  json = Json{{"id", task.id},
              {"kbId", task.kbId},
              {"status", rawValue(task.status)},
              {"fileBookmarkDatas", std::move(bookmarks)},
              {"currentIndex", task.currentIndex},
              {"completedFileNames", task.completedFileNames},
              {"totalCount", task.totalCount},
              {"progress", task.progress},
              {"createdAt", platform::dateValue(task.createdAt)},
              {"updatedAt", platform::dateValue(task.updatedAt)}};
  platform::putOptional(json, "errorMessage", task.errorMessage);
  platform::putOptional(json, "currentFileName", task.currentFileName);
  if (!task.failedFiles.empty()) {
    Json failures = Json::array();
    for (const ImportFileFailure& failure : task.failedFiles)
      failures.push_back(
          Json{{"position", failure.position}, {"fileName", failure.fileName}, {"reason", failure.reason}});
    json["failedFiles"] = std::move(failures);
  }
  if (task.failuresClosed) json["failuresClosed"] = true;
}

void from_json(const Json& json, ImportTask& task) {
  task.id = platform::requiredUuid(json, "id");
  task.kbId = platform::requiredUuid(json, "kbId");
  task.status = platform::requiredEnum<ImportTaskStatus>(json, "status");

  const Json& bookmarks = platform::requiredField(json, "fileBookmarkDatas");
  if (!bookmarks.is_array()) platform::throwDecodingError("\"fileBookmarkDatas\" is not an array");
  task.fileBookmarkDatas.clear();
  for (const Json& bookmark : bookmarks) {
    auto bytes =
        bookmark.is_string() ? platform::decodeBase64(bookmark.get_ref<const std::string&>()) : std::nullopt;
    if (!bytes) platform::throwDecodingError("\"fileBookmarkDatas\" holds a value that is not Base64");
    task.fileBookmarkDatas.push_back(std::move(*bytes));
  }

  task.currentIndex = platform::requiredInteger(json, "currentIndex");
  const Json& names = platform::requiredField(json, "completedFileNames");
  if (!names.is_array()) platform::throwDecodingError("\"completedFileNames\" is not an array");
  task.completedFileNames.clear();
  for (const Json& name : names) {
    if (!name.is_string())
      platform::throwDecodingError("\"completedFileNames\" holds a value that is not a string");
    task.completedFileNames.push_back(name.get<std::string>());
  }
  task.totalCount = platform::requiredInteger(json, "totalCount");
  task.progress = platform::requiredNumber(json, "progress");
  task.createdAt = platform::requiredDate(json, "createdAt");
  task.updatedAt = platform::requiredDate(json, "updatedAt");
  task.errorMessage = platform::optionalString(json, "errorMessage");
  task.currentFileName = platform::optionalString(json, "currentFileName");
  task.failedFiles.clear();
  if (const auto found = json.find("failedFiles"); found != json.end() && !found->is_null()) {
    if (!found->is_array()) platform::throwDecodingError("\"failedFiles\" is not an array");
    for (const Json& failure : *found) {
      if (!failure.is_object())
        platform::throwDecodingError("\"failedFiles\" holds a value that is not an object");
      const Json& position = platform::requiredField(failure, "position");
      const Json& fileName = platform::requiredField(failure, "fileName");
      const Json& reason = platform::requiredField(failure, "reason");
      if (!position.is_number_integer() || !fileName.is_string() || !reason.is_string())
        platform::throwDecodingError("\"failedFiles\" holds a failure of the wrong form");
      task.failedFiles.push_back(
          {position.get<std::int64_t>(), fileName.get<std::string>(), reason.get<std::string>()});
    }
  }
  task.failuresClosed = false;
  if (const auto found = json.find("failuresClosed"); found != json.end() && !found->is_null()) {
    if (!found->is_boolean()) platform::throwDecodingError("\"failuresClosed\" is not a Boolean");
    task.failuresClosed = found->get<bool>();
  }
}

}  // namespace mindloom
