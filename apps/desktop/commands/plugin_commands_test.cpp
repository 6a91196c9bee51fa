// The plugin commands through the dispatcher, with the fake MCP server.

#include "commands/commands_test_support.hpp"
#include "tools/mcp/mcp_test_support.hpp"

namespace plexa::commands::test {
namespace {

// Takes plugins through their life by command: saved, listed, started for a test, switched off and
// deleted, with the secret store checked along the way. A second test collects the refusals and a
// command that can't be started. The steps of the first test build on the id that the first save
// makes from the name.
TEST_F(CommandsTest, PluginsAreSavedListedTestedAndDeleted) {
  const std::string log = (dir_.path() / "mcp.log").string();
  auto fake = tools::mcp::test::fake_plugin("basic", log, "");
  nlohmann::json plugin = {{"name", "Fake Server"},
                           {"command", fake.command},
                           {"args", fake.args},
                           {"env", {{"TOKEN", "t0k"}, {"EMPTY", ""}}}};
  const std::string saved = call("save_plugin", {{"plugin", plugin}});
  // "Fake Server" becomes the id fake_server. The answer keeps the names of the variables, sorted,
  // but blanks their values, and a plugin saved without `enabled` is switched on.
  EXPECT_EQ(saved, "ok:{\"id\":\"fake_server\",\"name\":\"Fake Server\",\"command\":\"" + fake.command +
                       "\",\"args\":" + nlohmann::json(fake.args).dump() +
                       ",\"env\":{\"EMPTY\":\"\",\"TOKEN\":\"\"},\"enabled\":true}");
  // The values live here instead; EMPTY had none, so it has no entry.
  EXPECT_EQ(secrets_->get("plugin:fake_server"), "{\"TOKEN\":\"t0k\"}");
  EXPECT_EQ(call("plugins"), "ok:[" + saved.substr(3) + "]") << "no answer carries a value";

  const std::string tools = call("test_plugin", {{"id", "fake_server"}});
  ASSERT_EQ(tools.rfind("ok:", 0), 0u) << tools;
  auto defs = nlohmann::json::parse(tools.substr(3));
  ASSERT_EQ(defs.size(), 4u);
  // The plugin's id and two underscores go in front of the tool's own name.
  EXPECT_EQ(defs[0], (nlohmann::json{{"name", "fake_server__read-file"}, {"description", "Reads"},
                                     {"input_schema", {{"type", "object"}}}}));
  // Read from the raw text, since parsing sorts the keys and would put "description" first.
  EXPECT_EQ(tools.substr(3, 9), "[{\"name\":") << "members in declared order";

  // With the id given, this save changes the existing plugin. As the page only ever sees blanked
  // values, sending one back must not erase the secret.
  plugin["id"] = "fake_server";
  plugin["enabled"] = false;
  plugin["env"] = {{"TOKEN", ""}};
  ASSERT_EQ(call("save_plugin", {{"plugin", plugin}}).rfind("ok:", 0), 0u);
  EXPECT_EQ(secrets_->get("plugin:fake_server"), "{\"TOKEN\":\"t0k\"}") << "an empty value keeps the stored one";
  EXPECT_EQ(call("test_plugin", {{"id", "fake_server"}}), "err:plugin not found or switched off");

  EXPECT_EQ(call("delete_plugin", {{"id", "fake_server"}}), "ok:null");
  EXPECT_EQ(call("plugins"), "ok:[]");
  // Deleting the plugin takes its secret along.
  EXPECT_EQ(secrets_->get("plugin:fake_server"), std::nullopt);
}

TEST_F(CommandsTest, PluginCommandFailures) {
  struct Case {
    const char* name;
    const char* command;
    nlohmann::json args;
    std::string expected;
  } cases[] = {
      {"blank name", "save_plugin", {{"plugin", {{"name", " "}, {"command", "npx"}}}},
       "err:a plugin needs a name and a command"},
      {"no plugin", "save_plugin", nlohmann::json::object(),
       "err:invalid args `plugin` for command `save_plugin`: command save_plugin missing required key plugin"},
      {"args of the wrong type", "save_plugin", {{"plugin", {{"name", "n"}, {"command", "c"}, {"args", "x"}}}},
       "err:invalid args `plugin` for command `save_plugin`: invalid type: string \"x\", expected a sequence"},
      {"no id", "test_plugin", nlohmann::json::object(),
       "err:invalid args `id` for command `test_plugin`: command test_plugin missing required key id"},
      {"unknown plugin", "test_plugin", {{"id", "ghost"}}, "err:plugin not found or switched off"},
      {"unknown plugin deleted", "delete_plugin", {{"id", "ghost"}}, "ok:null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.args), c.expected);
  }
  // Saving doesn't try the command out: one that doesn't exist is accepted, and only the test
  // reports that it can't be started.
  EXPECT_EQ(call("save_plugin", {{"plugin", {{"name", "Broken"}, {"command", "plexa-no-such-server"}}}}).substr(0, 14),
            "ok:{\"id\":\"brok");
  EXPECT_EQ(call("test_plugin", {{"id", "broken"}}),
            "err:starting `plexa-no-such-server`: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace plexa::commands::test
