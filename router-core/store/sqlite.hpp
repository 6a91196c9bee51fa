#pragma once
// A thin owner of one SQLite connection and its prepared statements. Errors
// carry SQLite's own message text and nothing else, because the store passes
// them up unchanged.

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace plexa::store::sqlite {

class Statement;

// One connection. Movable, not copyable; closes on destruction. Not safe for
// two threads at once: the connection is opened without SQLite's own mutex and
// the caller serialises all use.
class Connection {
 public:
  // Read-write, created when missing, URI file names accepted, no mutex, and
  // a busy wait of busy_timeout_ms on a locked database.
  static base::Result<Connection> open(const std::string& path, int busy_timeout_ms);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements separated by semicolons, each in autocommit.
  base::Status exec(std::string_view sql);
  base::Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

// One prepared statement. Bind indexes count from 1 as in the SQL (?1, ?2 ...);
// column indexes count from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  base::Status bind(int index, std::string_view text);
  base::Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  base::Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  base::Status bind(int index, std::int64_t value);
  base::Status bind(int index, const std::optional<std::string>& text);
  base::Status bind_null(int index);

  // Advances to the next row: true when a row is there, false when done.
  base::Result<bool> step();
  // Runs a statement that returns no rows to its end.
  base::Status run();

  ColumnType column_type(int column) const;
  // Strict column readers: a value of another storage class fails with a
  // message naming the column, so one bad row fails the query that reads it.
  base::Result<std::int64_t> integer(int column) const;
  base::Result<std::string> text(int column) const;
  base::Result<std::optional<std::string>> optional_text(int column) const;
  base::Result<std::optional<std::int64_t>> optional_integer(int column) const;
  // The same readers without a copy: the text stays valid until the
  // statement steps again or is reset.
  base::Result<std::string_view> text_view(int column) const;
  base::Result<std::optional<std::string_view>> optional_text_view(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  base::Error column_error(int column) const;
  base::Status check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace plexa::store::sqlite
