/*
 * Tests Migrator, which runs registered named migrations on a connection and records in the
 * database which ones it applied. A migration runs once per database file, across repeated calls
 * and a reopened connection. A migration that throws leaves neither its record nor its schema
 * change. A table that already exists without a record makes the migration fail with SqliteError.
 */
#include "platform/sqlite/Migrator.h"

#include <gmock/gmock.h>

#include <stdexcept>

#include "platform/sqlite/Connection.h"
#include "platform/sqlite/SqliteError.h"
#include "platform/sqlite/Statement.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::sqlite {
namespace {

using ::testing::ElementsAre;

TEST(MigratorTest, AppliesEachMigrationOncePerFile) {
  mindloom::testing::TemporaryFolder folder;
  int runs = 0;
  Migrator migrator;
  migrator.registerMigration("v1", [&](Connection& connection) {
    ++runs;
    connection.execute("CREATE TABLE item (id INTEGER PRIMARY KEY)");
  });
  {
    Connection connection(folder / "db.sqlite");
    migrator.migrate(connection);
    // The second call on the same connection finds v1 recorded and skips it.
    migrator.migrate(connection);
  }
  // The record lives in the file, so a new connection to it also skips v1, which keeps runs at 1.
  Connection reopened(folder / "db.sqlite");
  migrator.migrate(reopened);
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(Migrator::appliedMigrations(reopened), ElementsAre("v1"));
}

TEST(MigratorTest, AFailedMigrationLeavesNoTrace) {
  mindloom::testing::TemporaryFolder folder;
  Connection connection(folder / "db.sqlite");
  Migrator migrator;
  migrator.registerMigration("v1", [](Connection& c) {
    c.execute("CREATE TABLE item (id INTEGER PRIMARY KEY)");
    throw std::runtime_error("disk full");
  });
  EXPECT_THROW(migrator.migrate(connection), std::runtime_error);
  EXPECT_TRUE(Migrator::appliedMigrations(connection).empty());
  // The throw also rolled back the CREATE TABLE, so item does not exist and preparing a query on
  // it fails.
  EXPECT_THROW(connection.prepare("SELECT * FROM item"), SqliteError);
}

TEST(MigratorTest, TablesWithoutTheirRecordFailTheMigration) {
  mindloom::testing::TemporaryFolder folder;
  Connection connection(folder / "db.sqlite");
  // The table exists but no v1 record does, so migrate runs v1, and its CREATE TABLE fails on the
  // existing table.
  connection.execute("CREATE TABLE item (id INTEGER PRIMARY KEY)");
  Migrator migrator;
  migrator.registerMigration("v1",
                             [](Connection& c) { c.execute("CREATE TABLE item (id INTEGER PRIMARY KEY)"); });
  EXPECT_THROW(migrator.migrate(connection), SqliteError);
}

}  // namespace
}  // namespace mindloom::platform::sqlite
