/*
 * Pins the exact wording and limits of the prompt texts, so a change to a sentence in the builder
 * has to be made here as well. Small helpers build tool definitions and tool steps, and tables of
 * cases drive the label and title checks. Tests that format a time run under a fixture that sets
 * the zone to UTC and use one fixed instant, which makes the expected dates independent of the
 * machine. The command tool's case expects a Linux host.
 */
#include "engine/prompt.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace plexa::engine {
namespace {

// Only the name varies, because the prompt builder looks at nothing else in a definition.
store::ToolDef def(const char* name) { return store::ToolDef{name, "", nlohmann::json::object()}; }

// The call id and output are fixed since labels ignore them; the input and the two flags are what
// decide a label.
store::RunStep tool_step(const char* name, nlohmann::json input, bool is_error = false, bool denied = false) {
  return store::RunStep::tool(store::ToolCall{"c1", name, std::move(input)}, "out", is_error, denied);
}

class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r isn't required to reread TZ by itself, so the new zone is applied explicitly
    // before a test formats a time.
    tzset();
  }
};

// 2026-12-14 17:16 UTC, a Monday.
constexpr std::int64_t kNow = 1797268560000;

TEST_F(UtcZone, SystemPromptSections) {
  store::Agent agent;
  agent.name = "Scout";
  // The surrounding blank lines and spaces check that instructions are trimmed before being joined
  // to the identity sentence.
  agent.instructions = "\n\n  Be brief.  \n";
  const std::string identity = "You are Scout, an AI agent. Current local time: Monday 14 December 2026, 17:16.";
  const std::string tools_par =
      "\n\nYou can use tools. Use them when they help, then give a short answer saying what you did.";
  const std::string workspace =
      " Your workspace folder is /w/scout; relative paths resolve there and the user can open files you save "
      "there. Save deliverables (reports, drafts, code) as files when that's useful, and mention their paths.";
  const std::string honesty =
      " You can only act through these tools: never claim to have sent an email or message, posted, or bought "
      "anything unless a tool did it. Prepare drafts instead.";
  const std::string no_tools =
      "\n\nYou have no tools in this reply: you can't create or read files, run commands or browse. Never write "
      "tool calls or claim to have done any of these. Answer directly, giving any file contents inline, and say so "
      "if the request needs a tool.";
  const std::string heading =
      "\n\n## Earlier in this conversation\nOlder messages were compressed into numbered chunks to save space; "
      "their summaries follow, oldest first, and the messages after them are verbatim. ";
  // Numbers 1 and 3 show that a chunk's heading uses its stored number and not its position in the
  // list. The padded second summary checks trimming.
  std::vector<store::Chunk> chunks = {{1, 1, 4, 4, "Setup", "We agreed.", 0},
                                      {3, 5, 16, 12, "Budget", "  Spend less.  ", 0}};
  const std::string entries =
      "\n[Chunk 1 \xC2\xB7 Setup \xC2\xB7 4 messages]\nWe agreed.\n"
      "\n[Chunk 3 \xC2\xB7 Budget \xC2\xB7 12 messages]\nSpend less.\n";

  // A tool unrelated to files gets the tools and honesty sentences but no workspace; adding
  // read_file below brings the workspace sentence in between them.
  EXPECT_EQ(build_system_prompt(agent, "/w/scout", {def("web_search")}, {}, kNow),
            "Be brief.\n\n" + identity + tools_par + honesty);
  EXPECT_EQ(build_system_prompt(agent, "/w/scout", {def("web_search"), def("read_file")}, {}, kNow),
            "Be brief.\n\n" + identity + tools_par + workspace + honesty);
  std::string with_shell = build_system_prompt(agent, "/w/scout", {def("run_command")}, {}, kNow);
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  // The rest of the sentence depends on the shell found on the machine and is left open.
  EXPECT_EQ(with_shell.rfind("Be brief.\n\n" + identity + tools_par + workspace + " This computer runs Linux", 0), 0u)
      << with_shell;
  // Blank instructions must leave no gap: both prompts below begin directly with the identity.
  agent.instructions = "  ";
  EXPECT_EQ(build_system_prompt(agent, "/w/scout", {}, chunks, kNow),
            identity + no_tools + heading +
                "Rely on these summaries; the full text can't be reopened with this model.\n" + entries);
  // open_chunk alone counts as having tools, and it switches the chunk advice from relying on
  // summaries to reopening them.
  EXPECT_EQ(build_system_prompt(agent, "/w/scout", {def("open_chunk")}, chunks, kNow),
            identity + tools_par + honesty + heading +
                "When you need exact details from a chunk (wording, numbers, code, file contents, decisions), call "
                "open_chunk with its number before answering.\n" +
                entries);
}

TEST(Prompt, ToolStepLabelsAndNotes) {
  // Inputs written as nested braces become JSON objects because each inner pair starts with a
  // string. The cases cover key priority, skipped types, flag precedence and the length limit,
  // where 130 letters are cut to 120.
  struct Case {
    const char* name;
    store::RunStep step;
    std::optional<std::string> want;
  } cases[] = {
      {"text step", store::RunStep::text("hi"), std::nullopt},
      {"path first", tool_step("write_file", {{"path", "notes.md"}, {"url", "x"}}, true), "write_file notes.md (failed)"},
      {"declined wins over failed", tool_step("run_command", {{"command", "ls"}}, true, true), "run_command ls (declined)"},
      {"numeric path skipped", tool_step("web_fetch", {{"path", 3}, {"url", "https://a.b"}}), "web_fetch https://a.b"},
      {"no known key", tool_step("list_routines", nlohmann::json::object()), "list_routines"},
      {"input not an object", tool_step("x", nlohmann::json::array()), "x"},
      {"cut at 120 characters", tool_step("web_search", {{"query", std::string(130, 'q')}}),
       "web_search " + std::string(120, 'q')},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, which otherwise would not say which row broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_step_label(c.step), c.want);
  }

  store::StoredMessage m;
  m.role = store::Role::Assistant;
  m.content = "Done";
  // The text step must leave no trace in the note; only the tool step is listed.
  m.steps() = {store::RunStep::text("Done"), tool_step("write_file", {{"path", "notes.md"}}, true)};
  EXPECT_EQ(with_tools_used(m), "Done\n\n[Tools used: write_file notes.md (failed)]");
  m.content = "  ";
  EXPECT_EQ(with_tools_used(m), "[Tools used: write_file notes.md (failed)]");
  auto hm = history_messages({m});
  ASSERT_EQ(hm.size(), 1u);
  EXPECT_EQ(hm[0].content, "[Tools used: write_file notes.md (failed)]");
  // Past tool use travels as text in the content, so the structured call list has to stay empty.
  EXPECT_TRUE(hm[0].tool_calls.empty());
}

TEST(Prompt, ChatTitles) {
  // The two strings sit on either side of the limit: 48 characters pass whole, and 49 lose one and
  // gain an ellipsis. The last row replaces two of 50 letters with one two-byte character, giving
  // 49 characters, so a cut that counted bytes would keep one letter too few.
  std::string s48(48, 'a'), s49(49, 'b');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\n  \r\n\t\r\n  First line  \nsecond", "First line"},
      {s49, std::string(48, 'b') + "\xE2\x80\xA6"},
      {s48, s48},
      {"   \n\n", "New chat"},
      {"", "New chat"},
      {std::string(50, 'x').replace(0, 2, "\xC3\xA9"), "\xC3\xA9" + std::string(47, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(chat_title(c.in), c.want);
  }
}

TEST(Prompt, StripThink) {
  EXPECT_EQ(strip_think("a<think>x</think> b <think>y</think>c"), "a b c");
  // Tags in the wrong order and a tag without a partner are left as they stand, and outer spaces
  // are kept as well.
  EXPECT_EQ(strip_think("a</think>b<think>c"), "a</think>b<think>c");
  EXPECT_EQ(strip_think("open <think> only"), "open <think> only");
  EXPECT_EQ(strip_think("  keep  "), "  keep  ");
}

TEST_F(UtcZone, TranscriptEntriesAndLimit) {
  store::StoredMessage u;
  u.role = store::Role::User;
  u.content = "look";
  u.images = {"aaa", "bbb"};
  u.created_at = kNow;
  store::StoredMessage a;
  a.role = store::Role::Assistant;
  a.content = "ok";
  a.created_at = kNow;
  // The image count appears only for the message that has images, and the last entry ends without
  // a blank line.
  EXPECT_EQ(transcript({u, a}), "[User \xC2\xB7 14 Dec 17:16 \xC2\xB7 2 image(s)]\nlook\n\n"
                                "[Assistant \xC2\xB7 14 Dec 17:16]\nok");
  // Each 10,000-byte message is under the per-message limit of 12,000, so only the overall limit
  // of 24,000 can shorten these roughly 50,000 bytes.
  std::vector<store::StoredMessage> many(5, a);
  for (auto& m : many) m.content = std::string(10'000, 'z');
  std::string t = transcript(many);
  // The extra 64 bytes leave room for the omission marker itself.
  EXPECT_LE(t.size(), 24'000u + 64);
  // The cut falls in the middle, so the first heading must survive.
  EXPECT_EQ(t.rfind("[Assistant", 0), 0u);
  EXPECT_NE(t.find(" bytes omitted] "), std::string::npos);
}

}  // namespace
}  // namespace plexa::engine
