#include "platform/sqlite/StatementCache.h"

namespace mindloom::platform::sqlite {

std::optional<Statement> StatementCache::take(std::string_view sql) {
  const auto found = m_bySql.find(sql);
  if (found == m_bySql.end()) return std::nullopt;
  const Entries::iterator entry = found->second;
  m_bySql.erase(found);
  std::optional<Statement> statement(std::move(entry->second));
  m_entries.erase(entry);
  return statement;
}

void StatementCache::put(std::string sql, Statement statement) {
  if (m_capacity == 0 || m_bySql.count(sql) > 0) return;  // a second copy is dropped
  m_entries.emplace_front(std::move(sql), std::move(statement));
  m_bySql.emplace(m_entries.front().first, m_entries.begin());
  if (m_entries.size() > m_capacity) {
    m_bySql.erase(m_entries.back().first);
    m_entries.pop_back();
  }
}

void StatementCache::clear() {
  m_bySql.clear();
  m_entries.clear();
}

CachedStatement::~CachedStatement() {
  if (!m_cache) return;
  m_statement.reset();
  m_statement.clearBindings();
  m_cache->put(std::move(m_sql), std::move(m_statement));
}

}  // namespace mindloom::platform::sqlite
