/*
 * Tests Connection against a fresh database file in a temporary folder. The cases check that
 * foreign keys are enforced with cascading deletes, that bound text is stored as data and not run
 * as SQL, and that each column keeps its storage class. They also check that a Transaction undoes
 * its work unless committed, and that a file inside a missing folder fails to open with a readable
 * message. Before each test the fixture creates the parent and child tables, and count reads a
 * table's row count through a prepared statement.
 */
#include "platform/sqlite/Connection.h"

#include <gmock/gmock.h>

#include <stdexcept>

#include "platform/sqlite/SqliteError.h"
#include "platform/sqlite/Statement.h"
#include "platform/sqlite/Transaction.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::sqlite {
namespace {

using ::testing::HasSubstr;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_connection.execute(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parentId INTEGER NOT NULL"
        " REFERENCES parent(id) ON DELETE CASCADE, note TEXT);");
  }
  // Steps once without checking the result, since COUNT(*) always yields exactly one row.
  std::int64_t count(const char* table) {
    auto statement = m_connection.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    statement.step();
    return statement.columnInt64(0);
  }

  // m_folder is declared before m_connection, so the folder exists when the connection opens its
  // file inside it and is destroyed only after the connection closes.
  mindloom::testing::TemporaryFolder m_folder;
  Connection m_connection{m_folder / "test.sqlite"};
};

TEST_F(ConnectionTest, EnforcesForeignKeys) {
  // No parent has id 42, so this insert fails only if foreign keys are enforced on this
  // connection.
  EXPECT_THROW(m_connection.prepare("INSERT INTO child (parentId) VALUES (?)").bind(1, 42).run(),
               SqliteError);
  m_connection.prepare("INSERT INTO parent (id) VALUES (1)").run();
  m_connection.prepare("INSERT INTO child (parentId) VALUES (?)").bind(1, 1).run();
  // Deleting the parent must cascade to its child row, leaving child empty.
  m_connection.prepare("DELETE FROM parent WHERE id = 1").run();
  EXPECT_EQ(count("child"), 0);
}

TEST_F(ConnectionTest, BoundTextIsNeverSql) {
  // Spliced into SQL, this text would close the literal and drop the table; bound, it must come
  // back verbatim while parent keeps its one row.
  const std::string hostile = "x'); DROP TABLE parent; --";
  m_connection.prepare("INSERT INTO parent (id) VALUES (1)").run();
  m_connection.prepare("INSERT INTO child (parentId, note) VALUES (1, ?)").bind(1, hostile).run();
  auto statement = m_connection.prepare("SELECT note FROM child");
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.columnText(0), hostile);
  EXPECT_EQ(count("parent"), 1);
}

TEST_F(ConnectionTest, ColumnsKeepTheirStorageClass) {
  const std::byte blob[] = {std::byte{0}, std::byte{0xFF}};
  auto statement = m_connection.prepare("SELECT ?, ?, ?, ?, ?, ? AS named");
  // Six values fill the six placeholders in order: an integer, a real, text, a two-byte blob, an
  // empty optional that binds NULL, and an empty blob.
  statement.bindAll(std::int64_t{7}, 2.5, "text", std::span<const std::byte>(blob),
                    std::optional<std::string>(), std::span<const std::byte>());
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.columnType(0), ColumnType::Integer);
  EXPECT_EQ(statement.columnType(1), ColumnType::Real);
  EXPECT_EQ(statement.columnType(2), ColumnType::Text);
  EXPECT_EQ(statement.columnType(3), ColumnType::Blob);
  EXPECT_EQ(statement.columnBlob(3).size(), 2u);
  EXPECT_EQ(statement.columnType(4), ColumnType::Null);
  EXPECT_EQ(statement.columnType(5), ColumnType::Blob);  // an empty blob is not NULL
  // Column indexes count from zero, so the sixth column, named by AS, is 5; an unknown name gives
  // nullopt rather than throwing.
  EXPECT_EQ(statement.columnIndex("named"), 5);
  EXPECT_EQ(statement.columnIndex("absent"), std::nullopt);
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
  try {
    // The Transaction is destroyed during unwinding without a commit, so the insert must be rolled
    // back and the connection left outside any transaction.
    Transaction transaction(m_connection);
    m_connection.prepare("INSERT INTO parent (id) VALUES (1)").run();
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count("parent"), 0);
  EXPECT_FALSE(m_connection.inTransaction());

  Transaction transaction(m_connection);
  m_connection.prepare("INSERT INTO parent (id) VALUES (1)").run();
  // Committed, the same insert survives the Transaction's destruction at the end of the test.
  transaction.commit();
  EXPECT_EQ(count("parent"), 1);
}

TEST(ConnectionOpenTest, ReportsAFolderThatCannotHoldTheFile) {
  mindloom::testing::TemporaryFolder folder;
  // The subfolder is never created, so the open fails and its message must say it cannot open.
  EXPECT_THAT([&] { Connection connection(folder / "missing" / "db.sqlite"); },
              ::testing::ThrowsMessage<SqliteError>(HasSubstr("cannot open")));
}

}  // namespace
}  // namespace mindloom::platform::sqlite
