/*
 * Checks the path from a plugin id and a server's listing to the definitions a model is shown,
 * using literal JSON and no running server. The cases centre on input that is malformed or changes
 * when sanitised: missing or mistyped fields, characters of several bytes, and text over the
 * limits. The last test covers the defaults of the plugin record whose id feeds the prefix.
 */
#include "tools/mcp/naming.hpp"

#include <gtest/gtest.h>

#include "store/plugin.hpp"

namespace plexa::tools::mcp {
namespace {

using nlohmann::json;

TEST(McpNaming, PrefixesAndSanitisedNames) {
  struct Case {
    const char* id;
    // "日本" is two characters in six bytes, so it gives two "_" and then the separator, four in
    // all. The 30-character id stops at "t", its 20th letter.
    const char* prefix;
  } cases[] = {
      {"my files.beta", "my_files_beta__"},
      {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrst__"},
      {"", "__"},
      {"cafés", "caf_s__"},
      {"日本", "__" "__"},
      {"a-b_C9", "a-b_C9__"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(tool_prefix(c.id), c.prefix);
  }
  EXPECT_EQ(sanitize_name("get weather"), "get_weather");
  EXPECT_EQ(sanitize_name("😀x"), "_x") << "one _ per character, whatever its encoded length";
}

TEST(McpNaming, ListedToolsBecomeKeptDefinitions) {
  const std::string long_text(1500, 'd');
  std::vector<json> listed = {
      {{"name", "read-file"}, {"description", "Reads"}, {"inputSchema", {{"type", "object"}, {"x-mcp-name", "x"}}}},
      {{"description", "nameless"}},
      json("not an object"),
      {{"name", 5}},
      {{"name", "get weather"}, {"description", long_text}},
      {{"name", "a.b"}, {"description", 7}, {"inputSchema", nullptr}},
      {{"name", "a_b"}, {"inputSchema", "text schema"}},
  };
  // Seven entries go in. The nameless one, the bare text and the one with a numeric name are
  // dropped, so kept[1] comes from the fifth entry.
  auto kept = kept_definitions("fs__", listed);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].name, "fs__read-file");
  EXPECT_EQ(kept[0].description, "Reads");
  EXPECT_EQ(kept[0].input_schema, (json{{"type", "object"}, {"x-mcp-name", "read-file"}}))
      << "the listed name replaces one the server sent";
  EXPECT_EQ(kept[1].name, "fs__get_weather");
  EXPECT_EQ(kept[1].description, std::string(1000, 'd'));
  // This entry had no schema at all, so it gets the open object with a "type"; the null schema of
  // "a.b" below ends up without one.
  EXPECT_EQ(kept[1].input_schema, (json{{"type", "object"}, {"x-mcp-name", "get weather"}}));
  EXPECT_EQ(kept[2].name, "fs__a_b");
  EXPECT_EQ(kept[2].description, "a.b") << "a description that is not a text falls back to the name";
  EXPECT_EQ(kept[2].input_schema, (json{{"x-mcp-name", "a.b"}}));
  EXPECT_EQ(kept[3].name, "fs__a_b") << "names that sanitise alike both stay, in listed order";
  EXPECT_EQ(kept[3].input_schema, (json{{"type", "object"}, {"x-mcp-name", "a_b"}}));

  auto shown = public_definitions(kept);
  EXPECT_EQ(shown[0].input_schema, (json{{"type", "object"}}));
  EXPECT_EQ(shown[2].input_schema, json::object()) << "a null schema is handed out as an empty object";
  EXPECT_EQ(kept[2].input_schema.count("x-mcp-name"), 1u) << "the kept definitions are not changed";

  // The single-tool form leaves a null schema as it came.
  auto one = tool_def("p__", {{"name", "n"}, {"inputSchema", nullptr}});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->input_schema.is_null());
  EXPECT_EQ(one->description, "n");
  // An array that holds the text "name" is still not an object, so it is refused before any
  // lookup.
  EXPECT_FALSE(tool_def("p__", json::array({"name"})));
}

TEST(McpNaming, DescriptionsAreCutByCharacters) {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += "é";
  auto def = tool_def("p__", {{"name", "n"}, {"description", text}});
  ASSERT_TRUE(def);
  // The text is 1200 characters of two bytes each. Keeping 1000 characters leaves 2000 bytes,
  // where a cut by bytes would leave 1000.
  EXPECT_EQ(def->description.size(), 2000u);
}

TEST(McpNaming, PluginRecordDefaults) {
  // Only the name and command are given, so parsing must succeed without an id and leave it empty.
  auto rec = store::PluginConfig::from_json(R"({"name":"N","command":"npx"})");
  ASSERT_TRUE(rec.ok()) << rec.error().to_string();
  EXPECT_TRUE(rec->enabled);
  EXPECT_EQ(rec->id, "");
  EXPECT_TRUE(rec->args.empty());
  EXPECT_TRUE(rec->env.empty());
}

}  // namespace
}  // namespace plexa::tools::mcp
