/*
 * Keeps chats, messages, agents, routines, chunks, a route log and key/value texts in one SQLite
 * database. Opening it creates the tables, adds later columns and seeds or repairs the default
 * agent before the store is handed out, so the other methods can count on the tables and columns.
 * Structured values are stored as JSON text: they pass through storable on the way in and are
 * parsed on the way out. Values reach SQL as bound parameters through prepared and execute, and
 * the first failure is returned to the caller through PLEXA_TRY.
 */
#include "store/store.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/record_compact.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

namespace plexa::store {

namespace {

// The tables as first created; the three later columns come from the
// migrations below, so new and migrated files end with the same column order.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, role TEXT NOT NULL, "
    "content TEXT NOT NULL, images TEXT, model TEXT, route TEXT, created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_chat ON messages(chat_id, id);"
    "CREATE TABLE IF NOT EXISTS route_log (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "prompt TEXT NOT NULL, decision TEXT NOT NULL, override_model TEXT, created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, data TEXT NOT NULL, "
    "created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS routines (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, "
    "data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chunks (chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, "
    "seq INTEGER NOT NULL, first_msg INTEGER NOT NULL, last_msg INTEGER NOT NULL, "
    "messages INTEGER NOT NULL, title TEXT NOT NULL, summary TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, PRIMARY KEY (chat_id, seq));";

// The presence query gives a row when the column is already there; alter runs just when it gives
// none.
struct ColumnMigration {
  std::string_view presence;
  std::string_view alter;
};

// ADD COLUMN fails on a column that exists, so each entry is probed first and the list can run at
// every start. The order here is the order in which columns are appended, so a new entry goes at
// the end. The columns allow NULL because existing rows have no value for them.
constexpr ColumnMigration kMigrations[] = {
    {"SELECT 1 FROM pragma_table_info('chats') WHERE name = 'agent_id'",
     "ALTER TABLE chats ADD COLUMN agent_id TEXT"},
    {"SELECT 1 FROM pragma_table_info('messages') WHERE name = 'steps'",
     "ALTER TABLE messages ADD COLUMN steps TEXT"},
    {"SELECT 1 FROM pragma_table_info('chats') WHERE name = 'approval_mode'",
     "ALTER TABLE chats ADD COLUMN approval_mode TEXT"},
};

// The id of the seeded agent, which delete_agent refuses to remove. It also stands in wherever a
// chat's agent_id is NULL.
constexpr std::string_view kDefaultAgentId = "default";

// Binds every argument in order (?1, ?2, …) and returns the ready statement.
template <class... Args>
base::Result<sqlite::Statement> prepared(sqlite::Connection& db, std::string_view sql, const Args&... args) {
  auto stmt = PLEXA_TRY(db.prepare(sql));
  // The fold below runs left to right and raises index before each bind, so the first argument
  // lands on ?1. After a failed bind the rest are skipped, and that first error is returned.
  int index = 0;
  base::Status status;
  ((status.ok() ? (status = stmt.bind(++index, args), 0) : 0), ...);
  if (!status.ok()) return std::move(status).take_error();
  return stmt;
}

// Prepares, binds and runs to the end; the statement is finalized when stmt goes out of scope. An
// UPDATE or DELETE that matches no row still counts as success.
template <class... Args>
base::Status execute(sqlite::Connection& db, std::string_view sql, const Args&... args) {
  auto stmt = PLEXA_TRY(prepared(db, sql, args...));
  return stmt.run();
}

// An unknown role name becomes none instead of an error, so it costs the chat list one preview
// role and not the whole listing. MessageRows::read is strict about the same column.
std::optional<Role> role_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto role = role_from_name(*text);
  if (!role.ok()) return std::nullopt;
  return *role;
}

// An unreadable mode is treated like one that was never set.
std::optional<ApprovalMode> mode_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto mode = approval_mode_from_name(*text);
  if (!mode.ok()) return std::nullopt;
  return *mode;
}

// JSON text written into a column must read back. Its strings may carry bytes
// that are not UTF-8 (a tool's raw output), which the reader refuses; such
// bytes can only stand inside strings, so replacing them keeps the text valid.
std::string storable(std::string text) {
  if (base::utf8::is_valid(text)) return text;
  return base::utf8::decode_lossy(text);
}

// Joins the pieces with single spaces, so line breaks and runs of blanks don't reach the preview:
// the pieces "a" and "b" give "a b". The test for an empty out keeps a space from standing first.
std::string preview_of(std::string_view cut) {
  std::string out;
  for (auto piece : base::utf8::split_white_space(cut)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// The range is checked in 64 bits before narrowing; without it 4294967296 would become 0. The word
// passed as what opens the message, as in "chunk number -1 out of range for u32".
base::Result<std::uint32_t> to_u32(std::int64_t value, std::string_view what) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
    return base::Error(std::string(what) + " " + std::to_string(value) + " out of range for u32");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

base::Result<Store> Store::open(const std::filesystem::path& path) {
  // A bare file name has no parent, and there is no folder to create. A folder that already exists
  // leaves ec clear.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return base::Error(ec.message());
  }
  // A call that meets a lock held by another connection waits up to 5000 ms before it fails.
  auto conn = PLEXA_TRY(sqlite::Connection::open(path.string(), 5000));
  return migrate(std::move(conn));
}

// Takes over the connection, so any failure on the way closes it. Tables come first, then columns,
// then the agent row, which is read and written through the store's own methods.
base::Result<Store> Store::migrate(sqlite::Connection conn) {
  PLEXA_TRY(conn.exec(kSchema));
  for (const auto& m : kMigrations) {
    auto probe = PLEXA_TRY(conn.prepare(m.presence));
    const bool present = PLEXA_TRY(probe.step());
    // When alter runs, the probe has already stepped to its end and no longer holds a read open.
    if (!present) PLEXA_TRY(conn.exec(m.alter));
  }
  Store store(std::move(conn));
  PLEXA_TRY(store.seed_default_agent());
  return store;
}

// There are three outcomes: no row, and the default agent is written; a row with a "tools" key,
// and it is left alone; a row without one, and the default tools are filled in while its other
// fields are kept.
base::Status Store::seed_default_agent() {
  auto stored = PLEXA_TRY(agent_json(kDefaultAgentId));
  if (!stored) return save_agent(default_agent());
  // The raw value is examined because the question is whether the key is present, not what it
  // holds. Text that doesn't parse is returned as an error, which makes opening the store fail.
  const nlohmann::json value = PLEXA_TRY(base::json::parse_value(*stored));
  // A "tools" key, whatever its value, means the user's choice stands.
  if (value.is_object() && value.contains("tools")) return base::ok();
  Agent agent = PLEXA_TRY(Agent::from_json(*stored));
  agent.tools = default_agent().tools;
  // The repaired record goes back into the row it came from: a stored text
  // without an id would otherwise be written under the empty id, leaving
  // "default" unrepaired on every start.
  agent.id = std::string(kDefaultAgentId);
  return save_agent(agent);
}

// Returns the stored text undecoded, so seed_default_agent can look at its keys. A missing row is
// an empty optional, not an error.
base::Result<std::optional<std::string>> Store::agent_json(std::string_view id) {
  auto stmt = PLEXA_TRY(prepared(db_, "SELECT data FROM agents WHERE id = ?1", id));
  if (!PLEXA_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(PLEXA_TRY(stmt.text(0)));
}

// ---- chats and messages ----

base::Result<bool> Store::chat_exists(std::string_view chat_id) {
  auto stmt = PLEXA_TRY(prepared(db_, "SELECT 1 FROM chats WHERE id = ?1", chat_id));
  return stmt.step();
}

// The number ?3 stands twice, so one clock reading fills both created_at and updated_at. An id
// already in use fails on the primary key.
base::Status Store::create_chat(std::string_view chat_id, std::string_view title, std::string_view agent_id) {
  return execute(db_,
                 "INSERT INTO chats (id, title, created_at, updated_at, agent_id) VALUES (?1, ?2, ?3, ?3, ?4)",
                 chat_id, title, base::now_ms(), agent_id);
}

// Leaves updated_at alone, so a renamed chat keeps its place in list_chats.
base::Status Store::rename_chat(std::string_view chat_id, std::string_view title) {
  return execute(db_, "UPDATE chats SET title = ?2 WHERE id = ?1", chat_id, title);
}

// Messages and chunks go with the chat through ON DELETE CASCADE.
base::Status Store::delete_chat(std::string_view chat_id) {
  return execute(db_, "DELETE FROM chats WHERE id = ?1", chat_id);
}

// One row per chat, with the start of its newest message. The LEFT JOIN keeps chats that have no
// message, whose joined columns are then NULL. The text is cut to 160 characters in SQL, before
// white space is collapsed, so a preview may end up shorter.
base::Result<std::vector<ChatSummary>> Store::list_chats() {
  auto stmt = PLEXA_TRY(db_.prepare(
      "SELECT c.id, c.title, c.updated_at, c.agent_id, substr(m.content, 1, 160), m.role, c.approval_mode "
      "FROM chats c LEFT JOIN messages m "
      "ON m.id = (SELECT MAX(id) FROM messages WHERE chat_id = c.id) "
      // Ids are a letter and the hexadecimal of a clock that only grows, so among
      // chats touched in the same millisecond the longer, then the greater, id is
      // the newer one; without it the order of ties is whatever the plan gives.
      "ORDER BY c.updated_at DESC, length(c.id) DESC, c.id DESC"));
  std::vector<ChatSummary> out;
  while (PLEXA_TRY(stmt.step())) {
    ChatSummary s;
    s.id = PLEXA_TRY(stmt.text(0));
    s.title = PLEXA_TRY(stmt.text(1));
    s.updated_at = PLEXA_TRY(stmt.integer(2));
    // NULL is what rows from before the column was added hold, and what delete_agent leaves
    // behind.
    s.agent_id = PLEXA_TRY(stmt.optional_text(3)).value_or(std::string(kDefaultAgentId));
    if (auto cut = PLEXA_TRY(stmt.optional_text(4))) s.preview = preview_of(*cut);
    s.preview_role = role_or_none(PLEXA_TRY(stmt.optional_text(5)));
    s.approval_mode = mode_or_none(PLEXA_TRY(stmt.optional_text(6)));
    out.push_back(std::move(s));
  }
  return out;
}

// An unknown chat and a chat without an agent both answer with the default id, so this can't tell
// whether a chat exists; chat_exists does.
base::Result<std::string> Store::chat_agent_id(std::string_view chat_id) {
  auto stmt = PLEXA_TRY(prepared(db_, "SELECT agent_id FROM chats WHERE id = ?1", chat_id));
  if (!PLEXA_TRY(stmt.step())) return std::string(kDefaultAgentId);
  return PLEXA_TRY(stmt.optional_text(0)).value_or(std::string(kDefaultAgentId));
}

// None covers three cases: no such chat, no mode set, and a stored name that isn't known.
base::Result<std::optional<ApprovalMode>> Store::chat_approval_mode(std::string_view chat_id) {
  auto stmt = PLEXA_TRY(prepared(db_, "SELECT approval_mode FROM chats WHERE id = ?1", chat_id));
  if (!PLEXA_TRY(stmt.step())) return std::optional<ApprovalMode>();
  return mode_or_none(PLEXA_TRY(stmt.optional_text(0)));
}

// Passing no mode writes NULL, which clears the chat's own setting.
base::Status Store::set_chat_approval_mode(std::string_view chat_id, std::optional<ApprovalMode> mode) {
  std::optional<std::string> text;
  if (mode) text = std::string(name(*mode));
  return execute(db_, "UPDATE chats SET approval_mode = ?2 WHERE id = ?1", chat_id, text);
}

base::Result<std::int64_t> Store::add_message(std::string_view chat_id, Role role, std::string_view content,
                                              const std::vector<std::string>& images,
                                              const std::optional<std::string>& model,
                                              const std::optional<RouteDecision>& route,
                                              const std::vector<RunStep>& steps) {
  // One reading serves the message's created_at and the chat's updated_at, so the two agree.
  const std::int64_t now = base::now_ms();
  std::optional<std::string> images_text, route_text, steps_text;
  // Missing or empty parts stay NULL, and MessageRows::read turns NULL back into an empty or
  // absent value. All the JSON is made before the INSERT, so a route or step that can't be
  // serialized leaves no row behind.
  if (!images.empty()) images_text = storable(base::record::to_text(images));
  if (route) route_text = storable(PLEXA_TRY(route->to_json()));
  if (!steps.empty()) steps_text = storable(PLEXA_TRY(serialize_steps(steps)));
  // An unknown chat_id is refused here by the foreign key.
  PLEXA_TRY(execute(db_,
                    "INSERT INTO messages (chat_id, role, content, images, model, route, created_at, steps) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                    chat_id, name(role), content, images_text, model, route_text, now, steps_text));
  // Refers to the latest insert on this connection, so no other insert may come between.
  const std::int64_t id = db_.last_insert_rowid();
  // Moves the chat to the front of list_chats.
  PLEXA_TRY(execute(db_, "UPDATE chats SET updated_at = ?2 WHERE id = ?1", chat_id, now));
  return id;
}

// Hands out the message's route_ and steps_ by reference, so MessageRows can fill them with text
// that isn't decoded yet.
struct StoredMessageAccess {
  static auto& route(StoredMessage& m) { return m.route_; }
  static auto& steps(StoredMessage& m) { return m.steps_; }
};

namespace {

// Reads the rows of a chat's messages, each into a message it overwrites.
// Columns are read in place (valid until the next step) and decoded from
// there, without a copy of each JSON text first, and straight into the
// message: the store's own compact text by the compact reader, anything else
// by the strict one. A route or step list in the store's own text is only
// checked and kept as text; it is read when first looked at, and a text that
// would not read fails the listing here, as it always has.
class MessageRows {
 public:
  // The numbers used in read are positions in this column list, so the two must change together.
  // Ids grow with each insert, so ordering by id gives the order of writing.
  static constexpr const char* kSelect =
      "SELECT id, role, content, images, model, route, created_at, steps FROM messages WHERE chat_id = ?1 ORDER BY id";

  MessageRows() = default;
  // For a walk that writes each message out: every route and step list is
  // told to be the writer's own text or not as it is checked.
  struct ForWriting {};
  explicit MessageRows(ForWriting)
      : route_shape_(base::record::CompactShape<RouteDecision>::TellAlways{}),
        steps_shape_(base::record::CompactShape<std::vector<RunStep>>::TellAlways{}) {}

  // Each field is either assigned or cleared, since m may still hold the row before. Without the
  // else branches a NULL route would keep the previous message's route.
  base::Status read(const sqlite::Statement& stmt, StoredMessage& m) {
    m.id = PLEXA_TRY(stmt.integer(0));
    m.role = PLEXA_TRY(role_from_name(PLEXA_TRY(stmt.text_view(1))));
    // Copies out of SQLite's buffer, which is good until the next step, and can reuse the memory
    // content already has.
    m.content.assign(PLEXA_TRY(stmt.text_view(2)));
    if (auto images = PLEXA_TRY(stmt.optional_text_view(3))) PLEXA_TRY(decode(*images, m.images));
    else m.images.clear();
    if (auto model = PLEXA_TRY(stmt.optional_text_view(4))) m.model.emplace(*model);
    else m.model.reset();
    if (auto route = PLEXA_TRY(stmt.optional_text_view(5))) PLEXA_TRY(defer(*route, access::route(m), route_shape_));
    else access::route(m) = {};
    m.created_at = PLEXA_TRY(stmt.integer(6));
    if (auto steps = PLEXA_TRY(stmt.optional_text_view(7))) PLEXA_TRY(defer(*steps, access::steps(m), steps_shape_));
    else access::steps(m) = {};
    return base::ok();
  }

 private:
  using access = StoredMessageAccess;

  template <class T>
  static base::Status decode(std::string_view text, T& into) {
    // A false here isn't a failure: it means the text isn't in compact form. The strict reader
    // then starts afresh, and its result replaces whatever the first try left in into.
    if (base::record::read_compact(text, into)) return base::ok();
    into = PLEXA_TRY(base::record::from_text<T>(text));
    return base::ok();
  }
  template <class D, class Shape>
  static base::Status defer(std::string_view text, D& into, Shape& shape) {
    // When adopt takes the text, decoding is put off. Otherwise the text is read in full now, and
    // an error in it fails the row.
    if (into.adopt(text, shape)) return base::ok();
    using Stored = typename Shape::Stored;
    // Converts the Stored value to the type get() yields, so the same body serves both the route
    // and the steps.
    into = std::decay_t<decltype(into.get())>(PLEXA_TRY(base::record::from_text<Stored>(text)));
    return base::ok();
  }

  // Rows of one chat mostly share the form of their route and steps: each
  // text is checked against the last one read in full.
  base::record::CompactShape<RouteDecision> route_shape_;
  // Kept for the whole walk and apart from the route's; a new MessageRows for each row would have
  // no earlier text to compare with.
  base::record::CompactShape<std::vector<RunStep>> steps_shape_;
};

}  // namespace

// An unknown chat gives an empty list. One row that can't be read fails the whole call.
base::Result<std::vector<StoredMessage>> Store::list_messages(std::string_view chat_id) {
  // Room for every row at once: a long chat would otherwise be moved to a
  // larger vector a dozen times. The count is only a hint; the rows are what
  // the SELECT gives.
  std::vector<StoredMessage> out;
  {
    // The block ends the counting statement before the SELECT starts.
    auto count = PLEXA_TRY(prepared(db_, "SELECT COUNT(*) FROM messages WHERE chat_id = ?1", chat_id));
    // The clamp at 0 keeps a negative number from becoming a huge size in the cast.
    if (PLEXA_TRY(count.step())) out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(PLEXA_TRY(count.integer(0)), 0)));
  }
  auto stmt = PLEXA_TRY(prepared(db_, MessageRows::kSelect, chat_id));
  // One reader serves all rows, and each message is filled where it stands at the back of out,
  // without a move.
  MessageRows rows;
  while (PLEXA_TRY(stmt.step())) PLEXA_TRY(rows.read(stmt, out.emplace_back()));
  return out;
}

// Walks the chat with one message in memory at a time. The reference given to fn is good for that
// call only, as the next row overwrites it. An error from fn stops the walk and is returned.
base::Status Store::for_each_message(std::string_view chat_id,
                                     const std::function<base::Status(const StoredMessage&)>& fn) {
  auto stmt = PLEXA_TRY(prepared(db_, MessageRows::kSelect, chat_id));
  MessageRows rows{MessageRows::ForWriting{}};
  // Lives outside the loop so that its buffers can be reused from row to row.
  StoredMessage m;
  while (PLEXA_TRY(stmt.step())) {
    PLEXA_TRY(rows.read(stmt, m));
    PLEXA_TRY(fn(m));
  }
  return base::ok();
}

// The role test applies to the newest message alone, so the delete never reaches back past it.
// With 1 user, 2 assistant, 3 user, MAX(id) is 3, its role doesn't match and nothing is deleted.
base::Status Store::delete_last_assistant_message(std::string_view chat_id) {
  return execute(db_,
                 "DELETE FROM messages WHERE id = (SELECT MAX(id) FROM messages WHERE chat_id = ?1) "
                 "AND role = 'assistant'",
                 chat_id);
}

// ---- agents ----

base::Result<std::optional<Agent>> Store::get_agent(std::string_view id) {
  // No such agent is an empty optional; a stored text that can't be read is an error.
  auto text = PLEXA_TRY(agent_json(id));
  if (!text) return std::optional<Agent>();
  return std::optional<Agent>(PLEXA_TRY(Agent::from_json(*text)));
}

base::Result<std::vector<Agent>> Store::list_agents() {
  auto stmt = PLEXA_TRY(db_.prepare("SELECT data FROM agents ORDER BY created_at, id"));
  std::vector<Agent> out;
  while (PLEXA_TRY(stmt.step())) out.push_back(PLEXA_TRY(Agent::from_json(PLEXA_TRY(stmt.text(0)))));
  return out;
}

// Saving an existing id replaces data but not the created_at column, so an edited agent keeps its
// place in list_agents.
base::Status Store::save_agent(const Agent& agent) {
  return execute(db_,
                 "INSERT INTO agents (id, data, created_at) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(id) DO UPDATE SET data = excluded.data",
                 agent.id, storable(agent.serialize()), agent.created_at);
}

base::Status Store::delete_agent(std::string_view id) {
  // Chats without an agent fall back to this row, so it has to stay.
  if (id == kDefaultAgentId) return base::Error("the default agent can't be deleted");
  // Neither chats nor routines has a foreign key to agents, so both are dealt with by hand before
  // the agent goes. Its chats remain and answer with the default agent from then on.
  PLEXA_TRY(execute(db_, "UPDATE chats SET agent_id = NULL WHERE agent_id = ?1", id));
  PLEXA_TRY(execute(db_, "DELETE FROM routines WHERE agent_id = ?1", id));
  return execute(db_, "DELETE FROM agents WHERE id = ?1", id);
}

// ---- routines ----

base::Result<std::optional<Routine>> Store::get_routine(std::string_view id) {
  auto stmt = PLEXA_TRY(prepared(db_, "SELECT data FROM routines WHERE id = ?1", id));
  if (!PLEXA_TRY(stmt.step())) return std::optional<Routine>();
  return std::optional<Routine>(PLEXA_TRY(Routine::from_json(PLEXA_TRY(stmt.text(0)))));
}

base::Result<std::vector<Routine>> Store::list_routines(const std::optional<std::string>& agent_id) {
  // An absent agent_id is bound as NULL, which makes the first test true for each row and lists
  // all routines.
  auto stmt = PLEXA_TRY(prepared(db_, "SELECT data FROM routines WHERE ?1 IS NULL OR agent_id = ?1", agent_id));
  std::vector<Routine> out;
  while (PLEXA_TRY(stmt.step())) out.push_back(PLEXA_TRY(Routine::from_json(PLEXA_TRY(stmt.text(0)))));
  // The creation time has no column of its own and is known only once the JSON is read, so sorting
  // happens here. The stable sort keeps equal times in the order the query gave.
  std::stable_sort(out.begin(), out.end(),
                   [](const Routine& a, const Routine& b) { return a.created_at < b.created_at; });
  return out;
}

// The agent id is stored in a column as well as in the routine, so list_routines and delete_agent
// can select by it without reading JSON. The conflict branch updates both, which keeps the column
// right when a routine changes agents.
base::Status Store::save_routine(const Routine& routine) {
  return execute(db_,
                 "INSERT INTO routines (id, agent_id, data) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(id) DO UPDATE SET agent_id = excluded.agent_id, data = excluded.data",
                 routine.id, routine.agent_id, storable(routine.serialize()));
}

base::Status Store::delete_routine(std::string_view id) {
  return execute(db_, "DELETE FROM routines WHERE id = ?1", id);
}

// ---- chunks ----

base::Result<Chunk> Store::add_chunk(std::string_view chat_id, std::int64_t first_msg, std::int64_t last_msg,
                                     std::uint32_t messages, std::string_view title, std::string_view summary) {
  // Numbers run per chat: with no chunks MAX is NULL, COALESCE makes it 0 and the first number is
  // 1; after 1, 2, 3 comes 4.
  auto next = PLEXA_TRY(prepared(db_, "SELECT COALESCE(MAX(seq), 0) + 1 FROM chunks WHERE chat_id = ?1", chat_id));
  // An aggregate without GROUP BY gives exactly one row, so just an error matters here.
  PLEXA_TRY(next.step());
  const std::uint32_t seq = PLEXA_TRY(to_u32(PLEXA_TRY(next.integer(0)), "chunk number"));
  const std::int64_t now = base::now_ms();
  PLEXA_TRY(execute(db_,
                    "INSERT INTO chunks (chat_id, seq, first_msg, last_msg, messages, title, summary, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                    chat_id, static_cast<std::int64_t>(seq), first_msg, last_msg,
                    static_cast<std::int64_t>(messages), title, summary, now));
  // Built from the values just written, including the same now, so no second query is needed.
  return Chunk{seq, first_msg, last_msg, messages, std::string(title), std::string(summary), now};
}

base::Result<std::vector<Chunk>> Store::list_chunks(std::string_view chat_id) {
  auto stmt = PLEXA_TRY(prepared(
      db_, "SELECT seq, first_msg, last_msg, messages, title, summary, created_at FROM chunks WHERE chat_id = ?1 ORDER BY seq",
      chat_id));
  std::vector<Chunk> out;
  while (PLEXA_TRY(stmt.step())) {
    Chunk c;
    // The columns hold 64-bit integers, so a number outside u32 fails the listing instead of being
    // cut down.
    c.seq = PLEXA_TRY(to_u32(PLEXA_TRY(stmt.integer(0)), "chunk number"));
    c.first_msg = PLEXA_TRY(stmt.integer(1));
    c.last_msg = PLEXA_TRY(stmt.integer(2));
    c.messages = PLEXA_TRY(to_u32(PLEXA_TRY(stmt.integer(3)), "message count"));
    c.title = PLEXA_TRY(stmt.text(4));
    c.summary = PLEXA_TRY(stmt.text(5));
    c.created_at = PLEXA_TRY(stmt.integer(6));
    out.push_back(std::move(c));
  }
  return out;
}

// ---- route log ----

base::Result<std::int64_t> Store::log_route(std::string_view prompt, const RouteDecision& decision) {
  // The override_model column is left NULL until record_override fills it.
  const std::string text = storable(PLEXA_TRY(decision.to_json()));
  PLEXA_TRY(execute(db_, "INSERT INTO route_log (prompt, decision, created_at) VALUES (?1, ?2, ?3)", prompt, text,
                    base::now_ms()));
  return db_.last_insert_rowid();
}

// Matches the exact prompt text and marks its latest entry alone: if the prompt was logged as 4
// and 9, row 9 changes. A prompt that was never logged changes nothing and still succeeds.
base::Status Store::record_override(std::string_view prompt, std::string_view model_key) {
  return execute(db_,
                 "UPDATE route_log SET override_model = ?2 WHERE id = (SELECT MAX(id) FROM route_log WHERE prompt = ?1)",
                 prompt, model_key);
}

// ---- key/value ----

base::Result<std::optional<std::string>> Store::kv_get(std::string_view key) {
  // The text comes back undecoded, and a missing key is an empty optional, distinct from a stored
  // "null".
  auto stmt = PLEXA_TRY(prepared(db_, "SELECT value FROM kv WHERE key = ?1", key));
  if (!PLEXA_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(PLEXA_TRY(stmt.text(0)));
}

// Writes or replaces the value. The text isn't parsed here, so it is up to the caller to pass
// valid JSON; only bytes that aren't UTF-8 are replaced.
base::Status Store::kv_put(std::string_view key, std::string_view json_text) {
  return execute(db_, "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 key, storable(std::string(json_text)));
}

}  // namespace plexa::store
