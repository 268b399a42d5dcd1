#include <sqlite3.h>

#include <stdexcept>

#include "bench/vectorstore/LibraryBaselines.h"

namespace semblant::bench {
namespace {

void check(sqlite3* database, int status, const char* what) {
  if (status != SQLITE_OK && status != SQLITE_DONE && status != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(database));
}

// "w7 w3100" -> "\"w7\" OR \"w3100\"": every word quoted (inner quotes doubled), so words that
// are FTS5 operators or hold punctuation stay plain terms.
std::string anyWordQuery(std::string_view query) {
  std::string match;
  std::size_t position = 0;
  while (position < query.size()) {
    while (position < query.size() && query[position] == ' ') ++position;
    const std::size_t start = position;
    while (position < query.size() && query[position] != ' ') ++position;
    if (position == start) break;
    if (!match.empty()) match += " OR ";
    match += '"';
    for (const char c : query.substr(start, position - start))
      match += c == '"' ? std::string("\"\"") : std::string(1, c);
    match += '"';
  }
  return match;
}

}  // namespace

Fts5KeywordIndex::Fts5KeywordIndex(const std::vector<SemblantDocument>& documents) {
  if (sqlite3_open(":memory:", &m_database) != SQLITE_OK) {
    const std::string message = m_database ? sqlite3_errmsg(m_database) : "out of memory";
    sqlite3_close(m_database);
    throw std::runtime_error("cannot open SQLite: " + message);
  }
  try {
    check(m_database,
          sqlite3_exec(m_database, "CREATE VIRTUAL TABLE docs USING fts5(text)", nullptr, nullptr, nullptr),
          "create FTS5 table");
    check(m_database, sqlite3_exec(m_database, "BEGIN", nullptr, nullptr, nullptr), "begin");
    sqlite3_stmt* insert = nullptr;
    check(
        m_database,
        sqlite3_prepare_v2(m_database, "INSERT INTO docs(rowid, text) VALUES (?1, ?2)", -1, &insert, nullptr),
        "prepare insert");
    for (std::size_t row = 0; row < documents.size(); ++row) {
      sqlite3_bind_int64(insert, 1,
                         static_cast<sqlite3_int64>(row) + 1);  // rowid 0 is allowed, but 1-based is usual
      sqlite3_bind_text(insert, 2, documents[row].text.data(), static_cast<int>(documents[row].text.size()),
                        SQLITE_STATIC);
      const int status = sqlite3_step(insert);
      sqlite3_reset(insert);
      if (status != SQLITE_DONE) {
        sqlite3_finalize(insert);
        check(m_database, status, "insert");
      }
    }
    sqlite3_finalize(insert);
    check(m_database, sqlite3_exec(m_database, "COMMIT", nullptr, nullptr, nullptr), "commit");
    check(m_database,
          sqlite3_prepare_v2(m_database,
                             "SELECT rowid, rank FROM docs WHERE docs MATCH ?1 ORDER BY rank LIMIT ?2", -1,
                             &m_search, nullptr),
          "prepare search");
  } catch (...) {
    sqlite3_close(m_database);
    throw;
  }
}

Fts5KeywordIndex::~Fts5KeywordIndex() {
  sqlite3_finalize(m_search);
  sqlite3_close(m_database);
}

std::string Fts5KeywordIndex::version() { return sqlite3_libversion(); }

std::vector<RankedRow> Fts5KeywordIndex::search(std::string_view query, int limit) {
  const std::string match = anyWordQuery(query);
  if (match.empty() || limit <= 0) return {};
  sqlite3_bind_text(m_search, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(m_search, 2, limit);
  std::vector<RankedRow> rows;
  int status;
  while ((status = sqlite3_step(m_search)) == SQLITE_ROW)
    rows.push_back({static_cast<std::size_t>(sqlite3_column_int64(m_search, 0) - 1),
                    static_cast<float>(-sqlite3_column_double(m_search, 1))});
  sqlite3_reset(m_search);
  check(m_database, status, "FTS5 search");
  return rows;
}

}  // namespace semblant::bench
