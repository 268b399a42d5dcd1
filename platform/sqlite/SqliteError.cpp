#include "platform/sqlite/SqliteError.h"

#include <sqlite3.h>

#include "platform/base/ErrorDescription.h"

namespace mindloom::platform::sqlite {

namespace {

class SqliteCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code & 0xff) {  // the primary code of an extended one
      case SQLITE_FULL:
        return std::errc::no_space_on_device;
      case SQLITE_READONLY:
        return std::errc::read_only_file_system;
      case SQLITE_PERM:
        return std::errc::permission_denied;
      case SQLITE_IOERR:
        return std::errc::io_error;
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return std::errc::device_or_resource_busy;
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
        return StorageCondition::Damaged;
      default:
        return {code, *this};
    }
  }
};

std::error_code errorCode(int resultCode, int systemError) {
  if (systemError != 0) return {systemError, std::generic_category()};
  return {resultCode, sqliteCategory()};
}

}  // namespace

const std::error_category& sqliteCategory() noexcept {
  static const SqliteCategory category;
  return category;
}

SqliteError::SqliteError(int resultCode, const std::string& message, int systemError)
    : std::system_error(errorCode(resultCode, systemError), message),
      m_resultCode(resultCode),
      m_message(message) {}

SqliteError SqliteError::lastFailure(sqlite3* db, int resultCode, const std::string& message) {
  // SQLite keeps the system's error number of the last failed open or I/O; other failures
  // (a constraint, a damaged page) leave an older one there, which says nothing about them.
  const int primary = resultCode & 0xff;
  const bool fromSystem = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
  return SqliteError(resultCode, message, fromSystem && db ? sqlite3_system_errno(db) : 0);
}

}  // namespace mindloom::platform::sqlite
