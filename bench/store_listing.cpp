// store_listing: Store::list_messages of a 10,000-message chat beside the same
// SELECT through raw sqlite3 on the same file (every column of every row
// copied into owning strings, nothing decoded), and the ratio. Half of the
// messages are answers with a model, a route decision and run steps. Two
// chats: one whose answers all have the same form, and one whose routes and
// steps change their form from one answer to the next (step counts, tools,
// inputs, fallbacks), as a chat with varied work does; the varied one is the
// headline.
//
// Then the `messages` command, as the page calls it to open a chat: through
// the command dispatcher over an engine on the same folder, beside the least
// work that gives its answer (the same SELECT, each row written out as JSON
// with the stored route and step texts pasted in). The two answers must be
// the same bytes. Medians of alternating runs.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/json_write.hpp"
#include "base/secret_store.hpp"
#include "commands/dispatch.hpp"
#include "engine/engine.hpp"
#include "providers/factory.hpp"
#include "base/temp_folder.hpp"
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

store::RouteDecision varied_route(int i) {
  store::RouteDecision r = route(i);
  r.fallbacks.resize(static_cast<std::size_t>(i % 3));
  if (i % 5 == 0) r.classification.reset();
  r.reason = std::string(static_cast<std::size_t>(10 + i % 50), 'r') + " for answer " + std::to_string(i);
  r.pinned = i % 7 == 0;
  return r;
}

std::vector<store::RunStep> varied_steps(int i) {
  static const char* const tools[] = {"read_file", "run_command", "web_search", "write_file"};
  std::vector<store::RunStep> out;
  for (int k = 0; k <= i % 4; ++k) {
    if ((i + k) % 2 == 0) {
      out.push_back(store::RunStep::text("Step " + std::to_string(k) + " of answer " + std::to_string(i) + "."));
      continue;
    }
    nlohmann::json input = {{"path", "src/file" + std::to_string(i) + ".cpp"}};
    if (i % 3 == 1) input["max_lines"] = 50 + i;
    if (i % 3 == 2) input = {{"query", "how to link " + std::to_string(i)}, {"limit", 5}};
    out.push_back(store::RunStep::tool(store::ToolCall{"call_" + std::to_string(i) + "_" + std::to_string(k),
                                                       tools[(i + k) % 4], input},
                                       std::string(static_cast<std::size_t>(20 + (i * 7) % 90), 'o'), i % 11 == 0));
  }
  return out;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string tmpl = (plexa::base::temp_folder() / "plexa-listing-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path file = dir / "router.db";  // where the engine keeps its store
  {
    auto st = must(store::Store::open(file), "opening the store");
    for (const char* chat : {"c1", "c2"}) {
      const bool varied = chat[1] == '2';
      must(st.create_chat(chat, "Bench", "default"), "creating the chat");
      for (int i = 0; i < kDistinct; ++i) {
        std::string question = "Question " + std::to_string(i) + ": why does the build fail with an undefined "
                               "reference when the library is listed before the object files?";
        must(st.add_message(chat, store::Role::User, question, {}, std::nullopt, std::nullopt, {}), "adding");
        std::string answer = "Answer " + std::to_string(i) + ": the linker reads its inputs in order and only keeps "
                             "what is needed so far, so a library must come after the objects that use it.";
        must(st.add_message(chat, store::Role::Assistant, answer, {}, std::string("ollama-local/qwen2.5-coder:7b"),
                            varied ? varied_route(i) : route(i), varied ? varied_steps(i) : steps(i)),
             "adding");
      }
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 1;
  exec(db, "BEGIN");
  for (const char* chat : {"c1", "c2"})
    for (int c = 1; c < kCopies; ++c)
      exec(db, (std::string("INSERT INTO messages (chat_id, role, content, images, model, route, created_at, steps) "
                            "SELECT chat_id, role, content, images, model, route, created_at, steps FROM messages "
                            "WHERE chat_id = '") +
                chat + "' AND id IN (SELECT id FROM messages WHERE chat_id = '" + chat + "' ORDER BY id LIMIT 200) ORDER BY id")
                   .c_str());
  exec(db, "COMMIT");

  // The command layer over an engine on the same folder, as the program
  // opens it, with no connection or classifier to wait for.
  engine::EngineOptions options;
  options.build_provider = [](const store::ProviderConfig& c) { return providers::build_provider(c); };
  options.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
  options.local_ollama_url = "http://127.0.0.1:9";  // nothing listens there
  options.agents_dir = dir / "Agents";
  options.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
  auto state = std::make_shared<commands::AppState>();
  state->engine = must(engine::Engine::open(dir, std::nullopt, std::make_shared<base::MemorySecretStore>(), options),
                       "opening the engine");
  auto dispatcher = std::make_unique<commands::CommandDispatcher>(state);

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
  const char* chat = "c1";
  auto raw = [&] {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, chat, -1, SQLITE_STATIC);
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
  auto list = [&] { listed = must(st.list_messages(chat), "listing").size(); };

  // The floor of the command: the rows written as the answer straight from
  // the columns, the stored JSON texts as they are.
  std::string raw_answer, answer;
  auto raw_write = [&] {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, chat, -1, SQLITE_STATIC);
    std::string out = "[";
    auto column = [&](int col) {
      return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    };
    auto is_null = [&](int col) { return sqlite3_column_type(stmt, col) == SQLITE_NULL; };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (out.size() > 1) out += ',';
      out += "{\"id\":";
      out += std::to_string(sqlite3_column_int64(stmt, 0));
      out += ",\"role\":";
      base::json::write_string(out, column(1));
      out += ",\"content\":";
      base::json::write_string(out, column(2));
      out += ",\"images\":";
      out += is_null(3) ? std::string_view("[]") : column(3);
      out += ",\"model\":";
      if (is_null(4)) out += "null";
      else base::json::write_string(out, column(4));
      out += ",\"route\":";
      out += is_null(5) ? std::string_view("null") : column(5);
      if (!is_null(7) && column(7) != "[]") {
        out += ",\"steps\":";
        out += column(7);
      }
      out += ",\"created_at\":";
      out += std::to_string(sqlite3_column_int64(stmt, 6));
      out += '}';
    }
    sqlite3_finalize(stmt);
    raw_answer = out + "]";
  };
  auto command = [&] {
    std::promise<base::Result<std::string>> done;
    auto got = done.get_future();
    dispatcher->dispatch("messages", nlohmann::json{{"chatId", chat}}, commands::CallContext{nullptr, 1},
                         [&done](base::Result<std::string> r) { done.set_value(std::move(r)); });
    answer = must(got.get(), "the messages command");
  };

  auto time_ms = [](const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  struct Figures {
    double ours_ms, raw_ms;
    double ratio() const { return ours_ms / raw_ms; }
  };
  // Each side goes first in every other round: neither inherits warmer caches.
  auto alternate = [&](const std::function<void()>& ours, const std::function<void()>& floor) {
    ours();
    floor();
    std::vector<double> raw_ms, ours_ms;
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2) raw_ms.push_back(time_ms(floor));
      ours_ms.push_back(time_ms(ours));
      if (!(i % 2)) raw_ms.push_back(time_ms(floor));
    }
    return Figures{median_ms(ours_ms), median_ms(raw_ms)};
  };
  struct Chat {
    Figures listing, messages;
  };
  auto measure = [&](const char* which) -> std::optional<Chat> {
    chat = which;
    Chat out{alternate(list, raw), alternate(command, raw_write)};
    if (rows != listed || rows != static_cast<std::size_t>(2 * kDistinct * kCopies)) {
      std::fprintf(stderr, "row counts differ in %s: %zu raw, %zu listed\n", which, rows, listed);
      return std::nullopt;
    }
    if (answer != raw_answer) {
      std::size_t at = 0;
      while (at < answer.size() && at < raw_answer.size() && answer[at] == raw_answer[at]) ++at;
      std::fprintf(stderr, "the messages answer of %s differs from the columns at byte %zu:\n  %.120s\n  %.120s\n",
                   which, at, answer.c_str() + std::min(at, answer.size()),
                   raw_answer.c_str() + std::min(at, raw_answer.size()));
      return std::nullopt;
    }
    return out;
  };
  const auto same = measure("c1");
  const auto varied = measure("c2");
  dispatcher.reset();
  state.reset();
  sqlite3_close(db);
  fs::remove_all(dir);
  if (!same || !varied) return 1;
  std::printf("store_listing: %zu messages a chat, median of %d\n", rows, kRounds);
  std::printf("  Store::list_messages against raw sqlite3 SELECT:\n");
  std::printf("    answers of varied form: %7.2f ms / %7.2f ms = %.2f\n", varied->listing.ours_ms,
              varied->listing.raw_ms, varied->listing.ratio());
  std::printf("    answers of one form:    %7.2f ms / %7.2f ms = %.2f\n", same->listing.ours_ms, same->listing.raw_ms,
              same->listing.ratio());
  std::printf("  messages command against the SELECT written out as its answer (%zu bytes):\n", answer.size());
  std::printf("    answers of varied form: %7.2f ms / %7.2f ms = %.2f\n", varied->messages.ours_ms,
              varied->messages.raw_ms, varied->messages.ratio());
  std::printf("    answers of one form:    %7.2f ms / %7.2f ms = %.2f\n", same->messages.ours_ms,
              same->messages.raw_ms, same->messages.ratio());
  std::printf("  headline, list / raw of the varied chat: %.2f (goal <= 1.30); messages / floor: %.2f\n",
              varied->listing.ratio(), std::max(varied->messages.ratio(), same->messages.ratio()));
  return 0;
}
