/*
 * Checks both directions of the text protocol: chats to prompt text, and reply text to released
 * pieces and tool calls. The gate, attribute and parser tests are tables whose rows are wrapped in
 * SCOPED_TRACE, so a failure says which row it came from. The longest prompt is compared with a
 * fixture file, so new wording in the prompt builder needs that file changed as well.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "providers/cli_protocol.hpp"

namespace plexa::providers::cli_agent {
namespace {

using nlohmann::json;
using store::Role;

std::string read_fixture(const std::string& name) {
  // Binary mode keeps the line ends as they are in the file. A missing file yields an empty
  // string, so it shows up as a failed comparison, not as a read error.
  std::ifstream in(std::string(PLEXA_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ChatMessage msg(Role role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

TEST(BuildPrompt, SingleMessageWithoutToolsIsItsText) {
  ChatRequest one;
  // A system message with outer blanks shows that neither the role nor the spacing changes the
  // single-message path.
  one.messages = {msg(Role::System, "  just this\n")};
  EXPECT_EQ(build_prompt(one), "  just this\n");

  ChatRequest two;
  two.messages = {msg(Role::System, "Be brief."), msg(Role::User, "Hi")};
  EXPECT_EQ(build_prompt(two),
            "Continue this conversation as the Assistant. Reply to the latest user message, using any tool "
            "results that follow it.\n\nSystem: Be brief.\n\nUser: Hi\n\n");
}

TEST(BuildPrompt, ToolRoundTripMatchesGolden) {
  ChatRequest r;
  r.tools = {store::ToolDef{"write_file", "  Writes a file.\n",
                            json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
             store::ToolDef{"count", "Counts.", json{{"type", "object"}}}};
  r.messages.push_back(msg(Role::System, "You are Plexa, an AI agent."));
  r.messages.push_back(msg(Role::User, "Write the plan."));
  // These trailing blanks must be gone before the first call is written, as must the line end of
  // the tool output below.
  ChatMessage a = msg(Role::Assistant, "Sure. \n\n");
  // n and s hold 3 as a number and as a string and are written alike; the keys are given unsorted
  // but come out as content, n, o, path, s.
  a.tool_calls.push_back(store::ToolCall{"c1", "write_file",
                                         json{{"path", "plan.md"}, {"content", "# Plan\nstep"}, {"n", 3},
                                              {"s", "3"}, {"o", {{"k", true}}}}});
  r.messages.push_back(a);
  ChatMessage t = msg(Role::Tool, "wrote 11 bytes\n");
  t.tool_call_id = "c1";
  r.messages.push_back(t);
  ChatMessage orphan = msg(Role::Tool, "lost");
  // No call has this id, so the result is still written, but with an empty name.
  orphan.tool_call_id = "nope";
  r.messages.push_back(orphan);
  EXPECT_EQ(build_prompt(r), read_fixture("prompt_tool_round_trip.txt"));
}

TEST(StreamingGate, HoldsOnlyWhatCouldBeAMarker) {
  // released has one entry for each piece, empty where push gives nothing; held and marker are the
  // state after the last piece.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> released;
    std::string held;
    bool marker;
  };
  // In the last row "<tool" is held as a possible marker, then "s and more" turns it into "<tools
  // and more", which matches nothing and is released whole.
  const Case cases[] = {
      {"marker split over two pieces", {"Hello <too", "l_call name=\"x\">"}, {"Hello ", ""}, "<tool_call name=\"x\">",
       true},
      {"a lone < is held", {"a <"}, {"a "}, "<", false},
      {"< and a letter that begins no marker", {"a <b"}, {"a <b"}, "", false},
      {"lone < followed by more than 10 bytes", {"x <tool_zzzzzz"}, {"x <tool_zzzzzz"}, "", false},
      {"invoke prefix held", {"see <inv"}, {"see "}, "<inv", false},
      {"earlier of both markers", {"a <invoke b <tool_call"}, {"a "}, "<invoke b <tool_call", true},
      {"nothing after the marker is shown", {"<tool_call", " more text"}, {"", ""}, "<tool_call more text", true},
      {"held prefix released when it stops matching", {"1 <tool", "s and more"}, {"1 ", "<tools and more"}, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingGate gate;
    std::vector<std::string> out;
    for (const auto& p : c.pieces) out.push_back(gate.push(p));
    EXPECT_EQ(out, c.released);
    EXPECT_EQ(gate.held(), c.held);
    EXPECT_EQ(gate.marker_seen(), c.marker);
  }
}

TEST(AttrValue, Forms) {
  struct Case {
    const char* header;
    std::optional<std::string> value;
  };
  // A blank before the = or a missing quote gives no value, while name="" gives an empty one. The
  // parser depends on the difference: it skips a block only when there is no value.
  const Case cases[] = {
      {" name=\"x y\"", "x y"}, {" name='a\"b'", "a\"b"}, {" name = \"x\"", std::nullopt},
      {" name=x", std::nullopt}, {" name=\"open", std::nullopt}, {" name=", std::nullopt},
      {" id=\"1\" name=\"\"", ""}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(attr_value(c.header), c.value);
  }
}

TEST(ParseToolCalls, Table) {
  // Both tools have a q, but of different types, so the same text 42 has to come out as "42" for
  // search and as 42 for calc. The names x, y and z are not listed and so have no schema.
  const std::vector<store::ToolDef> tools = {
      {"search", "", json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}},
      {"calc", "", json{{"type", "object"}, {"properties", {{"q", {{"type", "number"}}}}}}},
  };
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // JSON array of [name, input]
  };
  const Case cases[] = {
      {"two blocks share a stamp",
       "<tool_call name=\"calc\"><arg name=\"q\">1</arg></tool_call> between <tool_call name=\"x\"></tool_call> after",
       R"([["calc",{"q":1}],["x",{}]])"},
      {"second syntax, number unless typed string",
       "<invoke name=\"calc\"><parameter name=\"q\">42</parameter></invoke><invoke name=\"search\"><parameter "
       "name=\"q\">42</parameter></invoke>",
       R"([["calc",{"q":42}],["search",{"q":"42"}]])"},
      {"object between line feeds", "<tool_call name=\"x\">\n<arg name=\"o\">\n{\"a\": [1]}\n</arg>\n</tool_call>",
       R"([["x",{"o":{"a":[1]}}]])"},
      {"not JSON keeps the raw text without one line end each side",
       "<tool_call name=\"x\"><arg name=\"c\">\r\n# T\n\nline\n\n</arg></tool_call>", R"([["x",{"c":"# T\n\nline\n"}]])"},
      {"unclosed block makes no call", "<tool_call name=\"x\"><arg name=\"a\">1</arg>", "[]"},
      {"name with spaces around = is skipped", "<tool_call name = \"x\"></tool_call><tool_call name='y'></tool_call>",
       R"([["y",{}]])"},
      {"later argument of one name wins, nameless skipped",
       "<tool_call name=\"x\"><arg name=\"a\">1</arg><arg>9</arg><arg name=\"a\">true</arg></tool_call>",
       R"([["x",{"a":true}]])"},
      {"argument closing before its > stops the arguments",
       "<tool_call name=\"x\"><arg name=\"a\">1</arg><arg name=\"b\"</arg>></tool_call>", R"([["x",{"a":1}]])"},
      {"unknown tool reads JSON where it can", "<tool_call name=\"z\"><arg name=\"v\"> [1, 2] </arg></tool_call>",
       R"([["z",{"v":[1,2]}]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With stamp 77 the ids must be cli_77_0, cli_77_1 and so on; in the row whose first block is
    // skipped, y gets number 0.
    auto parsed = parse_tool_calls(c.text, tools, 77);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    auto calls = *parsed;
    json expected = json::parse(c.expected);
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].id, "cli_77_" + std::to_string(i));
      EXPECT_EQ(calls[i].name, expected[i][0]);
      EXPECT_EQ(calls[i].input, expected[i][1]);
    }
  }
}

// Past the nesting bound an argument is refused, as every connection kind
// refuses it, and the reply with it; typed strings are never parsed.
TEST(CliProtocol, AnArgumentNestedPastTheBoundFailsTheReply) {
  const std::vector<store::ToolDef> tools = {
      {"write_file", "", json::parse(R"({"properties":{"content":{"type":"string"}}})")}};
  // The brackets balance, so depth is the only reason to refuse the text.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto refused = parse_tool_calls("<tool_call name=\"x\"><arg name=\"v\">" + deep + "</arg></tool_call>", tools, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "JSON nested more than 127 levels deep");
  // The same text passes here because content is typed as a string; x above is no listed tool, so
  // its value was parsed.
  auto text = parse_tool_calls("<tool_call name=\"write_file\"><arg name=\"content\">" + deep + "</arg></tool_call>",
                               tools, 1);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ((*text)[0].input, (json{{"content", deep}}));
}

}  // namespace
}  // namespace plexa::providers::cli_agent
