// Against the MCP reference server from npm (installed into .deps/ by
// scripts/setup), so the client meets a real SDK's framing and handshake.

#include <gtest/gtest.h>

#include <filesystem>

#include "tools/mcp/naming.hpp"
#include "tools/mcp/plugin.hpp"

namespace plexa::tools::mcp {
namespace {

using namespace std::chrono_literals;

// PLEXA_SOURCE_DIR is fixed when the test is built, so the path does not depend on the folder the
// test runs from.
std::string everything_server() {
  return std::string(PLEXA_SOURCE_DIR) + "/.deps/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

TEST(McpEverythingServer, ListsItsToolsAndAnswersCalls) {
  ASSERT_TRUE(std::filesystem::exists(everything_server())) << "run scripts/setup: " << everything_server();
  store::PluginConfig config;
  config.id = "everything";
  config.name = "Everything";
  config.command = "node";
  config.args = {everything_server(), "stdio"};
  auto s = McpPlugin::start(config);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  // One deadline covers the whole exchange, initialize and every tools/list page together, not 30
  // seconds for each request.
  auto listed = mcp_initialize(*s->plugin, Clock::now() + 30s);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string() << " " << stderr_tail(*s->tail);
  // mcp_initialize() only returns the listing. call() looks names up in the plugin's own
  // definitions, so without this step both calls below would end in "unknown tool".
  s->plugin->set_tools(kept_definitions(s->plugin->prefix(), *listed));

  std::vector<std::string> names;
  for (const auto& d : s->plugin->definitions()) {
    names.push_back(d.name);
    EXPECT_FALSE(d.input_schema.contains("x-mcp-name")) << d.name;
  }
  // The id has 10 characters, so the prefix is not cut, and sanitising keeps the hyphen of
  // "get-sum".
  ASSERT_NE(std::find(names.begin(), names.end(), "everything__echo"), names.end());
  ASSERT_NE(std::find(names.begin(), names.end(), "everything__get-sum"), names.end());

  EXPECT_EQ(s->plugin->call("everything__echo", {{"message", "hello"}}), ToolOutput::ok("Echo: hello"));
  auto sum = s->plugin->call("everything__get-sum", {{"a", 2}, {"b", 3}});
  EXPECT_FALSE(sum.is_error) << sum.text;
  EXPECT_NE(sum.text.find('5'), std::string::npos) << sum.text;
  // "a" has the wrong type and "b" is absent.
  auto bad = s->plugin->call("everything__get-sum", {{"a", "x"}});
  EXPECT_TRUE(bad.is_error) << bad.text;
  // A refused call must leave the server's process and its output stream open.
  EXPECT_TRUE(s->plugin->is_running());
}

}  // namespace
}  // namespace plexa::tools::mcp
