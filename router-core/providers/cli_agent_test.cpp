/*
 * Runs the command-line agent provider against a shell script that stands in for each agent, and
 * checks what the agent was given and what came back. The fixture installs the script under
 * several executable names and points FAKE_AGENT_DIR at a private log folder. A test first writes
 * control files there, then runs a chat or model listing, then reads back what the script
 * recorded, such as its arguments, stdin, working folder and process ids. The later tests cover
 * stopping a chat early and the scratch folder's life: its mode, its removal without following
 * links, and the clearing of folders left by dead processes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/temp_folder.hpp"
#include "providers/cli_agent.hpp"
#include "providers/test_support.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::providers {
namespace {

using nlohmann::json;
using store::CliAgentKind;
using store::Role;
using ::testing::HasSubstr;
using ::testing::StartsWith;
constexpr auto msg = test::message;

// A missing or unreadable file gives an empty string, not an error. The process check and the wait
// loops below depend on this.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string fake_agent_script() { return read_text(std::string(PLEXA_TESTDATA_DIR) + "/fake_agent.sh"); }

// Gone, or a zombie nobody reaped yet: either way no longer running.
bool running(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process exists. A zombie still passes
  // this test, hence the look at its state in /proc.
  if (::kill(pid, 0) != 0) return false;
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself contain spaces or ')', so the last ')' is
  // the one to trust. In "123 (sh) Z 1" it is at index 7, and the state letter two places on, at
  // index 9.
  auto close = stat.rfind(')');
  // If the process vanished after the kill call, the text is empty and this answers true. That is
  // only provisional, as the next poll in gone_soon fails at the kill call and settles it.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// A killed process takes a moment to go; wait a little before judging.
bool gone_soon(pid_t pid) {
  // At most 200 waits of 10 ms, so about two seconds before a process that is still there counts
  // as a failure.
  for (int i = 0; i < 200 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !running(pid);
}

// Sets an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again, not left as an empty string. Two objects
  // for the same name must end in reverse order of creation, which nested scopes and locals
  // guarantee.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Fake agents on a private PATH, recording into a private folder.
class CliAgentTest : public ::testing::Test {
 protected:
  // PATH is not changed here. Tests reach the agents through full paths from exe(), and the
  // detection test sets PATH itself.
  CliAgentTest() : log_env_("FAKE_AGENT_DIR", log_.str()) {
    for (const char* exe : {"claude", "codex", "gemini", "hermes", "opencode"}) bin_.write_executable(exe, fake_agent_script());
  }
  std::filesystem::path exe(const char* name) const { return bin_ / name; }
  // A control file stays in force for every later run in the same test until it is overwritten or
  // removed. Each test has its own fixture object and so starts with a new log folder.
  void prepare(const char* file, const std::string& content) const { log_.write(file, content); }
  std::string recorded(const char* file) const { return log_.read(file); }
  // argv as recorded, one element per entry.
  std::vector<std::string> argv() const {
    // Each recorded argument, the last one included, is closed by "\n--\n", so an argument may
    // hold line breaks or be empty. For example "-p\n--\n\n--\n" gives the two elements "-p" and
    // "".
    std::vector<std::string> out;
    std::string text = recorded("argv");
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find("\n--\n", at);
      out.push_back(text.substr(at, end - at));
      at = end + 4;
    }
    return out;
  }
  CliAgentProvider agent(CliAgentKind kind, const char* exe_name, std::string label = "Agent") const {
    return CliAgentProvider("cli-" + std::string(exe_name), std::move(label), exe(exe_name), kind);
  }

  testing::TempDir bin_{"plexa-bin-"};
  testing::TempDir log_{"plexa-agent-log-"};
  // Declared after log_ because its initial value comes from log_.str(). Members are destroyed in
  // reverse, so the variable is also restored before log_ goes.
  EnvVar log_env_;
};

ChatRequest one_message(std::string text) {
  ChatRequest r;
  r.messages = {msg(Role::User, std::move(text))};
  return r;
}

TEST_F(CliAgentTest, DetectionOnThePath) {
  testing::TempDir other("plexa-bin2-");
  // The first PATH folder holds two decoys, a codex file without execute permission and a folder
  // named gemini. The real codex and gemini are deleted, so a lookup that accepted either decoy
  // would find more than the two expected agents.
  other.write("codex", "not executable");
  ::chmod((other / "codex").c_str(), 0644);
  other.mkdir("gemini");
  std::filesystem::remove(exe("codex"));
  std::filesystem::remove(exe("gemini"));
  std::filesystem::remove(exe("hermes"));
  EnvVar path("PATH", other.str() + ":" + bin_.str());
  auto found = cli_agent::detect_installed();
  ASSERT_EQ(found.size(), 2u);
  auto* claude = found[0].get<store::ProviderConfig::CliAgent>();
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->id, "cli-claude");
  EXPECT_EQ(claude->label, "Claude Code");
  EXPECT_EQ(claude->agent, CliAgentKind::ClaudeCode);
  EXPECT_EQ(claude->binary, exe("claude").string());
  auto* opencode = found[1].get<store::ProviderConfig::CliAgent>();
  ASSERT_TRUE(opencode);
  EXPECT_EQ(opencode->id, "cli-opencode");
  EXPECT_EQ(opencode->label, "opencode");
  EXPECT_EQ(opencode->agent, CliAgentKind::OpenCode);

  // Three outcomes of the lookup: a bare name found on PATH becomes its full path, a name with a
  // folder part is returned as given even if nothing exists there, and a bare name that is not
  // found comes back unchanged.
  EXPECT_EQ(cli_agent::command("claude"), exe("claude"));
  EXPECT_EQ(cli_agent::command("/no/such/claude"), "/no/such/claude");
  EXPECT_EQ(cli_agent::command("claude.sh"), "claude.sh");

  // Now only the folder with the decoys is searched. This object is destroyed before `path`, so
  // PATH returns to its first value in two steps.
  EnvVar empty("PATH", other.str());
  EXPECT_TRUE(cli_agent::detect_installed().empty());
}

TEST_F(CliAgentTest, StatusNeverStartsTheAgent) {
  EXPECT_EQ(agent(CliAgentKind::Codex, "codex").status(), (ProviderStatus{true, std::nullopt, std::nullopt}));
  // The binary here is an existing folder, which must be told apart from a missing file: the first
  // reports "not executable", the second the system's error text.
  EXPECT_EQ(CliAgentProvider("c", "C", bin_.path(), CliAgentKind::Codex).status(),
            ProviderStatus::down("not executable"));
  EXPECT_EQ(CliAgentProvider("c", "C", bin_ / "missing", CliAgentKind::Codex).status(),
            ProviderStatus::down("No such file or directory (os error 2)"));
  // The script records its arguments when it runs, so the absence of this file shows that none of
  // the status calls started it.
  EXPECT_FALSE(log_.exists("argv"));
}

TEST_F(CliAgentTest, ModelLists) {
  auto claude = agent(CliAgentKind::ClaudeCode, "claude", "Claude Code").list_models();
  ASSERT_TRUE(claude.ok());
  ASSERT_EQ(claude->size(), 3u);
  EXPECT_EQ((*claude)[0], (ModelInfo{"cli-claude", "opus", "Claude Opus \xC2\xB7 Claude Code",
                                     Caps{true, true, true, 200000}, Locality::Cloud, std::nullopt, std::nullopt,
                                     false}));
  EXPECT_EQ((*claude)[2].model, "haiku");

  auto codex = agent(CliAgentKind::Codex, "codex", "Codex CLI").list_models();
  ASSERT_TRUE(codex.ok());
  ASSERT_EQ(codex->size(), 1u);
  EXPECT_EQ((*codex)[0].display_name, "Default model \xC2\xB7 Codex CLI");
  EXPECT_EQ((*codex)[0].caps, (Caps{false, false, true, 200000}));

  // Only the first two lines count as models. "  c/d  \r" is trimmed to "c/d", "no slash" lacks
  // the slash, "e f/g" has a space inside the name, and the blank line is dropped.
  prepare("models", "a/b\n  c/d  \r\nno slash\ne f/g\n\n");
  auto open_code = agent(CliAgentKind::OpenCode, "opencode").list_models();
  ASSERT_TRUE(open_code.ok()) << open_code.error().to_string();
  ASSERT_EQ(open_code->size(), 2u);
  EXPECT_EQ((*open_code)[0].model, "a/b");
  EXPECT_EQ((*open_code)[1].model, "c/d");
  EXPECT_EQ((*open_code)[1].display_name, "c/d \xC2\xB7 Agent");
  EXPECT_EQ(argv(), std::vector<std::string>{"models"});

  // An executable that cannot be started makes the listing fail with the path and the system's
  // reason, rather than return an empty list.
  auto missing = CliAgentProvider("x", "X", "/no/such/opencode", CliAgentKind::OpenCode).list_models();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "starting /no/such/opencode: No such file or directory (os error 2)");
}

TEST_F(CliAgentTest, ArgumentsAndPromptDelivery) {
  struct Case {
    CliAgentKind kind;
    const char* exe;
    const char* model;
    std::vector<std::string> args;  // "<scratch>" and "<prompt>" filled in
    // True when the prompt must arrive on standard input. When false it travels as an argument and
    // standard input must be empty.
    bool stdin_prompt;
  };
  // Claude, Codex, Gemini and Hermes each appear with the model "default" and with a named one,
  // because "default" must leave out the model option altogether instead of passing the word on.
  const Case cases[] = {
      {CliAgentKind::ClaudeCode, "claude", "sonnet",
       {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools", "",
        "--strict-mcp-config", "--no-session-persistence", "--model", "sonnet"},
       true},
      {CliAgentKind::ClaudeCode, "claude", "default",
       {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools", "",
        "--strict-mcp-config", "--no-session-persistence"},
       true},
      {CliAgentKind::Codex, "codex", "default", {"exec", "--skip-git-repo-check", "--sandbox", "read-only", "-"}, true},
      {CliAgentKind::Codex, "codex", "o3",
       {"exec", "--skip-git-repo-check", "--sandbox", "read-only", "-m", "o3", "-"}, true},
      {CliAgentKind::Gemini, "gemini", "gemini-2.5-pro", {"-m", "gemini-2.5-pro", "-p", ""}, true},
      {CliAgentKind::Gemini, "gemini", "default", {"-p", ""}, true},
      {CliAgentKind::Hermes, "hermes", "default", {"--ignore-rules", "-z", "<prompt>"}, false},
      {CliAgentKind::Hermes, "hermes", "h4", {"--ignore-rules", "-m", "h4", "-z", "<prompt>"}, false},
      {CliAgentKind::OpenCode, "opencode", "a/b",
       {"run", "--format", "json", "--pure", "--dir", "<scratch>", "-m", "a/b", "<prompt>"}, false},
  };
  // Line breaks, quotes, a variable, backticks and a two-byte character would be altered if a
  // shell interpreted the prompt, so the exact comparisons below show that it arrives byte for
  // byte.
  const std::string prompt = "Summarise\nthis \xC3\xA9 \"quoted\" $HOME `x`";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + " " + c.model);
    auto run = test::run_chat(agent(c.kind, c.exe), c.model, one_message(prompt));
    ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
    std::string scratch = recorded("cwd");
    // Drops the line break that ends the recorded path.
    scratch.pop_back();
    EXPECT_THAT(scratch, StartsWith((base::temp_folder() /
                                     ("router-cli-" + std::to_string(::getpid()) + "-"))
                                        .string()));
    // The mode was recorded while the agent ran; by the time the chat has returned, the folder
    // itself must be gone.
    EXPECT_EQ(recorded("cwd_mode"), "700\n");
    EXPECT_FALSE(std::filesystem::exists(scratch));
    auto expected = c.args;
    for (auto& a : expected) {
      if (a == "<scratch>") a = scratch;
      if (a == "<prompt>") a = prompt;
    }
    EXPECT_EQ(argv(), expected);
    EXPECT_EQ(recorded("stdin"), c.stdin_prompt ? prompt : "");
    // Nothing came out, so the chat ends with an empty done.
    EXPECT_EQ(test::describe(run.events), "done - -\n");
  }
}

TEST(CliAgentArgs, ALongPromptKeepsItsEnd) {
  std::string prompt = "\xE2\x82\xAC" + std::string(199997, 'a');  // 200000 bytes
  // Puts a three-byte character at bytes 77119 to 77121. The plain cut would fall at 200000 -
  // 122880 = 77120, inside it, so the start moves on to 77122 and 122878 bytes remain.
  prompt.replace(prompt.size() - cli_agent::kArgPromptBytes - 1, 3, "\xE2\x82\xAC");
  auto args = cli_agent::agent_args(CliAgentKind::Hermes, "default", prompt, "/tmp/x");
  const std::string& cut = args.back();
  // The euro sign straddles the cut, so the argument starts after it.
  EXPECT_EQ(cut.size(), cli_agent::kArgPromptBytes - 2);
  EXPECT_TRUE(prompt.ends_with(cut));
  EXPECT_EQ(cli_agent::cut_prompt("short"), "short");
}

TEST_F(CliAgentTest, OutputFormats) {
  struct Case {
    const char* name;
    CliAgentKind kind;
    const char* exe;
    std::string output;
    // The events expected before the chat ends, so a failing case can still list text that was
    // delivered ahead of the error.
    std::string events;
    std::optional<std::string> error;
  };
  // Some expected values are worked out from the input. Claude's 3120 input tokens are 100 + 20 +
  // 3000 from the last result, the earlier one being replaced. The opencode output count
  // 4294967298 is 2^32 + 2 and is expected as 2. Only a step with reason "stop" supplies counts,
  // so "length" ends in "done - -". Codex lines keep their spaces, lose a trailing carriage return
  // and gain a line break, while blank ones are skipped.
  const Case cases[] = {
      {"claude stream events, blank lines, last result wins", CliAgentKind::ClaudeCode, "claude",
       "{\"type\":\"system\",\"subtype\":\"init\"}\n"
       "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"thinking_delta\","
       "\"thinking\":\"\"}}}\n\n   \n"
       "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
       "\"text\":\"Hi\"}}}\r\n"
       "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\"}}}\n"
       "{\"type\":\"result\",\"usage\":{\"input_tokens\":1,\"output_tokens\":2}}\n"
       "{\"type\":\"result\",\"usage\":{\"input_tokens\":100,\"cache_creation_input_tokens\":20,"
       "\"cache_read_input_tokens\":3000,\"output_tokens\":7}}\n",
       "thinking \ndelta Hi\ndone 3120 7\n", std::nullopt},
      {"claude result without usage", CliAgentKind::ClaudeCode, "claude", "{\"type\":\"result\"}\n", "done 0 -\n",
       std::nullopt},
      {"claude error result", CliAgentKind::ClaudeCode, "claude",
       "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
       "\"text\":\"a\"}}}\n{\"type\":\"result\",\"is_error\":true,\"result\":\"Credit balance is too low\"}\n",
       "delta a\n", "Credit balance is too low"},
      {"claude error result without text", CliAgentKind::ClaudeCode, "claude",
       "{\"type\":\"result\",\"is_error\":true,\"result\":5}\n", "", "Claude Code returned an error"},
      {"claude line that is not JSON", CliAgentKind::ClaudeCode, "claude", "{\"type\":\"system\"}\nWarning: x\n", "",
       "[json.exception.parse_error"},
      {"opencode events", CliAgentKind::OpenCode, "opencode",
       "{\"type\":\"reasoning\",\"part\":{\"text\":\"r\"}}\n{\"type\":\"text\",\"part\":{\"text\":\"Hi\"}}\n"
       "{\"type\":\"step_finish\",\"part\":{\"reason\":\"tool-calls\",\"tokens\":{\"input\":1,\"output\":1}}}\n"
       "{\"type\":\"step_finish\",\"part\":{\"reason\":\"stop\",\"tokens\":{\"input\":10,\"output\":4294967298}}}\n",
       "thinking r\ndelta Hi\ndone 10 2\n", std::nullopt},
      {"opencode without a stop step", CliAgentKind::OpenCode, "opencode",
       "{\"type\":\"step_finish\",\"part\":{\"reason\":\"length\"}}\n", "done - -\n", std::nullopt},
      {"opencode error", CliAgentKind::OpenCode, "opencode",
       "{\"type\":\"error\",\"error\":{\"data\":{\"message\":\"no provider\"}}}\n", "", "no provider"},
      {"opencode error without message", CliAgentKind::OpenCode, "opencode", "{\"type\":\"error\"}\n", "",
       "opencode error"},
      {"codex plain lines", CliAgentKind::Codex, "codex", "  first  \n\n\t\nsecond\r\nlast", 
       "delta   first  \n\ndelta second\n\ndelta last\n\ndone - -\n", std::nullopt},
      {"output that is not UTF-8", CliAgentKind::Gemini, "gemini", "ok\n\xff\xfe\n", "delta ok\n\n",
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare("output", c.output);
    auto run = test::run_chat(agent(c.kind, c.exe), "default", one_message("hi"));
    EXPECT_EQ(test::describe(run.events), c.events);
    if (c.error) {
      ASSERT_FALSE(run.status.ok());
      // Only the start is compared, since the JSON parser's message goes on with details of the
      // position and input.
      EXPECT_THAT(run.status.error().to_string(), StartsWith(*c.error));
    } else {
      EXPECT_TRUE(run.status.ok()) << run.status.error().to_string();
    }
  }
}

TEST_F(CliAgentTest, ExitAndStartErrors) {
  prepare("output", "partial answer\n");
  prepare("stderr", "  boom: rate limited\n");
  prepare("code", "1");
  auto failed = test::run_chat(agent(CliAgentKind::Codex, "codex", "Codex CLI"), "default", one_message("hi"));
  ASSERT_FALSE(failed.status.ok());
  // The text from stderr is trimmed before it joins the message, and the line printed before the
  // failure still reaches the receiver as an event.
  EXPECT_EQ(failed.status.error().to_string(), "Codex CLI exited with exit code: 1: boom: rate limited");
  EXPECT_EQ(test::describe(failed.events), "delta partial answer\n\n");

  std::string noisy;
  for (int i = 0; i < 500; ++i) noisy += "error line number " + std::to_string(i) + "\n";
  prepare("stderr", noisy);
  auto long_err = test::run_chat(agent(CliAgentKind::Codex, "codex", "C"), "default", one_message("hi"));
  ASSERT_FALSE(long_err.status.ok());
  auto text = long_err.status.error().to_string();
  EXPECT_THAT(text, StartsWith("C exited with exit code: 1: error line number 0\n"));
  EXPECT_LT(text.size(), 4200u);
  EXPECT_GE(text.size(), 4000u);

  // Both files would otherwise still apply to the next run, which has to end by a signal and with
  // nothing on stderr. The expected message then stops right after its last colon.
  std::filesystem::remove(log_ / "code");
  std::filesystem::remove(log_ / "stderr");
  prepare("signal", "");
  auto killed = test::run_chat(agent(CliAgentKind::Gemini, "gemini", "Gemini CLI"), "default", one_message("hi"));
  ASSERT_FALSE(killed.status.ok());
  EXPECT_EQ(killed.status.error().to_string(), "Gemini CLI exited with signal: 9 (SIGKILL): ");

  auto missing = test::run_chat(CliAgentProvider("x", "X", "/no/such/claude", CliAgentKind::ClaudeCode), "opus",
                                one_message("hi"));
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().to_string(), "starting /no/such/claude: No such file or directory (os error 2)");

  // 3221225477 is 0xc0000005 and does not fit a signed 32-bit int, so the cast makes it negative.
  // That set highest bit selects the hexadecimal form, while 2 stays decimal.
  EXPECT_EQ(cli_agent::exit_text(base::ExitStatus{static_cast<int>(3221225477u), std::nullopt}),
            "exit code: 0xc0000005");
  EXPECT_EQ(cli_agent::exit_text(base::ExitStatus{2, std::nullopt}), "exit code: 2");
}

// Going through the JSON library escapes quotes and line breaks in the text, so each event stays
// on one output line.
std::string claude_text(const std::string& text) {
  return json{{"type", "stream_event"},
              {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}}
             .dump() +
         "\n";
}

TEST_F(CliAgentTest, TextToolCallsFromClaudeCode) {
  ChatRequest with_tools = one_message("write it");
  with_tools.tools = {store::ToolDef{"write_file", "Writes.",
                                     json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};
  struct Case {
    const char* name;
    // Each piece becomes its own stream event, which lets a case split a marker such as "<tool"
    // and "_call" across two events.
    std::vector<std::string> pieces;
    bool tools;
    std::string events;
  };
  const Case cases[] = {
      {"calls replace the text from the first marker on",
       {"I'll write it. <tool", "_call name=\"write_file\">\n<arg name=\"path\">0</arg>\n<arg name=\"n\">2</arg>\n",
        "</tool_call> and <invoke name=\"x\"></invoke> trailing"},
       true,
       "delta I'll write it. \ntool_call cli_*_0 write_file {\"n\":2,\"path\":\"0\"}\ntool_call cli_*_1 x {}\n"
       "done 0 -\n"},
      {"an unclosed block is shown whole at the end", {"Sure <tool_call name=\"write_file\">", " never closed"}, true,
       "delta Sure \ndelta <tool_call name=\"write_file\"> never closed\ndone 0 -\n"},
      {"a held prefix that turns out plain is released", {"a <too", "th"}, true, "delta a \ndelta <tooth\ndone 0 -\n"},
      {"without tools nothing is gated", {"x <tool_call name=\"a\"></tool_call>"}, false,
       "delta x <tool_call name=\"a\"></tool_call>\ndone 0 -\n"},
  };
  // The middle part of a call id differs between runs, so it is replaced by "*"; the counter after
  // it is still compared.
  const std::regex stamp("cli_[0-9]+_");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    for (const auto& p : c.pieces) output += claude_text(p);
    output += "{\"type\":\"result\"}\n";
    prepare("output", output);
    auto run = test::run_chat(agent(CliAgentKind::ClaudeCode, "claude"), "opus", c.tools ? with_tools : one_message("hi"));
    ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
    EXPECT_EQ(std::regex_replace(test::describe(run.events), stamp, "cli_*_"), c.events);
    EXPECT_EQ(recorded("stdin").find("## Tools\n") != std::string::npos, c.tools);
  }
}

TEST_F(CliAgentTest, AChattyAgentDoesNotDeadlockOnALargePrompt) {
  std::string early;
  // About 171 kB of output comes before the agent reads its 300000-byte prompt, more than a Linux
  // pipe holds by default in either direction. A provider that wrote the whole prompt before
  // reading any output would block for good, with the agent blocked on its own writes.
  for (int i = 0; i < 4000; ++i) early += "output line " + std::to_string(i) + " before reading the prompt\n";
  prepare("early", early);
  std::string prompt(300000, 'p');
  auto run = test::run_chat(agent(CliAgentKind::Codex, "codex"), "default", one_message(prompt));
  ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
  // One event for each of the 4000 lines, plus the closing done.
  EXPECT_EQ(run.events.size(), 4001u);
  EXPECT_EQ(recorded("stdin").size(), prompt.size());
}

TEST_F(CliAgentTest, AbortKillsTheAgentAndRemovesTheScratchFolder) {
  prepare("output", "first\n");
  prepare("hang", "");
  auto p = agent(CliAgentKind::Codex, "codex");
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>();
  base::Status status;
  // std::jthread passes its own stop token to the lambda, so request_stop() below reaches the
  // running chat. The sender is moved in, leaving the chat as its owner.
  std::jthread chat([&, tx = std::move(tx)](std::stop_token st) mutable {
    status = p.chat("default", one_message("hi"), std::move(tx), st);
  });
  ASSERT_TRUE(rx.recv().has_value());
  // The first event does not prove that child_pid has been written yet, so this waits up to about
  // five seconds. std::stoi would throw on an empty string.
  for (int i = 0; i < 500 && recorded("child_pid").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t pid = std::stoi(recorded("pid"));
  pid_t child = std::stoi(recorded("child_pid"));
  std::string scratch = recorded("cwd");
  scratch.pop_back();
  EXPECT_TRUE(running(pid));
  chat.request_stop();
  // The join must come before status is read, because the chat thread writes it.
  chat.join();
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(gone_soon(pid));
  // The agent's own child process must end too, not just the process the provider started.
  EXPECT_TRUE(gone_soon(child));
  EXPECT_FALSE(std::filesystem::exists(scratch));
}

TEST_F(CliAgentTest, AGoneReceiverEndsTheChatQuietly) {
  prepare("chatty", "");
  auto p = agent(CliAgentKind::Codex, "codex");
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>(4);
  // Starts as an error, so the success checked below can only come from the chat's own return
  // value.
  base::Status status = base::Error("not run");
  std::jthread chat([&, tx = std::move(tx)]() mutable { status = p.chat("default", one_message("hi"), std::move(tx)); });
  ASSERT_TRUE(rx.recv().has_value());
  // Dropping the receiver is the only signal here, as no stop token is passed. Unlike an abort,
  // which ends in an error, this must end the chat with success and still kill the agent.
  rx.reset();
  chat.join();
  EXPECT_TRUE(status.ok()) << status.error().to_string();
  pid_t pid = std::stoi(recorded("pid"));
  std::string scratch = recorded("cwd");
  scratch.pop_back();
  EXPECT_TRUE(gone_soon(pid));
  EXPECT_FALSE(std::filesystem::exists(scratch));
}

TEST(ScratchDir, MadeUnderTmpWhenTmpdirNamesNoFolder) {
  testing::TempDir dir;
  testing::ScopedTmpdir tmpdir(dir / "gone");
  auto scratch = cli_agent::ScratchDir::create();
  ASSERT_TRUE(scratch.ok()) << scratch.error().to_string();
  EXPECT_EQ(scratch->path().parent_path(), std::filesystem::path("/tmp"));
}

TEST(ScratchDir, RemovalNeverFollowsLinks) {
  testing::TempDir outside("plexa-outside-");
  outside.write("keep.txt", "keep");
  std::filesystem::path where;
  {
    // The inner block ends the object's life, so the removal has already happened when the checks
    // after it run.
    auto dir = cli_agent::ScratchDir::create();
    ASSERT_TRUE(dir.ok()) << dir.error().to_string();
    where = dir->path();
    struct stat st{};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::create_directories(where / "a" / "b");
    std::ofstream(where / "a" / "b" / "f.txt") << "x";
    // One link to a folder lies deep in the tree and one to a file at its top, so both kinds are
    // met during removal.
    std::filesystem::create_directory_symlink(outside.path(), where / "a" / "link");
    std::filesystem::create_symlink(outside / "keep.txt", where / "file_link");
  }
  // symlink_status looks at the path itself, so even a dangling link left there would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(where)));
  EXPECT_EQ(outside.read("keep.txt"), "keep");
}

// A run killed during a chat leaves its scratch folder, content and all; the
// next run clears it, and only it.
TEST(CliAgentScratch, FoldersOfKilledRunsAreClearedAtStart) {
  plexa::testing::TempDir tmp;
  // Forking a child that exits at once, then reaping it, yields a process id that was real but no
  // longer belongs to a running process. _exit skips the exit handlers and buffer flushing the
  // child inherited from the test program.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int status = 0;
  ::waitpid(dead, &status, 0);
  // Both folder names share this time stamp, so the process id is the only thing that tells the
  // folder to clear from the one to keep.
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  const std::string left = "router-cli-" + std::to_string(dead) + "-" + now;
  const std::string ours = "router-cli-" + std::to_string(::getpid()) + "-" + now;
  tmp.write(left + "/prompt.txt", "p");
  tmp.write(left + "/sub/deeper/x", "x");
  std::filesystem::create_symlink(tmp.write("outside/keep", "k"), tmp / (left + "/link"));
  tmp.write(ours + "/prompt.txt", "p");

  // Passing the folder keeps the clean-up away from the machine's real temporary folder.
  cli_agent::clear_stale_scratch(tmp.path());
  EXPECT_FALSE(std::filesystem::exists(tmp / left));
  EXPECT_TRUE(std::filesystem::exists(tmp / ours));
  EXPECT_EQ(tmp.read("outside/keep"), "k") << "a link inside is removed, never followed";
}

}  // namespace
}  // namespace plexa::providers
