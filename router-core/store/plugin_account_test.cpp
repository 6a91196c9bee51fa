/*
 * Pins the JSON forms of plugin configurations, accounts and workspaces. Tables of inputs go
 * through both the text reader and the parsed-value reader, each row giving either the expected
 * record or the exact error. Separate checks cover list writing, a round trip and the empty
 * account.
 */
#include "store/account.hpp"
#include "store/plugin.hpp"
#include "store/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

// The smallest valid plugin: name and command are the required fields. The rest keep their
// defaults, including enabled, which starts as true.
PluginConfig git() {
  PluginConfig p;
  p.name = "Git";
  p.command = "uvx";
  return p;
}

TEST(PluginConfig, ReadsWithTheReadersMessages) {
  PluginConfig with_env = git();
  with_env.env = {{"A", "2"}, {"B", "1"}};
  // Array errors report the index of the first required element that is missing: [] and [""] give
  // 1 for name, and ["","Git"] gives 2 for command. Repeated keys are treated in two ways: a
  // second "name" is an error, but inside env the later value replaces the earlier, so A ends as
  // "2". For a wrong type the column is the end of a plain value, such as 36 for "x", but the
  // place just before an opening bracket, such as 32 for env.
  const std::vector<test::ReadCase<PluginConfig>> cases = {
      {"name and command only", R"({"name":"Git","command":"uvx"})", "", git()},
      {"array of three", R"(["","Git","uvx"])", "", git()},
      {"unknown key", R"({"note":"x","name":"Git","command":"uvx"})", "", git()},
      {"later env value wins", R"({"name":"Git","command":"uvx","env":{"B":"1","A":"0","A":"2"}})", "", with_env, "-"},
      {"empty array", "[]", "invalid length 1, expected struct PluginConfig with 6 elements at line 1 column 2"},
      {"one element", R"([""])", "invalid length 1, expected struct PluginConfig with 6 elements at line 1 column 4"},
      {"two elements", R"(["","Git"])", "invalid length 2, expected struct PluginConfig with 6 elements at line 1 column 10"},
      {"seven elements", R"(["","Git","uvx",[],{},true,1])", "trailing characters at line 1 column 28", {},
       "invalid length 7, expected fewer elements in array"},
      {"name twice", R"({"name":"a","name":"b","command":"c"})", "duplicate field `name` at line 1 column 18", {}, "-"},
      {"only a command", R"({"command":"uvx"})", "missing field `name` at line 1 column 17"},
      {"empty object", "{}", "missing field `name` at line 1 column 2"},
      {"enabled null", R"({"name":"n","command":"c","enabled":null})", "invalid type: null, expected a boolean at line 1 column 40"},
      {"env number", R"({"name":"n","command":"c","env":{"A":1}})", "invalid type: integer `1`, expected a string at line 1 column 38"},
      {"env not a map", R"({"name":"n","command":"c","env":[]})", "invalid type: sequence, expected a map at line 1 column 32"},
      {"args not a list", R"({"name":"n","command":"c","args":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 36"},
      {"trailing", R"({"name":"n","command":"c"} 1)", "trailing characters at line 1 column 28", {}, "-"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct PluginConfig at line 1 column 4"},
      {"cut short", R"({"name":)", "EOF while parsing a value at line 1 column 8", {}, "-"},
  };
  test::check_reads(cases, [](std::string_view t) { return PluginConfig::from_json(t); },
                    [](const nlohmann::json& v) { return PluginConfig::from_value(v); },
                    [](const PluginConfig& p) { return p.serialize(); });
}

TEST(PluginConfig, ListIsWrittenWithSortedEnv) {
  PluginConfig p = git();
  p.id = "git";
  p.args = {"mcp-server-git"};
  // Given as B then A on purpose: the map sorts by name, so the text below has A first whatever
  // the insertion order.
  p.env = {{"B", ""}, {"A", ""}};
  const std::string text = PluginConfig::serialize_list({p});
  EXPECT_EQ(text, R"([{"id":"git","name":"Git","command":"uvx","args":["mcp-server-git"],"env":{"A":"","B":""},"enabled":true}])");
  // Reading the written text back must give an equal plugin; the empty fallback makes a failed
  // read unequal.
  EXPECT_EQ(PluginConfig::list_from_json(text).value_or(std::vector<PluginConfig>{}), std::vector<PluginConfig>{p});
  // The type error is raised before the brace is consumed, hence column 0.
  EXPECT_EQ(PluginConfig::list_from_json("{}").error().to_string(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(AccountInfo, ReadsWithTheReadersMessages) {
  // In an object a missing email or workspace_id reads as none, so workspaces alone equals the
  // empty account. The array form needs all three, and [null,[]] fails with length 2. Workspaces
  // may mix both forms in one list, and a missing role becomes empty text. An error inside a
  // workspace fails the whole account and keeps its position in the outer text.
  const std::vector<test::ReadCase<AccountInfo>> cases = {
      {"only workspaces", R"({"workspaces":[]})", "", empty_account()},
      {"array of three", "[null,[],null]", "", empty_account()},
      {"full", R"({"email":"a@b","workspaces":[{"id":"w","name":"W"},["v","V","admin"]],"workspace_id":"v"})", "",
       AccountInfo{"a@b", {{"w", "W", ""}, {"v", "V", "admin"}}, "v"}},
      {"empty object", "{}", "missing field `workspaces` at line 1 column 2"},
      {"array of two", "[null,[]]", "invalid length 2, expected struct AccountInfo with 3 elements at line 1 column 9"},
      {"workspace without id", R"({"workspaces":[{"name":"W"}]})", "missing field `id` at line 1 column 27"},
      {"workspace short array", R"({"workspaces":[["w"]]})",
       "invalid length 1, expected struct Workspace with 3 elements at line 1 column 20"},
      {"email number", R"({"email":1,"workspaces":[]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {"workspaces null", R"({"workspaces":null})", "invalid type: null, expected a sequence at line 1 column 18"},
  };
  test::check_reads(cases, [](std::string_view t) { return AccountInfo::from_json(t); },
                    [](const nlohmann::json& v) { return base::record::from_value<AccountInfo>(v); },
                    [](const AccountInfo& a) { return a.serialize(); });
  // Signing out writes this record, so its none values must appear as null rather than be left
  // out.
  EXPECT_EQ(empty_account().serialize(), R"({"email":null,"workspaces":[],"workspace_id":null})");
  // The fallback is an all-empty workspace, so a failed read cannot equal the expected one.
  EXPECT_EQ(Workspace::from_json(R"({"id":"w","name":"W"})").value_or(Workspace{}), (Workspace{"w", "W", ""}));
  EXPECT_EQ(Workspace::from_json(R"({"name":"W"})").error().to_string(), "missing field `id` at line 1 column 12");
  EXPECT_EQ(Workspace::serialize_list({{"w", "W", "r"}}), R"([{"id":"w","name":"W","role":"r"}])");
}

}  // namespace
}  // namespace plexa::store
