// The connection wrapper: SQLite's own messages, strict column reads.

#include "store/sqlite.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace plexa::store::sqlite {
namespace {

// Each failure shows up at its own stage: a syntax error when the statement is compiled, a broken
// constraint when it runs.
TEST(Sqlite, ErrorsCarrySqlitesMessage) {
  testing::TempDir dir;
  auto conn = Connection::open((dir / "t.db").string(), 100);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto bad = conn->prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "near \"SELEC\": syntax error");
  // The table is made by the first statement, then the NULL for b stops the batch.
  auto batch = conn->exec("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL); INSERT INTO t VALUES (1, NULL)");
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().to_string(), "NOT NULL constraint failed: t.b");
  // The statement before the failing one stays done: nothing is wrapped in a transaction.
  EXPECT_TRUE(conn->exec("INSERT INTO t VALUES (1, 'x')").ok());
  auto dup = conn->exec("INSERT INTO t VALUES (1, 'y')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(), "UNIQUE constraint failed: t.a");
}

TEST(Sqlite, ColumnReadsAreStrictAboutStorageClass) {
  testing::TempDir dir;
  auto conn = Connection::open((dir / "t.db").string(), 100);
  ASSERT_TRUE(conn.ok());
  // The row is built from parameters and a constant, so no table is needed. The AS names reappear
  // in the error texts below.
  auto stmt = conn->prepare("SELECT ?1 AS s, ?2 AS n, ?3 AS z, 2.5 AS f");
  ASSERT_TRUE(stmt.ok());
  // The length of 3 is given because a plain literal would end at the zero byte and bind just "a".
  ASSERT_TRUE(stmt->bind(1, std::string_view("a\0b", 3)).ok());
  ASSERT_TRUE(stmt->bind(2, std::int64_t{-7}).ok());
  ASSERT_TRUE(stmt->bind(3, std::optional<std::string>()).ok());
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->text(0).value_or(""), std::string("a\0b", 3));
  EXPECT_EQ(stmt->integer(1).value_or(0), -7);
  // The fallbacks "x" and 1 differ from nullopt, so a failed read can't pass for a NULL column.
  EXPECT_EQ(stmt->optional_text(2).value_or("x"), std::nullopt);
  EXPECT_EQ(stmt->optional_integer(2).value_or(1), std::nullopt);
  struct Case {
    base::Error error;
    const char* expected;
  };
  // The optional reader accepts NULL but no other foreign class: 2.5 in column 3 is still refused
  // as Real.
  const Case cases[] = {
      {stmt->integer(0).error(), "Invalid column type Text at index: 0, name: s"},
      {stmt->text(1).error(), "Invalid column type Integer at index: 1, name: n"},
      {stmt->text(2).error(), "Invalid column type Null at index: 2, name: z"},
      {stmt->optional_integer(3).error(), "Invalid column type Real at index: 3, name: f"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.expected);
  // The fallback true makes a failing step fail the test too.
  EXPECT_FALSE(stmt->step().value_or(true));
}

// A folder can't be opened as a database file, so the error comes from open itself.
TEST(Sqlite, OpeningAFolderFails) {
  testing::TempDir dir;
  auto conn = Connection::open(dir.str(), 100);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().to_string(), "unable to open database file");
}

}  // namespace
}  // namespace plexa::store::sqlite
