/*
 * Tests statements lent by Connection::prepareCached and the StatementCache behind them. When its
 * use ends, a lent statement is reset and its bindings are cleared, so it carries no values into
 * its next use and keeps no table in use. Asking for SQL that is already lent out gives a separate
 * statement. A cached statement reflects later schema changes. The cache keeps the most recently
 * put statements up to its capacity, and each one can be taken only once.
 */
#include "platform/sqlite/StatementCache.h"

#include <gmock/gmock.h>

#include "platform/sqlite/Connection.h"
#include "platform/sqlite/SqliteError.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::sqlite {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_connection.execute("CREATE TABLE t (x INTEGER); INSERT INTO t (x) VALUES (1), (2), (3);");
  }

  mindloom::testing::TemporaryFolder m_folder;
  Connection m_connection{m_folder / "test.sqlite"};
};

TEST_F(StatementCacheTest, AReusedStatementStartsAgainWithNoValuesBound) {
  const char* sql = "SELECT ?, x FROM t ORDER BY x";
  {
    auto statement = m_connection.prepareCached(sql);
    statement->bind(1, 7);
    ASSERT_TRUE(statement->step());
    EXPECT_EQ(statement->columnInt64(0), 7);
  }  // left after its first row
  // The same SQL comes back from the cache with parameter 1 unbound, so column 0 reads NULL, and
  // it starts from the first row again, where x is 1.
  auto statement = m_connection.prepareCached(sql);
  ASSERT_TRUE(statement->step());
  EXPECT_EQ(statement->columnType(0), ColumnType::Null);
  EXPECT_EQ(statement->columnInt64(1), 1);
}

TEST_F(StatementCacheTest, AStatementLeftMidwayHoldsNothingOpenOnceItsUseEnds) {
  // A plain statement stopped after a row keeps the table in use until it is reset...
  {
    auto plain = m_connection.prepare("SELECT x FROM t");
    ASSERT_TRUE(plain.step());
    // The unfinished plain statement still reads t, so SQLite refuses to drop the table while it
    // is open.
    EXPECT_THROW(m_connection.execute("DROP TABLE t"), SqliteError);
  }
  // ...a lent one is reset when its use ends, though it stays compiled in the cache.
  {
    auto cached = m_connection.prepareCached("SELECT x FROM t");
    ASSERT_TRUE(cached->step());
  }
  // The cached statement was left after a row too, yet the drop now succeeds because ending its
  // use reset it.
  EXPECT_NO_THROW(m_connection.execute("DROP TABLE t"));
}

TEST_F(StatementCacheTest, TheSameSqlUsedInsideItsOwnUseGetsAStatementOfItsOwn) {
  const char* sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  auto outer = m_connection.prepareCached(sql);
  outer->bind(1, 2);
  ASSERT_TRUE(outer->step());
  EXPECT_EQ(outer->columnInt64(0), 2);
  {
    // outer is still in use here, and its remaining rows checked after this block show that
    // inner's bindings and stepping did not touch it.
    auto inner = m_connection.prepareCached(sql);
    inner->bind(1, 1);
    int rows = 0;
    while (inner->step()) ++rows;
    EXPECT_EQ(rows, 3);
  }
  ASSERT_TRUE(outer->step());
  EXPECT_EQ(outer->columnInt64(0), 3);
  EXPECT_FALSE(outer->step());
}

TEST_F(StatementCacheTest, AKeptStatementSeesALaterSchemaChange) {
  { m_connection.prepareCached("SELECT * FROM t")->step(); }
  m_connection.execute("ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'added'");
  auto statement = m_connection.prepareCached("SELECT * FROM t");
  ASSERT_TRUE(statement->step());
  EXPECT_EQ(statement->columnCount(), 2);
  EXPECT_EQ(statement->columnText(1), "added");
}

TEST_F(StatementCacheTest, KeepsTheMostRecentlyUsedStatementsUpToItsCapacity) {
  StatementCache cache(2);
  // With capacity 2, putting a third statement evicts the least recently put one, SELECT 1.
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3"}) cache.put(sql, m_connection.prepare(sql));
  EXPECT_FALSE(cache.take("SELECT 1"));
  EXPECT_TRUE(cache.take("SELECT 2"));
  EXPECT_TRUE(cache.take("SELECT 3"));
  EXPECT_FALSE(cache.take("SELECT 3")) << "a taken statement is no longer kept";
}

}  // namespace
}  // namespace mindloom::platform::sqlite
