#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/JsonCoding.h"

namespace mindloom {

enum class ImportTaskStatus { Pending, Running, Paused, Cancelled, Completed, Failed };

// "pending", "running", "paused", "cancelled", "completed", "failed".
std::string_view rawValue(ImportTaskStatus status);
std::optional<ImportTaskStatus> fromRawValue(std::string_view text, ImportTaskStatus* /*tag*/);

// A file of an import task that did not become a document, and why, in words a person reads.
// `position` is the file's place in the task's bookmarks; -1 for a file the task never held
// (one that could not be listed or bookmarked).
struct ImportFileFailure {
  std::int64_t position = -1;
  std::string fileName;
  std::string reason;
  friend bool operator==(const ImportFileFailure&, const ImportFileFailure&) = default;
};

// One queued import of files into one knowledge base. The import pipeline keeps a list of
// these as its queue file. Tasks are told apart by id; there is no value equality.
struct ImportTask {
  Uuid id;
  Uuid kbId;
  ImportTaskStatus status = ImportTaskStatus::Pending;
  // Bookmarks of the task's files in import order; a file without a bookmark has none here.
  std::vector<std::vector<std::byte>> fileBookmarkDatas;
  std::int64_t currentIndex = 0;                // position in the file list where the import continues
  std::vector<std::string> completedFileNames;  // files stored in both stores, in finishing order
  std::vector<ImportFileFailure> failedFiles;   // in the order they failed
  std::int64_t totalCount = 0;                  // files the task was created for, bookmarked or not
  double progress = 0.0;                        // 0.0 to 1.0
  Timestamp createdAt;
  Timestamp updatedAt;
  std::optional<std::string> errorMessage;
  std::optional<std::string> currentFileName;
  // The user closed what the task's end showed of its failures (or a later import of its
  // knowledge base took their place): they are no longer shown.
  bool failuresClosed = false;

  // The active import of a knowledge base is its task for which this holds.
  bool isRunningOrPaused() const;
  // Only such a task can be resumed.
  bool isPausedOrPending() const;
  // Only such a task can be cancelled.
  bool isActiveForCancel() const;
};

// All keys but "errorMessage", "currentFileName", "failedFiles" and "failuresClosed" are
// required; bookmarks are Base64 text. "failedFiles", an array of {"position", "fileName",
// "reason"}, is written only when a file failed, and "failuresClosed" only when true, so a task
// without them keeps the form older files have.
void to_json(Json& json, const ImportTask& task);
void from_json(const Json& json, ImportTask& task);

}  // namespace mindloom
