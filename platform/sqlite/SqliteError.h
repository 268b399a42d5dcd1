#pragma once

#include <string>
#include <system_error>

struct sqlite3;

namespace mindloom::platform::sqlite {

// SQLite's result codes as error codes. message() is SQLite's text for the code; the codes a
// user can act on match the standard's conditions and the platform's (SQLITE_FULL is
// std::errc::no_space_on_device, SQLITE_READONLY std::errc::read_only_file_system,
// SQLITE_PERM std::errc::permission_denied, SQLITE_IOERR std::errc::io_error, SQLITE_BUSY and
// SQLITE_LOCKED std::errc::device_or_resource_busy, SQLITE_CORRUPT and SQLITE_NOTADB
// platform::StorageCondition::Damaged), so platform::describeForUser tells them in plain words.
const std::error_category& sqliteCategory() noexcept;

// A failed SQLite call: the library's result code and its message (what()). Its code() is the
// system's error number behind a failed open or I/O (ENOSPC under "disk I/O error", EACCES under
// "unable to open database file") when SQLite had one, and the result code in sqliteCategory()
// otherwise.
class SqliteError : public std::system_error {
 public:
  // `systemError`: the system's error number behind the failure, 0 when there is none.
  SqliteError(int resultCode, const std::string& message, int systemError = 0);
  // The failure of the connection's last call, which returned `resultCode`; call it before
  // anything else runs on the connection.
  static SqliteError lastFailure(sqlite3* db, int resultCode, const std::string& message);

  int resultCode() const noexcept { return m_resultCode; }
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  int m_resultCode;
  std::string m_message;
};

}  // namespace mindloom::platform::sqlite
