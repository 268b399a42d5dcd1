#include "platform/base/ErrorDescription.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <stdexcept>

namespace mindloom::platform {
namespace {

namespace fs = std::filesystem;

TEST(ErrorDescriptionTest, DescribesAnErrorByItsWhatAndAnythingElseAsUnknown) {
  EXPECT_EQ(describe(std::make_exception_ptr(std::runtime_error("Model not loaded"))), "Model not loaded");
  // Something thrown that is not a std::exception has no text of its own.
  EXPECT_EQ(describe(std::make_exception_ptr(42)), "Unknown Error");
}

std::exception_ptr fileError(const char* what, const fs::path& path, int error) {
  return std::make_exception_ptr(
      fs::filesystem_error(what, path, std::error_code(error, std::generic_category())));
}

std::exception_ptr systemError(int error) {
  return std::make_exception_ptr(std::system_error(error, std::system_category(), "write"));
}

// The user reads what happened and what to do, naming the file the error names, else the one
// given; the library's own words ("filesystem error: cannot create temporary file") are for the
// log only.
TEST(ErrorDescriptionTest, TellsTheUserAStorageFailureInPlainWords) {
  const fs::path file = "/home/ada/.local/share/Mindloom/knowledge_bases.json";
  const fs::path database = "/home/ada/.local/share/Mindloom/chat_history.sqlite";
  const struct {
    const char* name;
    std::exception_ptr error;
    fs::path file;
    std::string told;
  } cases[] = {
      {"a full disk, named by the error",
       fileError("cannot create temporary file", file, ENOSPC),
       {},
       "There is no space left on the disk that holds /home/ada/.local/share/Mindloom. Free some space on "
       "it, then try again."},
      {"a quota used up", systemError(EDQUOT), database,
       "There is no space left on the disk that holds /home/ada/.local/share/Mindloom. Free some space on "
       "it, then try again."},
      {"a read-only file system",
       fileError("cannot replace file", file, EROFS),
       {},
       "The folder /home/ada/.local/share/Mindloom cannot be written to. Make it writable, then try again."},
      {"no permission", systemError(EACCES), database,
       "Permission denied for /home/ada/.local/share/Mindloom/chat_history.sqlite. Allow your user to read "
       "and write it and its folder, then try again."},
      {"a failing disk", systemError(EIO), database,
       "The disk that holds /home/ada/.local/share/Mindloom could not be read or written. Check the disk, "
       "then try again."},
      {"another system reason", systemError(ENOTDIR), database,
       "/home/ada/.local/share/Mindloom/chat_history.sqlite could not be read or written: Not a directory. "
       "Try again."},
      {"a full disk, no file known",
       systemError(ENOSPC),
       {},
       "There is no space left on the disk. Free some space on it, then try again."},
      // A library error that carries the failure behind it is told by that failure.
      {"nested under a library's error",
       [&] {
         try {
           try {
             std::rethrow_exception(fileError("cannot create temporary file", file, ENOSPC));
           } catch (...) {
             std::throw_with_nested(std::runtime_error("Failed to save 1 document(s)"));
           }
         } catch (...) {
           return std::current_exception();
         }
         return std::exception_ptr();
       }(),
       {},
       "There is no space left on the disk that holds /home/ada/.local/share/Mindloom. Free some space on "
       "it, then try again."},
      // Other errors have designed texts already.
      {"a designed description", std::make_exception_ptr(std::runtime_error("Model not loaded")), file,
       "Model not loaded"},
      {"not a std::exception", std::make_exception_ptr(42), file, "Unknown Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeForUser(c.error, c.file), c.told);
  }
}

TEST(ErrorDescriptionTest, ADamagedFileIsAConditionOfItsOwn) {
  const std::error_condition damaged = StorageCondition::Damaged;
  EXPECT_EQ(damaged.category().name(), std::string("storage"));
  EXPECT_NE(damaged, std::errc::io_error);
  EXPECT_EQ(
      describeForUser(std::make_exception_ptr(std::system_error(
                          std::error_code(static_cast<int>(StorageCondition::Damaged), storageCategory()))),
                      "/data/kb.sqlite"),
      "The file /data/kb.sqlite is damaged and cannot be read. Restore it from a backup if you have one.");
}

}  // namespace
}  // namespace mindloom::platform
