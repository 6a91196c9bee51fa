#pragma once
// Helpers of the store's tests: looking into a database file the way another
// program would, beside the store's own connection.

#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plexa::store::test {

// One column of every row, as text ("NULL" for NULL, numbers in decimal).
inline std::vector<std::string> column(sqlite::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt.ok()) return {stmt.error().to_string()};
  while (stmt->step().value_or(false)) {
    switch (stmt->column_type(0)) {
      case sqlite::ColumnType::Null: out.push_back("NULL"); break;
      case sqlite::ColumnType::Integer: out.push_back(std::to_string(stmt->integer(0).value_or(0))); break;
      default: out.push_back(stmt->text(0).value_or("?"));
    }
  }
  return out;
}

inline std::vector<std::string> column(const std::filesystem::path& db, const std::string& sql) {
  auto conn = sqlite::Connection::open(db.string(), 1000);
  if (!conn.ok()) return {conn.error().to_string()};
  return column(*conn, sql);
}

inline void exec(sqlite::Connection& conn, const std::string& sql) {
  auto st = conn.exec(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error().to_string();
}

// A fresh database file in a private folder, opened by the store.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(dir_ / "router.db");
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    store_.emplace(std::move(s).take_value());
  }
  Store& store() { return *store_; }
  void exec(const std::string& sql) { test::exec(store_->connection(), sql); }
  std::vector<std::string> column(const std::string& sql) { return test::column(store_->connection(), sql); }

  testing::TempDir dir_;
  std::optional<Store> store_;
};

}  // namespace plexa::store::test
