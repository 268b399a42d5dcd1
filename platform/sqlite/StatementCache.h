#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/sqlite/Statement.h"

namespace mindloom::platform::sqlite {

// Compiled statements kept by their SQL text, so that a statement run again skips SQLite's
// parser and planner. Holds at most `capacity` statements, dropping the least recently used.
// Not thread-safe: it belongs to one connection and is used under the same serialisation.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : m_capacity(capacity) {}

  // The statement kept for `sql`, taken out of the cache; none when none is kept (or when it
  // is taken already, by an enclosing use of the same SQL).
  std::optional<Statement> take(std::string_view sql);
  // Keeps `statement`, which must be reset and unbound, for the next take of `sql`.
  void put(std::string sql, Statement statement);
  // Finalises every kept statement.
  void clear();

 private:
  using Entries = std::list<std::pair<std::string, Statement>>;  // most recently used first

  std::size_t m_capacity;
  Entries m_entries;
  std::unordered_map<std::string_view, Entries::iterator> m_bySql;  // views of the entries' keys
};

// A statement lent out of a connection's cache for one use: reset and unbound when lent, and
// reset, unbound and handed back when the lease ends, so that a statement left mid-way (an
// early return, an exception) holds no read snapshot open. Must not outlive its connection.
class CachedStatement {
 public:
  CachedStatement(StatementCache& cache, std::string sql, Statement statement)
      : m_cache(&cache), m_sql(std::move(sql)), m_statement(std::move(statement)) {}
  ~CachedStatement();
  CachedStatement(CachedStatement&& other) noexcept
      : m_cache(std::exchange(other.m_cache, nullptr)),
        m_sql(std::move(other.m_sql)),
        m_statement(std::move(other.m_statement)) {}
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement& operator=(CachedStatement&&) = delete;

  Statement& operator*() { return m_statement; }
  Statement* operator->() { return &m_statement; }

 private:
  StatementCache* m_cache;  // null once moved from
  std::string m_sql;
  Statement m_statement;
};

}  // namespace mindloom::platform::sqlite
