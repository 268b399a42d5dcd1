#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/sqlite/StatementCache.h"

struct sqlite3;

namespace mindloom::platform::sqlite {

// One open SQLite database. Every connection enforces foreign keys and waits for a
// locked file up to its busy timeout before a statement fails.
// Not thread-safe: its owner serialises all use (a store's mutex).
class Connection {
 public:
  struct Options {
    std::chrono::milliseconds busyTimeout{10'000};
    bool createIfMissing = true;
  };

  // Opens the file for reading and writing, creating it when missing, and turns foreign
  // keys on. Throws SqliteError when the file cannot be opened.
  explicit Connection(const std::filesystem::path& file);
  Connection(const std::filesystem::path& file, Options options);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements that take no parameters (schema, pragmas).
  // Throws SqliteError. Never pass text from outside: use prepare() and bind instead.
  void execute(std::string_view sql);
  // Compiles one statement. Throws SqliteError on a syntax or schema error.
  Statement prepare(std::string_view sql);
  // The statement for `sql` from the connection's cache of recently run ones (compiled when
  // not cached), lent for one use. For statements the connection runs again and again; their
  // SQL varies only in the number of parameters, never in values.
  CachedStatement prepareCached(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The rowid of the most recent successful INSERT.
  std::int64_t lastInsertRowId() const;
  bool inTransaction() const;
  // The most parameters one statement may have on this connection (SQLITE_LIMIT_VARIABLE_NUMBER):
  // a build-time value that a program may lower per connection.
  int parameterLimit() const;
  sqlite3* handle() const { return m_db; }

 private:
  void close() noexcept;

  sqlite3* m_db = nullptr;
  std::unique_ptr<StatementCache> m_statements;
};

}  // namespace mindloom::platform::sqlite
