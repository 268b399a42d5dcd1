#include "platform/sqlite/SqliteError.h"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <fstream>

#include "platform/base/ErrorDescription.h"
#include "platform/sqlite/Connection.h"
#include "tests/fixtures/PermissionChecks.h"
#include "tests/fixtures/SqliteDiskFull.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::sqlite {
namespace {

namespace fs = std::filesystem;

// A database opened in WAL mode, written, and closed again, as the stores leave theirs.
void writeDatabase(const fs::path& file) {
  Connection connection(file);
  connection.execute(
      "PRAGMA journal_mode = WAL; CREATE TABLE note (text TEXT); INSERT INTO note VALUES ('a');");
}

// SQLite's own words ("attempt to write a readonly database", "file is not a database") stay
// the error's what(), for the log; its code tells the user what happened in plain words.
TEST(SqliteErrorTest, AFailedOpenOrWriteIsToldAsTheStorageFailureBehindIt) {
  mindloom::testing::ScopedPermissionChecks permissionChecks;  // file modes hold for root too
  const struct {
    const char* name;
    // Makes the folder's database unusable and undoes that at its end.
    std::function<std::function<void()>(const fs::path& folder, const fs::path& file)> spoil;
    const char* what;
    std::string told;  // "<folder>" and "<file>" stand for the paths
  } cases[] = {
      {"a full disk",
       [](const fs::path&, const fs::path&) {
         auto full = std::make_shared<mindloom::testing::ScopedSqliteDiskFull>();
         return [full]() mutable { full.reset(); };
       },
       "disk I/O error",
       "There is no space left on the disk that holds <folder>. Free some space on it, then try again."},
      {"a read-only folder",
       [](const fs::path& folder, const fs::path&) {
         fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         return [folder] { fs::permissions(folder, fs::perms::owner_all); };
       },
       "", "The folder <folder> cannot be written to. Make it writable, then try again."},
      {"a damaged file",
       [](const fs::path&, const fs::path& file) {
         std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
         return [] {};
       },
       "file is not a database",
       "The file <file> is damaged and cannot be read. Restore it from a backup if you have one."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mindloom::testing::TemporaryFolder folder;
    const fs::path file = folder / "store.sqlite";
    writeDatabase(file);
    const auto undo = c.spoil(folder.path(), file);
    std::exception_ptr failure;
    try {
      Connection connection(file);
      connection.execute("PRAGMA journal_mode = WAL; INSERT INTO note VALUES ('b');");
    } catch (const SqliteError& error) {
      failure = std::current_exception();
      if (*c.what) EXPECT_THAT(error.what(), ::testing::HasSubstr(c.what));
    }
    undo();
    ASSERT_TRUE(failure);
    std::string told = c.told;
    const auto replace = [&told](const std::string& mark, const fs::path& path) {
      if (const auto at = told.find(mark); at != std::string::npos)
        told.replace(at, mark.size(), path.string());
    };
    replace("<folder>", folder.path());
    replace("<file>", file);
    EXPECT_EQ(describeForUser(failure, file), told);
  }
}

TEST(SqliteErrorTest, ResultCodesMatchTheConditionsTheyStandFor) {
  EXPECT_EQ(SqliteError(SQLITE_FULL, "database or disk is full").code(), std::errc::no_space_on_device);
  EXPECT_EQ(SqliteError(SQLITE_READONLY_DBMOVED, "attempt to write a readonly database").code(),
            std::errc::read_only_file_system);
  EXPECT_EQ(SqliteError(SQLITE_CORRUPT, "database disk image is malformed").code(),
            StorageCondition::Damaged);
  EXPECT_EQ(SqliteError(SQLITE_NOTADB, "file is not a database").code(), StorageCondition::Damaged);
  EXPECT_EQ(SqliteError(SQLITE_BUSY, "database is locked").code(), std::errc::device_or_resource_busy);
  // The system's error number behind an I/O error says more than the I/O error.
  const SqliteError io(SQLITE_IOERR_SHMSIZE, "disk I/O error", ENOSPC);
  EXPECT_EQ(io.code(), std::errc::no_space_on_device);
  EXPECT_EQ(io.resultCode(), SQLITE_IOERR_SHMSIZE);
  EXPECT_STREQ(io.what(), "disk I/O error");
  EXPECT_EQ(SqliteError(SQLITE_IOERR, "disk I/O error").code(), std::errc::io_error);
  EXPECT_EQ(SqliteError(SQLITE_CONSTRAINT, "UNIQUE constraint failed").code().category(), sqliteCategory());
}

}  // namespace
}  // namespace mindloom::platform::sqlite
