// store_listing: Store::list_messages of a 10,000-message chat beside the same
// SELECT through raw sqlite3 on the same file (every column of every row
// copied into owning strings, nothing decoded), and the ratio. Half of the
// messages are answers with a model, a route decision and three run steps.
// Medians of alternating runs.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plexa;

constexpr int kDistinct = 100;      // messages written through the store
constexpr int kCopies = 50;         // then copied as they are, in order
constexpr int kRounds = 21;
const char* const kSelect =
    "SELECT id, role, content, images, model, route, created_at, steps FROM messages WHERE chat_id = ?1 ORDER BY id";

template <class T>
T must(base::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(r).take_value();
}

void must(const base::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().to_string().c_str());
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err);
    std::exit(1);
  }
}

store::RouteDecision route(int i) {
  store::RouteDecision r;
  r.chosen = {"ollama-local", "qwen2.5-coder:7b"};
  r.chosen_name = "Qwen 2.5 Coder 7B";
  r.fallbacks = {{"openai", "gpt-4o-mini"}, {"anthropic", "claude-haiku"}};
  r.classification = store::Classification{store::Category::Code, 0.83f, 1.7f, "tarsi", static_cast<std::uint64_t>(i % 40)};
  r.reason = "code task of moderate difficulty: the preferred local coding model";
  return r;
}

std::vector<store::RunStep> steps(int i) {
  return {store::RunStep::text("Let me look at the file first."),
          store::RunStep::tool(store::ToolCall{"call_" + std::to_string(i), "read_file",
                                               nlohmann::json{{"path", "src/main.cpp"}, {"max_lines", 200}}},
                               "int main() {\n  return run(argc, argv);\n}\n", false),
          store::RunStep::text("The entry point only forwards to run(); the work happens there.")};
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "plexa-listing-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path file = dir / "plexa.db";
  {
    auto st = must(store::Store::open(file), "opening the store");
    must(st.create_chat("c1", "Bench", "default"), "creating the chat");
    for (int i = 0; i < kDistinct; ++i) {
      std::string question = "Question " + std::to_string(i) + ": why does the build fail with an undefined "
                             "reference when the library is listed before the object files?";
      must(st.add_message("c1", store::Role::User, question, {}, std::nullopt, std::nullopt, {}), "adding");
      std::string answer = "Answer " + std::to_string(i) + ": the linker reads its inputs in order and only keeps "
                           "what is needed so far, so a library must come after the objects that use it.";
      must(st.add_message("c1", store::Role::Assistant, answer, {}, std::string("ollama-local/qwen2.5-coder:7b"),
                          route(i), steps(i)),
           "adding");
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 1;
  exec(db, "BEGIN");
  for (int c = 1; c < kCopies; ++c)
    exec(db,
         "INSERT INTO messages (chat_id, role, content, images, model, route, created_at, steps) "
         "SELECT chat_id, role, content, images, model, route, created_at, steps FROM messages "
         "WHERE chat_id = 'c1' AND id <= 200 ORDER BY id");
  exec(db, "COMMIT");

  auto st = must(store::Store::open(file), "opening the store");
  // The raw side keeps what it reads, as the listing does: every column of
  // every row copied into an owning value (the JSON columns as their text),
  // in a vector sized once. Reading a column's bytes without keeping them
  // would compare the listing against doing nothing.
  struct RawRow {
    std::int64_t id = 0;
    std::string role, content;
    std::optional<std::string> images, model, route;
    std::int64_t created_at = 0;
    std::optional<std::string> steps;
  };
  auto optional_text = [](sqlite3_stmt* stmt, int col) -> std::optional<std::string> {
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
  };
  auto text = [](sqlite3_stmt* stmt, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
  };
  std::size_t rows = 0;
  auto raw = [&] {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, "c1", -1, SQLITE_STATIC);
    std::vector<RawRow> out;
    out.reserve(static_cast<std::size_t>(2 * kDistinct * kCopies));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      RawRow& r = out.emplace_back();
      r.id = sqlite3_column_int64(stmt, 0);
      r.role = text(stmt, 1);
      r.content = text(stmt, 2);
      r.images = optional_text(stmt, 3);
      r.model = optional_text(stmt, 4);
      r.route = optional_text(stmt, 5);
      r.created_at = sqlite3_column_int64(stmt, 6);
      r.steps = optional_text(stmt, 7);
    }
    sqlite3_finalize(stmt);
    rows = out.size();
  };
  std::size_t listed = 0;
  auto list = [&] { listed = must(st.list_messages("c1"), "listing").size(); };
  auto time_ms = [](const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  raw();
  list();
  std::vector<double> raw_ms, list_ms;
  // Each side goes first in every other round: neither inherits warmer caches.
  for (int i = 0; i < kRounds; ++i) {
    if (i % 2) raw_ms.push_back(time_ms(raw));
    list_ms.push_back(time_ms(list));
    if (!(i % 2)) raw_ms.push_back(time_ms(raw));
  }
  sqlite3_close(db);
  fs::remove_all(dir);
  if (rows != listed || rows != static_cast<std::size_t>(2 * kDistinct * kCopies)) {
    std::fprintf(stderr, "row counts differ: %zu raw, %zu listed\n", rows, listed);
    return 1;
  }
  double r = median_ms(raw_ms), l = median_ms(list_ms);
  std::printf("store_listing: %zu messages, median of %d\n", rows, kRounds);
  std::printf("  Store::list_messages:   %7.2f ms\n", l);
  std::printf("  raw sqlite3 SELECT:     %7.2f ms\n", r);
  std::printf("  list / raw: %.2f (goal <= 1.30)\n", l / r);
  return 0;
}
