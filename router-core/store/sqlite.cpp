/*
 * Wraps SQLite's C calls in two owners, one for a connection and one for a statement, and turns
 * return codes into results that carry SQLite's message. A connection prepares a statement; the
 * caller binds its parameters, steps it and reads columns of the current row. The statement also
 * keeps the raw connection pointer, without owning it, because messages are fetched from the
 * connection. Column readers check the storage class first, so SQLite's silent conversions between
 * types don't happen.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace plexa::store::sqlite {

namespace {

// Copies the message at once, since a later call on the same connection may overwrite SQLite's
// buffer. The handle is null when SQLite couldn't allocate one, and then there is nothing to ask.
base::Error db_error(sqlite3* db) {
  return base::Error(std::string(db ? sqlite3_errmsg(db) : "out of memory"));
}

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

}  // namespace

base::Result<Connection> Connection::open(const std::string& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection conn(db);  // closes the handle on every path below
  // The error is built before conn is destroyed, so the handle is still open when its message is
  // read.
  if (rc != SQLITE_OK) return db_error(db);
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return db_error(db);
  // Extended codes refine the error values; SQLITE_OK, SQLITE_ROW and SQLITE_DONE stay as they
  // are, so the comparisons below still hold.
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the handle and then keep using it.
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // The v2 close waits for statements that aren't finalized yet, so a Statement destroyed after
  // its connection can still finalize.
  if (db_) sqlite3_close_v2(db_);
}

base::Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view doesn't promise.
  const std::string owned(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return base::ok();
  std::string text = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return base::Error(std::move(text));
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no terminator. One statement is compiled; text after it is
  // ignored, so batches belong in exec.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return db_error(db_);
  }
  return Statement(db_, stmt);
}

// The value belongs to the connection: read it before another insert runs.
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

base::Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return base::ok();
  return db_error(db_);
}

base::Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before the
  // statement is stepped. The explicit size keeps zero bytes inside the text. A view whose data
  // pointer is null is bound as NULL.
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Status Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

base::Status Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

base::Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

base::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_error(db_);
}

// Rows that do come are stepped over and dropped; the first error ends the loop.
base::Status Statement::run() {
  for (;;) {
    const bool row = PLEXA_TRY(step());
    if (!row) return base::ok();
  }
}

// Ask for the type before reading the value: SQLite leaves it undefined once a read has converted
// the column.
ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

base::Error Statement::column_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return base::Error("Invalid column type " + std::string(type_name(column_type(column))) +
                     " at index: " + std::to_string(column) + ", name: " + (name ? name : ""));
}

base::Result<std::int64_t> Statement::integer(int column) const {
  if (column_type(column) != ColumnType::Integer) return column_error(column);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

base::Result<std::string> Statement::text(int column) const {
  return std::string(PLEXA_TRY(text_view(column)));
}

base::Result<std::string_view> Statement::text_view(int column) const {
  if (column_type(column) != ColumnType::Text) return column_error(column);
  // Text first, then the byte count: this order makes the count that of the UTF-8 form.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return bytes ? std::string_view(bytes, static_cast<std::size_t>(size)) : std::string_view();
}

base::Result<std::optional<std::string_view>> Statement::optional_text_view(int column) const {
  if (column_type(column) == ColumnType::Null) return std::optional<std::string_view>();
  return std::optional<std::string_view>(PLEXA_TRY(text_view(column)));
}

base::Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (column_type(column) == ColumnType::Null) return std::optional<std::string>();
  return std::optional<std::string>(PLEXA_TRY(text(column)));
}

base::Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (column_type(column) == ColumnType::Null) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(PLEXA_TRY(integer(column)));
}

}  // namespace plexa::store::sqlite
