#include "platform/sqlite/Statement.h"

#include <sqlite3.h>

#include <utility>

#include "platform/sqlite/SqliteError.h"

namespace mindloom::platform::sqlite {

Statement::Statement(sqlite3* db, std::string_view sql) : m_db(db) {
  const int result = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_statement, nullptr);
  if (result != SQLITE_OK) throw SqliteError::lastFailure(db, result, sqlite3_errmsg(db));
}

Statement::~Statement() { sqlite3_finalize(m_statement); }

Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_statement(std::exchange(other.m_statement, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(m_statement);
    m_db = other.m_db;
    m_statement = std::exchange(other.m_statement, nullptr);
  }
  return *this;
}

void Statement::check(int result) const {
  if (result != SQLITE_OK) throw SqliteError::lastFailure(m_db, result, sqlite3_errmsg(m_db));
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(m_statement, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(m_statement, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::byte> blob) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const std::byte kEmpty{};
  const void* data = blob.empty() ? &kEmpty : blob.data();
  check(sqlite3_bind_blob64(m_statement, index, data, blob.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bindNull(int index) {
  check(sqlite3_bind_null(m_statement, index));
  return *this;
}

bool Statement::step() {
  const int result = sqlite3_step(m_statement);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  SqliteError failure = SqliteError::lastFailure(m_db, result, sqlite3_errmsg(m_db));
  sqlite3_reset(m_statement);
  throw failure;
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(m_statement); }

void Statement::clearBindings() { sqlite3_clear_bindings(m_statement); }

int Statement::columnCount() const { return sqlite3_column_count(m_statement); }

std::optional<int> Statement::columnIndex(std::string_view name) const {
  const int count = columnCount();
  for (int column = 0; column < count; ++column) {
    const char* columnName = sqlite3_column_name(m_statement, column);
    if (columnName && name == columnName) return column;
  }
  return std::nullopt;
}

ColumnType Statement::columnType(int column) const {
  switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::columnInt64(int column) const { return sqlite3_column_int64(m_statement, column); }

double Statement::columnDouble(int column) const { return sqlite3_column_double(m_statement, column); }

std::string Statement::columnText(int column) const {
  const auto* text = sqlite3_column_text(m_statement, column);
  const int size = sqlite3_column_bytes(m_statement, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::span<const std::byte> Statement::columnBlob(int column) const {
  const void* data = sqlite3_column_blob(m_statement, column);
  const int size = sqlite3_column_bytes(m_statement, column);
  if (!data) return {};
  return {static_cast<const std::byte*>(data), static_cast<std::size_t>(size)};
}

}  // namespace mindloom::platform::sqlite
