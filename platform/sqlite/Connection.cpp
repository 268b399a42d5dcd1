#include "platform/sqlite/Connection.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "platform/sqlite/SqliteError.h"
#include "platform/sqlite/Statement.h"
#include "platform/sqlite/StatementCache.h"

namespace mindloom::platform::sqlite {

namespace {

// Enough for every statement a store runs in its reads and writes, with room for the slice
// sizes of id lists.
constexpr std::size_t kCachedStatements = 48;

}  // namespace

Connection::Connection(const std::filesystem::path& file) : Connection(file, Options{}) {}

Connection::Connection(const std::filesystem::path& file, Options options)
    : m_statements(std::make_unique<StatementCache>(kCachedStatements)) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (options.createIfMissing) flags |= SQLITE_OPEN_CREATE;
  const int result = sqlite3_open_v2(file.c_str(), &m_db, flags, nullptr);
  if (result != SQLITE_OK) {
    const std::string message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(result);
    SqliteError failure =
        SqliteError::lastFailure(m_db, result, "cannot open " + file.string() + ": " + message);
    close();
    throw failure;
  }
  sqlite3_extended_result_codes(m_db, 1);
  sqlite3_busy_timeout(m_db, static_cast<int>(options.busyTimeout.count()));
  try {
    execute("PRAGMA foreign_keys = ON;");
  } catch (...) {
    close();
    throw;
  }
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_statements(std::move(other.m_statements)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    m_db = std::exchange(other.m_db, nullptr);
    m_statements = std::move(other.m_statements);
  }
  return *this;
}

void Connection::close() noexcept {
  // sqlite3_close_v2 defers the close until every statement is finalised, so a
  // statement that outlives its connection by mistake cannot use a freed handle.
  if (m_statements) m_statements->clear();
  if (m_db) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

void Connection::execute(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  const int result = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &error);
  if (result != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(result);
    sqlite3_free(error);
    throw SqliteError::lastFailure(m_db, result, message);
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(m_db, sql); }

CachedStatement Connection::prepareCached(std::string_view sql) {
  if (std::optional<Statement> kept = m_statements->take(sql))
    return CachedStatement(*m_statements, std::string(sql), std::move(*kept));
  return CachedStatement(*m_statements, std::string(sql), Statement(m_db, sql));
}

std::int64_t Connection::changes() const { return sqlite3_changes64(m_db); }

std::int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(m_db); }

bool Connection::inTransaction() const { return sqlite3_get_autocommit(m_db) == 0; }

int Connection::parameterLimit() const { return sqlite3_limit(m_db, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

}  // namespace mindloom::platform::sqlite
