#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace mindloom::platform::sqlite {

// The storage class of one column value in the current row.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// One compiled statement. Values reach SQL only through bound parameters.
// Made by Connection::prepare; used on its connection's thread only.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1. Text and blobs are copied. Throw SqliteError.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::span<const std::byte> blob);
  Statement& bindNull(int index);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bindNull(index);
  }
  // Binds the values to parameters 1, 2, ... in order.
  template <typename... Values>
  Statement& bindAll(const Values&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Advances to the next row: true when a row is available, false when done.
  // Throws SqliteError (a constraint, a busy file, a full disk).
  bool step();
  // Runs a statement that returns no rows.
  void run();
  // Clears the current execution so the statement can run again; bindings stay.
  void reset();
  // Sets every parameter back to NULL.
  void clearBindings();

  int columnCount() const;
  // The index of the result column with this name, or none.
  std::optional<int> columnIndex(std::string_view name) const;
  ColumnType columnType(int column) const;
  std::int64_t columnInt64(int column) const;
  double columnDouble(int column) const;
  // The column as text (numbers are converted by SQLite).
  std::string columnText(int column) const;
  // Valid until the next step, reset or column call on this column.
  std::span<const std::byte> columnBlob(int column) const;

 private:
  void check(int result) const;

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_statement = nullptr;
};

}  // namespace mindloom::platform::sqlite
