/*
 * Runs the plugin operations against a real engine on a temporary folder, an in-memory secret
 * store and small fake servers started as real processes. The servers write their process ids to a
 * shared log, which lets the tests count starts and check that a process has ended. Records go
 * into the store either directly or through save_plugin, after which connecting merges in the
 * secret values and starts or reuses a server. Much of what is checked is ownership: a server
 * lives as long as the engine's table or a caller holds it.
 */
#include "engine/plugins.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "tools/mcp/mcp_test_support.hpp"

namespace plexa::engine {
namespace {

using namespace std::chrono_literals;
using tools::mcp::test::fake_plugin;
using tools::mcp::test::log_lines;
using tools::mcp::test::process_alive;

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(10s); }
  // Tests of the start-up limit reopen the engine with a short one.
  void open(std::chrono::milliseconds start_limit) {
    // The old engine is let go before another opens the same data folder. The folder, log and
    // secrets belong to the fixture, so a list stored before reopening is still there afterwards.
    engine_.reset();
    EngineOptions opts;
    // These options keep the result independent of the machine: no agents are detected, the agents
    // folder is a temporary one and the classifier list is empty.
    opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
    opts.local_ollama_url = "http://127.0.0.1:9";
    opts.agents_dir = dir_.path() / "Agents";
    opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
    opts.plugin_start_limit = start_limit;
    auto e = Engine::open(dir_.path() / "data", std::nullopt, secrets_, opts);
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    engine_ = std::move(e).take_value();
  }

  // Writes the list directly, past save_plugin, so a test can store what saving would not: two
  // records with one id, or variable values in the record itself.
  void store_list(const std::vector<store::PluginConfig>& list) {
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.put_json("plugins", list); }).ok());
  }
  store::PluginConfig fake(const std::string& mode, const std::string& id = "fs") {
    return fake_plugin(mode, log_, id);
  }
  // The process ids the fake servers logged, in start order.
  std::vector<pid_t> pids() {
    // The log is only added to, also across a reopened engine, so the count of entries is the
    // number of servers started in the test.
    std::vector<pid_t> out;
    for (const auto& l : log_lines(log_))
      if (l.rfind("pid ", 0) == 0) out.push_back(std::stoi(l.substr(4)));
    return out;
  }
  // A null result means either a failed start, which is also reported here as a test failure, or
  // no enabled record with the id.
  std::shared_ptr<tools::mcp::McpPlugin> connect(const std::string& id, bool restart = false) {
    auto p = engine_->connect_plugin(id, restart);
    EXPECT_TRUE(p.ok()) << p.error().to_string();
    return p.ok() ? *p : nullptr;
  }
  // Asks the server process for its own environment, which shows what it was really started with.
  // The tool name carries the prefix "fs", so this works for that id only.
  std::string env_of(tools::mcp::McpPlugin& p, const std::string& name) {
    return p.call("fs__echo", {{"do", "env"}, {"name", name}}).text;
  }

  // The order matters: log_ is built from dir_, and members are destroyed in reverse, so the
  // engine lets go of its servers before the folder goes.
  plexa::testing::TempDir dir_;
  std::string log_ = (dir_.path() / "lines.log").string();
  std::shared_ptr<base::MemorySecretStore> secrets_ = std::make_shared<base::MemorySecretStore>();
  std::shared_ptr<Engine> engine_;
};

TEST_F(PluginsTest, ARunningServerIsReusedUntilItsRecordOrSecretChanges) {
  auto config = fake("basic");
  // TOKEN is empty here and filled from the secret; MODE has no entry there, so the record's own
  // value reaches the server.
  config.env = {{"TOKEN", ""}, {"MODE", "plain"}};
  store_list({config});
  ASSERT_TRUE(secrets_->set("plugin:fs", R"({"TOKEN":"t1"})").ok());

  auto first = connect("fs");
  ASSERT_TRUE(first);
  EXPECT_EQ(env_of(*first, "TOKEN"), "t1");
  EXPECT_EQ(env_of(*first, "MODE"), "plain");
  EXPECT_EQ(connect("fs"), first) << "an unchanged plugin is shared";
  EXPECT_EQ(pids().size(), 1u);

  // The stored record stays the same. The secret is merged into the configuration before it is
  // compared with the running one, so a new value alone forces a new server.
  ASSERT_TRUE(secrets_->set("plugin:fs", R"({"TOKEN":"t2"})").ok());
  auto second = connect("fs");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(env_of(*second, "TOKEN"), "t2");
  EXPECT_TRUE(first->is_running()) << "a holder keeps the replaced server alive";
  // The id is read while the first server still runs. The reset then drops its last holder, as the
  // table already let go, and that waits for the process to end, so it can be checked at once.
  const pid_t first_pid = pids()[0];
  first.reset();
  EXPECT_FALSE(process_alive(first_pid));

  auto third = connect("fs", true);
  EXPECT_NE(third, second) << "a restart always starts anew";
  second.reset();
  EXPECT_EQ(pids().size(), 3u);

  // A server that exited is replaced.
  EXPECT_TRUE(third->call("fs__echo", {{"do", "exit"}}).is_error);
  // The exit is noticed with a delay, so this waits up to 500 * 5 ms = 2.5 s. Connecting earlier
  // could still find the server running and reuse it.
  for (int i = 0; i < 500 && third->is_running(); ++i) std::this_thread::sleep_for(5ms);
  auto fourth = connect("fs");
  // `third` is still held here, so the new object can't have the same address by chance.
  EXPECT_NE(fourth, third);
  EXPECT_TRUE(fourth->is_running());
}

TEST_F(PluginsTest, WhichRecordIsUsed) {
  auto off = fake("basic");
  off.enabled = false;
  auto on = fake("basic");
  on.env = {{"WHICH", "second"}};
  // Both records have the id "fs"; the search passes over the disabled one instead of stopping at
  // the first match.
  store_list({off, on});
  ASSERT_TRUE(secrets_->set("plugin:fs", "[1,2]").ok());
  auto p = connect("fs");
  ASSERT_TRUE(p);
  EXPECT_EQ(env_of(*p, "WHICH"), "second") << "a secret that is not an object is ignored";

  store_list({off});
  // The list is consulted before the table of running servers, so a disabled record hides the
  // server without stopping it.
  EXPECT_EQ(connect("fs"), nullptr) << "switched off, even with a server running";
  EXPECT_TRUE(p->is_running());
  EXPECT_EQ(connect("other"), nullptr);
}

TEST_F(PluginsTest, StartUpFailuresCarryTheErrorOutput) {
  auto broken = fake("basic", "missing");
  broken.command = "plexa-no-such-server";
  // Shell one-liners start at once even on a loaded machine, so the limit
  // below only ever meets a server that is up.
  auto shell = [&](std::string id, std::string script) {
    store::PluginConfig c = fake("basic", id);
    c.command = "/bin/sh";
    // `$$` is the shell's own process id. The slow script ends in exec, which keeps that id, so
    // the logged one is the process that must die.
    c.args = {"-c", "echo pid $$ >> '" + log_ + "'; " + script};
    return c;
  };
  store_list({shell("slow", "echo waiting for nothing >&2; exec sleep 600"),
              shell("dies", "read line; echo 'boom: no token' >&2; exit 3"), broken});
  open(400ms);

  auto slow = engine_->connect_plugin("slow");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().to_string(), "the plugin didn't answer within 0.4s. Plugin output: waiting for nothing");
  ASSERT_EQ(pids().size(), 1u);
  // A server enters the table only after its handshake, so on this error the local holder was the
  // last one and the process is gone when the call returns.
  EXPECT_FALSE(process_alive(pids()[0])) << "the server that did not answer is killed";

  auto dies = engine_->connect_plugin("dies");
  ASSERT_FALSE(dies.ok());
  // This exit comes well before the limit, so the error takes the other path: it waits briefly for
  // the error output to close and puts it before the cause.
  EXPECT_EQ(dies.error().to_string(), "Plugin output: boom: no token: initialize: the plugin process exited");

  auto missing = engine_->connect_plugin("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "starting `plexa-no-such-server`: No such file or directory (os error 2)");
}

// A list that never ends, because the server stops answering after its
// first page, is cut by the limit, and the error says how far it got.
TEST_F(PluginsTest, AHandshakeThatNeverEndsIsCutByTheLimit) {
  store_list({fake("silent_after_page")});
  // Long enough for the interpreter to start and answer on a loaded machine.
  open(2s);
  auto p = engine_->connect_plugin("fs");
  ASSERT_FALSE(p.ok());
  // One page arrived, which selects this text over "didn't answer". The server wrote no error
  // output, so the message ends in a space.
  EXPECT_EQ(p.error().to_string(), "the plugin's tool list did not end within 2s (1 pages, 1 tools so far). ");
}

TEST_F(PluginsTest, TurnToolsOfferPluginsAndReportTheirFailures) {
  auto broken = fake("basic", "bad");
  broken.command = "plexa-no-such-server";
  store_list({fake("basic"), broken});
  store::Agent agent = store::default_agent();
  // Of these entries only "plugin:bad" gives a notice. The empty id and the unknown one are passed
  // over silently, and the repeated "fs" adds its tools once.
  agent.tools = {"plugin:", "plugin:fs", "plugin:gone", "plugin:bad", "plugin:fs"};
  auto tools = engine_->build_tools(agent, store::Settings{});
  EXPECT_EQ(tools.notices, (std::vector<std::string>{
                               "Plugin bad didn't start: starting `plexa-no-such-server`: No such file or directory "
                               "(os error 2)"}));
  std::vector<std::string> names;
  for (const auto& d : tools.definitions) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fs__read-file", "fs__get_weather", "fs__echo", "fs__call"}));
  EXPECT_EQ(pids().size(), 1u) << "the plugin listed twice runs once";
  // The echo shows what the server received: the plain name "echo", with the prefix taken off.
  EXPECT_EQ(tools.set.call("fs__echo", {{"x", 1}}).text, R"({"arguments": {"x": 1}, "name": "echo"})");
}

TEST_F(PluginsTest, SavingKeepsValuesInTheSecretStoreOnly) {
  store::PluginConfig p;
  p.name = "My CRM (prod)";
  p.command = "npx";
  p.env = {{"A", "1"}, {"B", "2"}};
  auto saved = save_plugin(*engine_, p);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_EQ(saved->id, "my_crm_prod");
  EXPECT_EQ(saved->env, (std::map<std::string, std::string>{{"A", ""}, {"B", ""}}));
  EXPECT_EQ(secrets_->get("plugin:my_crm_prod"), "{\"A\":\"1\",\"B\":\"2\"}");
  // Reads the raw text, since list_plugins blanks the values itself and would hide one that had
  // been stored.
  auto stored = engine_->with_store([](store::Store& s) { return s.kv_get("plugins"); });
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ(**stored, R"j([{"id":"my_crm_prod","name":"My CRM (prod)","command":"npx","args":[],)j"
                      R"("env":{"A":"","B":""},"enabled":true}])");

  // B kept (sent empty), A replaced, C added without a value, D dropped.
  p.id = "my_crm_prod";
  p.env = {{"A", "9"}, {"B", ""}, {"C", ""}};
  ASSERT_TRUE(save_plugin(*engine_, p).ok());
  // C is missing from the secret because it has no value, though the record still lists its name.
  EXPECT_EQ(secrets_->get("plugin:my_crm_prod"), "{\"A\":\"9\",\"B\":\"2\"}");
  // A and B are no longer named, so their values are erased; C adds none, which leaves nothing to
  // store.
  p.env = {{"C", ""}};
  ASSERT_TRUE(save_plugin(*engine_, p).ok());
  EXPECT_EQ(secrets_->get("plugin:my_crm_prod"), std::nullopt) << "no value left: the secret goes";

  // Letters outside ASCII keep their case: "ÄB" becomes "Äb". A name with nothing usable falls
  // back to "plugin".
  struct Case {
    const char* name;
    const char* id;
  } names[] = {{"GitHub", "github"}, {"???", "plugin"}, {"Über Tool", "Über_tool"}, {"ÄB", "Äb"}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plugin_id_from_name(c.name), c.id);
  }

  for (auto [name, command] : {std::pair{" ", "npx"}, std::pair{"N", "\t"}}) {
    store::PluginConfig bad;
    bad.name = name;
    bad.command = command;
    auto r = save_plugin(*engine_, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "a plugin needs a name and a command");
  }
  // Both rejected records stopped before the store, and the repeated saves replaced the record
  // with their id, so one is left.
  EXPECT_EQ(list_plugins(*engine_)->size(), 1u);
}

TEST_F(PluginsTest, AKeyringThatFailsToReadKeepsTheStoredValues) {
  store::PluginConfig p;
  p.name = "CRM";
  p.command = "npx";
  p.env = {{"A", "1"}, {"B", "2"}};
  ASSERT_TRUE(save_plugin(*engine_, p).ok());
  secrets_->fail_reads_with("the keyring is locked");
  p.id = "crm";
  // Had the failed read passed for an empty secret, this save would have stored A and C and lost
  // B.
  p.env = {{"A", "9"}, {"B", ""}, {"C", "3"}};
  auto saved = save_plugin(*engine_, p);
  secrets_->fail_reads_with(std::nullopt);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "the keyring is locked");
  EXPECT_EQ(secrets_->get("plugin:crm"), "{\"A\":\"1\",\"B\":\"2\"}");
  auto list = *list_plugins(*engine_);
  ASSERT_EQ(list.size(), 1u);
  // The secret is handled before the list, so the early return leaves C out of the record as well.
  EXPECT_EQ(list[0].env, (std::map<std::string, std::string>{{"A", ""}, {"B", ""}})) << "the record is unchanged";
}

TEST_F(PluginsTest, ReplacedRecordsKeepTheirPlaceAndDeletingStopsTheServer) {
  store::PluginConfig a;
  a.name = "A";
  a.command = "x";
  ASSERT_TRUE(save_plugin(*engine_, a).ok());
  auto fs = fake("basic");
  fs.env = {{"K", "v"}};
  ASSERT_TRUE(save_plugin(*engine_, fs).ok());
  // `a` still has no id, but its name gives "a" again, so the save replaces the first record in
  // place.
  a.command = "y";
  ASSERT_TRUE(save_plugin(*engine_, a).ok());
  auto list = *list_plugins(*engine_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].command, "y");
  EXPECT_EQ(list[1].env.at("K"), "");

  // The test keeps no holder of its own and returns only the definitions, so afterwards the
  // engine's table alone keeps the server alive. Deleting the plugin therefore ends the process
  // before the call returns.
  auto tools = test_plugin(*engine_, "fs");
  ASSERT_TRUE(tools.ok()) << tools.error().to_string();
  EXPECT_EQ(tools->size(), 4u);
  const pid_t pid = pids().back();
  ASSERT_TRUE(delete_plugin(*engine_, "fs").ok());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(secrets_->get("plugin:fs"), std::nullopt);
  EXPECT_EQ(list_plugins(*engine_)->size(), 1u);
  // Deleting an unknown id succeeds, so a repeated delete does no harm.
  ASSERT_TRUE(delete_plugin(*engine_, "never").ok());

  // Connecting reports a missing record as a null plugin without an error; test_plugin turns that
  // into this message.
  auto gone = test_plugin(*engine_, "fs");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "plugin not found or switched off");
}

}  // namespace
}  // namespace plexa::engine
