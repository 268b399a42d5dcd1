/*
 * Checks ImportTask's three status predicates and its JSON form. A helper builds a task with fixed
 * ids and timestamps for any status. One table maps each of the six statuses to the expected
 * answers of the predicates. A round-trip test encodes a filled-in task, checks single keys and
 * decodes the text back. A strictness test damages a valid encoding one key at a time, then checks
 * which changes must raise JsonDecodingError and which must still decode.
 */
#include "model/ImportTask.h"

#include <gmock/gmock.h>

namespace mindloom {
namespace {

// Fixed ids and a fractional time of 10.25 reference seconds let the encoded values be compared
// with literal strings and numbers.
ImportTask taskWith(ImportTaskStatus status) {
  ImportTask task;
  task.id = *Uuid::fromString("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  task.kbId = *Uuid::fromString("3F2504E0-4F89-11D3-9A0C-0305E82C3302");
  task.status = status;
  // Both timestamps get one value, so createdAt and updatedAt encode alike; the round-trip test
  // reads createdAt back as the number 10.25.
  task.createdAt = task.updatedAt = platform::timestampFromReferenceSeconds(10.25);
  return task;
}

TEST(ImportTaskTest, StatusPredicates) {
  // Each row gives a status and the three expected answers: Paused is the only status for which
  // all three are true, and Cancelled, Completed and Failed answer false to all three.
  const struct {
    ImportTaskStatus status;
    bool runningOrPaused, pausedOrPending, activeForCancel;
  } cases[] = {
      {ImportTaskStatus::Pending, false, true, true},     {ImportTaskStatus::Running, true, false, true},
      {ImportTaskStatus::Paused, true, true, true},       {ImportTaskStatus::Cancelled, false, false, false},
      {ImportTaskStatus::Completed, false, false, false}, {ImportTaskStatus::Failed, false, false, false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the status's raw string, so the failing row can be told apart.
    SCOPED_TRACE(std::string(rawValue(c.status)));
    const ImportTask task = taskWith(c.status);
    EXPECT_EQ(task.isRunningOrPaused(), c.runningOrPaused);
    EXPECT_EQ(task.isPausedOrPending(), c.pausedOrPending);
    EXPECT_EQ(task.isActiveForCancel(), c.activeForCancel);
  }
}

TEST(ImportTaskTest, JsonFormRoundTrips) {
  ImportTask task = taskWith(ImportTaskStatus::Paused);
  // One single-byte list and one three-byte list holding 0xFF and a zero byte, so the encoding
  // must carry bytes that are not text; as Base64, one byte becomes four characters ending in
  // "==", three bytes exactly four with no padding.
  task.fileBookmarkDatas = {{std::byte{'f'}}, {std::byte{0xFF}, std::byte{0xFE}, std::byte{0}}};
  task.currentIndex = 1;
  task.completedFileNames = {"a.pdf"};
  task.totalCount = 3;
  task.progress = 1.0 / 3.0;
  task.currentFileName = "b.pdf";

  // The implicit conversion runs ImportTask's JSON encoding.
  const Json json = task;
  EXPECT_EQ(json["fileBookmarkDatas"], Json::parse(R"(["Zg==", "//4A"])"));
  // The status is written as a lower-case string; the strictness test shows a capitalised one is
  // refused on decoding.
  EXPECT_EQ(json["status"], "paused");
  // The timestamp is written as a plain number of seconds, equal to the value given to
  // timestampFromReferenceSeconds.
  EXPECT_EQ(json["createdAt"], 10.25);
  EXPECT_EQ(json["id"], "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  // An absent error message is left out of the object, not written as null.
  EXPECT_FALSE(json.contains("errorMessage"));

  EXPECT_FALSE(json.contains("failedFiles"));  // a task without failures keeps the older form

  // Goes through text and back and re-encodes, so comparing the two JSON forms checks that every
  // encoded field, including the 1/3 progress double, survives decoding.
  const ImportTask back = Json::parse(json.dump()).get<ImportTask>();
  EXPECT_EQ(Json(back), json);

  // A position of -1 sits next to 0; both entries must come back unchanged, in order.
  task.failedFiles = {{-1, "private", "could not be listed: Permission denied"}, {0, "f", "no text found"}};
  const Json withFailures = task;
  EXPECT_EQ(withFailures["failedFiles"],
            Json::parse(
                R"([{"position":-1,"fileName":"private","reason":"could not be listed: Permission denied"},)"
                R"({"position":0,"fileName":"f","reason":"no text found"}])"));
  EXPECT_EQ(Json::parse(withFailures.dump()).get<ImportTask>().failedFiles, task.failedFiles);
  EXPECT_FALSE(withFailures.contains("failuresClosed"));  // written only once they are closed

  // The key appears only once failuresClosed is true, and then as a JSON boolean.
  task.failuresClosed = true;
  const Json closed = task;
  EXPECT_EQ(closed["failuresClosed"], true);
  EXPECT_TRUE(Json::parse(closed.dump()).get<ImportTask>().failuresClosed);
}

TEST(ImportTaskTest, DecodingIsStrict) {
  // A Running task's encoding; each case below damages its own copy, so the cases do not affect
  // one another.
  const Json valid = taskWith(ImportTaskStatus::Running);
  const struct {
    const char* name;
    // damage changes the copy in place; decodes says whether get<ImportTask> must succeed
    // afterwards.
    std::function<void(Json&)> damage;
    bool decodes;
  } cases[] = {
      {"capitalised status", [](Json& j) { j["status"] = "Running"; }, false},
      {"unknown status", [](Json& j) { j["status"] = "done"; }, false},
      {"no progress", [](Json& j) { j.erase("progress"); }, false},
      {"bookmark not Base64", [](Json& j) { j["fileBookmarkDatas"] = {"%%%"}; }, false},
      {"count as text", [](Json& j) { j["totalCount"] = "3"; }, false},
      {"created after 2262", [](Json& j) { j["createdAt"] = 77000000456; }, false},
      {"updated at -1e300", [](Json& j) { j["updatedAt"] = -1e300; }, false},
      {"null error message", [](Json& j) { j["errorMessage"] = nullptr; }, true},
      {"unknown key", [](Json& j) { j["extra"] = 1; }, true},
      {"failed files not an array", [](Json& j) { j["failedFiles"] = "x"; }, false},
      {"a failed file without its reason",
       [](Json& j) { j["failedFiles"] = Json::parse(R"([{"position":0,"fileName":"f"}])"); }, false},
      {"a failed file's position as text",
       [](Json& j) { j["failedFiles"] = Json::parse(R"([{"position":"0","fileName":"f","reason":"r"}])"); },
       false},
      {"null failed files", [](Json& j) { j["failedFiles"] = nullptr; }, true},
      {"failures closed as text", [](Json& j) { j["failuresClosed"] = "true"; }, false},
      {"null failures closed", [](Json& j) { j["failuresClosed"] = nullptr; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = valid;
    c.damage(json);
    if (c.decodes) {
      const ImportTask task = json.get<ImportTask>();
      // For every case that decodes, re-encoding writes no errorMessage: a null one decodes as
      // absent, and the other accepted cases never had one.
      EXPECT_FALSE(Json(task).contains("errorMessage"));
    } else {
      // Refusals must come as JsonDecodingError in particular, not as any other exception.
      EXPECT_THROW(json.get<ImportTask>(), JsonDecodingError);
    }
  }
}

}  // namespace
}  // namespace mindloom
