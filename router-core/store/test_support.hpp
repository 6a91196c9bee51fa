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

#include <nlohmann/json.hpp>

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

// One reading case of a record: the JSON text, the error reading it from text
// must give (empty: it reads, and equals `expected` when that is given), and
// the error from the same JSON parsed first. value_error "=" is the text error
// without its position; "-" skips the parsed form (duplicate keys have none).
template <class T>
struct ReadCase {
  const char* name;
  std::string json;
  std::string error;
  std::optional<T> expected = std::nullopt;
  std::string value_error = "=";
};

inline std::string without_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// Runs every case through both readers; every value read is written and read
// back equal.
template <class T, class FromText, class FromValue, class Write>
void check_reads(const std::vector<ReadCase<T>>& cases, FromText from_text, FromValue from_value, Write write) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = from_text(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().to_string();
      if (c.expected) { EXPECT_EQ(*t, *c.expected); }
      const std::string written = write(*t);
      auto again = from_text(written);
      ASSERT_TRUE(again.ok()) << written << ": " << again.error().to_string();
      EXPECT_EQ(*again, *t) << written;
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().to_string(), c.error);
    }
    if (c.value_error == "-") continue;
    const auto parsed = nlohmann::json::parse(c.json, nullptr, false);
    if (parsed.is_discarded()) continue;
    auto v = from_value(parsed);
    const std::string want = c.value_error == "=" ? without_position(c.error) : c.value_error;
    if (want.empty()) {
      ASSERT_TRUE(v.ok()) << "parsed: " << v.error().to_string();
      if (t.ok()) { EXPECT_EQ(*v, *t); }
    } else {
      ASSERT_FALSE(v.ok()) << "parsed";
      EXPECT_EQ(v.error().to_string(), want) << "parsed";
    }
  }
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
