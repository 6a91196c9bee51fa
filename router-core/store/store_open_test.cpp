// Opening, migrating and seeding a database file.

#include "store/store.hpp"
#include "store/test_support.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace plexa::store {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the sqlite3 command-line shell prints for ".schema".
std::string cli_schema(const std::filesystem::path& db) {
  const std::string cmd = "sqlite3 '" + db.string() + "' .schema";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Runs SQL on a file outside the store, as another program (or an older
// version of this one) would have.
void raw_exec(const std::filesystem::path& db, const std::string& sql) {
  auto conn = sqlite::Connection::open(db.string(), 1000);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto st = conn->exec(sql);
  ASSERT_TRUE(st.ok()) << st.error().to_string();
}

std::vector<std::string> column_names(const std::filesystem::path& db, const std::string& table) {
  return test::column(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

constexpr std::string_view kDefaultAgentJson =
    R"({"id":"default","name":"Assistant","role":"General assistant",)"
    R"("description":"Routes every message to the best enabled model.","instructions":"",)"
    R"("avatar":"","color":"#305AFF","model":null,"tools":["files","web"],"auto_approve":[],)"
    R"("workspace":"","department":"","created_at":0})";

TEST(StoreOpen, NewFileInMissingFolderHasTheWholeSchemaAndTheDefaultAgent) {
  testing::TempDir dir;
  const auto path = dir / "a/b/router.db";
  auto store = Store::open(path);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(cli_schema(path), read_file(std::string(PLEXA_TESTDATA_DIR) + "/schema.sql"));
  EXPECT_EQ(test::column(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(test::column(path, "SELECT id || ' ' || created_at || ' ' || data FROM agents"),
            std::vector<std::string>{"default 0 " + std::string(kDefaultAgentJson)});
  auto agents = store->list_agents();
  ASSERT_TRUE(agents.ok()) << agents.error().to_string();
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0], default_agent());
}

TEST(StoreOpen, OpeningTwiceChangesNothing) {
  testing::TempDir dir;
  const auto path = dir / "router.db";
  {
    auto store = Store::open(path);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    ASSERT_TRUE(store->create_chat("c1", "Hello", "default").ok());
    ASSERT_TRUE(store->add_message("c1", Role::User, "hi", {}, std::nullopt, std::nullopt, {}).ok());
  }
  const std::string dump_sql =
      "SELECT group_concat(x, '|') FROM (SELECT type || name || ifnull(sql,'') AS x FROM sqlite_master "
      "UNION ALL SELECT id || data || created_at FROM agents UNION ALL SELECT id || title || updated_at FROM chats "
      "UNION ALL SELECT id || content FROM messages)";
  const auto before = test::column(path, dump_sql);
  {
    auto again = Store::open(path);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
  }
  EXPECT_EQ(test::column(path, dump_sql), before);
  EXPECT_EQ(cli_schema(path), read_file(std::string(PLEXA_TESTDATA_DIR) + "/schema.sql"));
}

TEST(StoreOpen, OldestLayoutGetsTheLaterColumnsAppendedAndKeepsItsRows) {
  testing::TempDir dir;
  const auto path = dir / "router.db";
  raw_exec(path, read_file(std::string(PLEXA_TESTDATA_DIR) + "/oldest_layout.sql"));
  auto store = Store::open(path);
  ASSERT_TRUE(store.ok()) << store.error().to_string();

  EXPECT_EQ(column_names(path, "chats"),
            (std::vector<std::string>{"id", "title", "created_at", "updated_at", "agent_id", "approval_mode"}));
  EXPECT_EQ(column_names(path, "messages"),
            (std::vector<std::string>{"id", "chat_id", "role", "content", "images", "model", "route",
                                      "created_at", "steps"}));
  EXPECT_EQ(cli_schema(path), read_file(std::string(PLEXA_TESTDATA_DIR) + "/schema.sql"));

  auto chats = store->list_chats();
  ASSERT_TRUE(chats.ok()) << chats.error().to_string();
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].agent_id, "default");
  EXPECT_EQ((*chats)[0].preview, "old answer");
  EXPECT_EQ((*chats)[0].approval_mode, std::nullopt);
  EXPECT_EQ(store->chat_agent_id("old").value_or("error"), "default");
  auto messages = store->list_messages("old");
  ASSERT_TRUE(messages.ok()) << messages.error().to_string();
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_TRUE((*messages)[1].steps().empty());
  EXPECT_EQ((*messages)[1].model, "ollama-local/llama3");
  // The older file had a kv row and no default agent: both are there now.
  EXPECT_EQ(test::column(path, "SELECT key FROM kv"), std::vector<std::string>{"settings"});
  EXPECT_EQ(test::column(path, "SELECT id FROM agents"), std::vector<std::string>{"default"});
}

TEST(StoreOpen, DefaultAgentIsSeededRepairedOrLeftAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: the row is deleted
    std::optional<std::string> after;   // the data text after the next open
    std::string error;                  // when the open must fail
  };
  const std::string d(kDefaultAgentJson);
  const std::string mine_repaired =
      R"({"id":"default","name":"Mine","role":"","description":"","instructions":"be brief",)"
      R"("avatar":"","color":"#000000","model":null,"tools":["files","web"],"auto_approve":["read_file"],)"
      R"("workspace":"","department":"","created_at":0})";
  const Case cases[] = {
      {"missing row is created again", std::nullopt, d, ""},
      {"empty tools list stays", R"({"name":"Mine","tools":[]})", R"({"name":"Mine","tools":[]})", ""},
      {"null tools stays", R"( {"tools":null} )", R"( {"tools":null} )", ""},
      {"tools key on a non-agent object stays", R"({"tools":1,"name":5})", R"({"tools":1,"name":5})", ""},
      {"no tools key gets files and web",
       R"({"name":"Mine","instructions":"be brief","color":"#000000","auto_approve":["read_file"],"x":1})",
       mine_repaired, ""},
      {"array form is read as an agent", R"(["default","Mine","","","be brief","","#000000",null,[],["read_file"]])",
       R"({"id":"default","name":"Mine","role":"","description":"","instructions":"be brief",)"
       R"("avatar":"","color":"#000000","model":null,"tools":["files","web"],"auto_approve":["read_file"],)"
       R"("workspace":"","department":"","created_at":0})",
       ""},
      {"not JSON", R"({"name":)", std::nullopt, "EOF while parsing a value at line 1 column 8"},
      {"trailing text", R"({"tools":[]} x)", std::nullopt, "trailing characters at line 1 column 14"},
      {"no tools and not an agent", R"({"color":"#000000"})", std::nullopt,
       "missing field `name` at line 1 column 19"},
      {"another JSON value", "42", std::nullopt, "invalid type: integer `42`, expected struct Agent at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir / "router.db";
    ASSERT_TRUE(Store::open(path).ok());
    if (c.stored) {
      auto conn = sqlite::Connection::open(path.string(), 1000);
      ASSERT_TRUE(conn.ok());
      auto stmt = conn->prepare("UPDATE agents SET data = ?1 WHERE id = 'default'");
      ASSERT_TRUE(stmt.ok());
      ASSERT_TRUE(stmt->bind(1, *c.stored).ok());
      ASSERT_TRUE(stmt->run().ok());
    } else {
      raw_exec(path, "DELETE FROM agents WHERE id = 'default'");
    }
    auto store = Store::open(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(store.ok());
      EXPECT_EQ(store.error().to_string(), c.error);
      EXPECT_EQ(test::column(path, "SELECT data FROM agents WHERE id = 'default'"), std::vector<std::string>{*c.stored});
      continue;
    }
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    EXPECT_EQ(test::column(path, "SELECT data FROM agents WHERE id = 'default'"), std::vector<std::string>{*c.after});
    EXPECT_EQ(test::column(path, "SELECT created_at FROM agents WHERE id = 'default'"), std::vector<std::string>{"0"});
  }
}

TEST(StoreOpen, FailuresCarryTheSystemsOwnMessage) {
  testing::TempDir dir;
  dir.write("file", "x");
  auto in_file = Store::open(dir / "file/router.db");
  ASSERT_FALSE(in_file.ok());
  EXPECT_EQ(in_file.error().to_string(), "Not a directory");

  dir.write("junk.db", std::string(4096, 'j'));
  auto junk = Store::open(dir / "junk.db");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().to_string(), "file is not a database");
}

}  // namespace
}  // namespace plexa::store
