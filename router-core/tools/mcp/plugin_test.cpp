/*
 * Drives a fake MCP server in a real child process and checks what McpPlugin writes to it, returns
 * for it and leaves behind. The usual path is start, mcp_initialize, set_tools with the kept
 * definitions, then call; the "do" argument of the echo tool picks how the server behaves in that
 * call. The server's log serves both as evidence of what it was sent and as the signal that a
 * message has arrived before the next step runs. The last two tests check the result flattening
 * and the time text without a process.
 */
#include "tools/mcp/plugin.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "tools/mcp/mcp_test_support.hpp"
#include "tools/mcp/naming.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::tools::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::fake_plugin;
using test::log_lines;

// Each test gets its own fixture object, so folder, log and server are not shared between tests.
class McpPluginTest : public ::testing::Test {
 protected:
  // A started fake server with its tools listed and kept.
  std::shared_ptr<McpPlugin> started(const std::string& mode, McpOptions options = {}) {
    auto s = McpPlugin::start(fake_plugin(mode, log_), options);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    // Callers check the pointer with ASSERT_TRUE. A failed listing is recorded as a failure too,
    // but still hands back the plugin, without tools.
    if (!s.ok()) return nullptr;
    tail_ = s->tail;
    // The deadline is one point in time for the whole handshake, not ten seconds for each page.
    auto listed = mcp_initialize(*s->plugin, Clock::now() + 10s);
    EXPECT_TRUE(listed.ok()) << listed.error().to_string();
    // Without the kept definitions a call has no name to look up and would end as "unknown tool".
    if (listed.ok()) s->plugin->set_tools(kept_definitions(s->plugin->prefix(), *listed));
    return s->plugin;
  }
  ToolOutput run(McpPlugin& p, json input) { return p.call("fs__echo", input); }

  plexa::testing::TempDir dir_;
  // Built from dir_, so it has to stay declared after it: members are initialised in order of
  // declaration.
  std::string log_ = (dir_.path() / "lines.log").string();
  std::shared_ptr<StderrTail> tail_;
};

TEST_F(McpPluginTest, HandshakeWritesSortedLinesAndListsEveryPage) {
  auto plugin = started("basic");
  ASSERT_TRUE(plugin);
  auto lines = log_lines(log_);
  // The messages start at index 1: initialize, the notification and three list requests fill 1 to
  // 5, hence at least six lines.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"plexa","version":"0.1.1"},"protocolVersion":"2025-06-18"}})");
  // A notification carries no id and uses none up, so the list request after it has id 2, not 3.
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[3], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  // The cursor comes from the answer to the page before. Pages are asked for one after another
  // until an answer brings no further cursor, here after the third.
  EXPECT_EQ(lines[4], R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"c2"}})");
  EXPECT_EQ(lines[5], R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"c3"}})");

  std::vector<std::string> names;
  for (const auto& d : plugin->definitions()) names.push_back(d.name);
  // Page order is kept. The hyphen in "read-file" survives, while the space in the listed "get
  // weather" becomes an underscore.
  EXPECT_EQ(names, (std::vector<std::string>{"fs__read-file", "fs__get_weather", "fs__echo", "fs__call"}));
  EXPECT_EQ(plugin->definitions()[3].input_schema, json::object());
  EXPECT_TRUE(plugin->is_running());
}

// A server whose list never ends is stopped at a bound of pages, tools or
// bytes, well inside the time limit, with an error naming the bound. (The
// bounds are made small here; each is far past real servers in use.)
TEST_F(McpPluginTest, AnEndlessToolListStopsAtItsBound) {
  ListBounds bounds;
  bounds.pages = 40;
  bounds.tools = 2500;
  bounds.bytes = std::size_t{3} << 20;
  struct Case {
    const char* mode;
    std::string error;
    std::size_t pages;  // pages answered
    std::size_t tools;  // tools kept
  };
  // Page three of "many_tools" would bring the total to 3000, so it is cut inside the page at
  // 2500. In "fat_tools" the third definition takes the JSON text past 3 MiB and is not counted,
  // which leaves three pages answered but two tools kept.
  const Case cases[] = {
      // Empty pages, each with a cursor.
      {"cursor_forever", "tools/list: the tool list goes on past 40 pages", 40, 0},
      // 1000 tools a page.
      {"many_tools", "tools/list: the plugin lists more than 2500 tools", 3, 2500},
      // One tool of 1 MiB a page.
      {"fat_tools", "tools/list: the plugin's tool definitions take more than 3 MiB", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto s = McpPlugin::start(fake_plugin(c.mode, log_));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    // Filled in although the handshake fails; that is how a caller learns how far the listing got.
    ListingProgress progress;
    // Sixty seconds is generous on purpose: the expected error must come from a bound, not from
    // the clock.
    auto listed = mcp_initialize(*s->plugin, Clock::now() + 60s, {}, &progress, bounds);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().to_string(), c.error);
    EXPECT_EQ(progress.pages, c.pages);
    EXPECT_EQ(progress.tools, c.tools);
  }
  // The test shrinks the bounds, so these two lines keep the real defaults from being lowered
  // unnoticed.
  EXPECT_GE(kMaxListPages, 1000u);
  EXPECT_GE(kMaxListedTools, 10'000u);
}

// A wait cut short by the caller's deadline names the time it waited, not
// the request limit it never reached.
TEST_F(McpPluginTest, AWaitCutByTheDeadlineNamesThatTime) {
  // No handshake is made here; a request can be sent as soon as the process has started.
  auto s = McpPlugin::start(fake_plugin("silent_after_page", log_));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  // The server leaves every later page unanswered.
  auto page = s->plugin->request("tools/list", {{"cursor", "then"}}, Clock::now() + 300ms);
  ASSERT_FALSE(page.ok());
  // The wait left when the request went out: at most the 0.3 s asked for.
  const std::string text = page.error().to_string();
  // The rest of the wait is worked out a moment after the deadline was set, so the text may be
  // 0.299s or 0.3s and only its two ends can be compared. The request limit would have read
  // "300s".
  EXPECT_TRUE(text.starts_with("tools/list: no answer within 0.") && text.ends_with("s")) << text;
}

TEST_F(McpPluginTest, CallsSendTheListedNameAndFlattenTheResult) {
  auto plugin = started("basic");
  ASSERT_TRUE(plugin);
  // The server had sent its own "x-mcp-name"; the listed name still wins.
  EXPECT_EQ(run(*plugin, {{"q", 1}}), ToolOutput::ok(R"({"arguments": {"q": 1}, "name": "echo"})"));
  // The model's name is mapped back to the listed one, space included. The blanks after the colons
  // show that the server's text passes through as it came; JSON dumped on this side would be
  // compact.
  EXPECT_EQ(plugin->call("fs__get_weather", {{"do", "echo"}}).text,
            R"({"arguments": {"do": "echo"}, "name": "get weather"})");
  // Items are joined by a line break, an image leaves a placeholder in its position, and the error
  // mark of the result is carried over.
  EXPECT_EQ(run(*plugin, {{"do", "mixed"}}), ToolOutput::error("a\n[image content omitted]\nb"));

  // A JSON-RPC error is prefixed with the method; one without a message falls back to "MCP error".
  // An absent result counts as null and gives an empty success, while a result nested too deeply
  // fails the call instead of reaching the model.
  struct Case {
    const char* what;
    ToolOutput want;
  } cases[] = {
      {"rpc_error", ToolOutput::error("tools/call: bad thing")},
      {"bare_error", ToolOutput::error("tools/call: MCP error")},
      {"no_result", ToolOutput::ok("")},
      {"deep_result", ToolOutput::error("tools/call: JSON nested more than 127 levels deep")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(*plugin, {{"do", c.what}}), c.want);
  }

  const auto before = log_lines(log_).size();
  EXPECT_EQ(plugin->call("fs__nope", json::object()), ToolOutput::error("unknown tool fs__nope"));
  EXPECT_EQ(log_lines(log_).size(), before) << "nothing is sent for an unknown tool";
}

TEST_F(McpPluginTest, ServerRequestsAreAnsweredWhileACallWaits) {
  auto plugin = started("basic");
  ASSERT_TRUE(plugin);
  auto out = run(*plugin, {{"do", "ask_back"}});
  EXPECT_FALSE(out.is_error);
  // The server's answer repeats the replies it got. Each id returns with its own JSON type (text,
  // fraction, integer), and a method we do not offer gets -32601, JSON-RPC's "method not found".
  // The calling thread is blocked meanwhile, so the replies come from the reader thread.
  EXPECT_EQ(out.text,
            "{\"id\":\"p1\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":7.5,\"jsonrpc\":\"2.0\",\"result\":{\"roots\":[]}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"not supported\"},\"id\":9,\"jsonrpc\":\"2.0\"}");
}

TEST_F(McpPluginTest, AnswersInReverseOrderReachTheirOwnRequests) {
  auto plugin = started("basic");
  ASSERT_TRUE(plugin);
  // Runs on a thread of its own, because a call blocks until its answer arrives.
  auto first = std::async(std::launch::async, [&] { return run(*plugin, {{"do", "hold"}}); });
  // The held call must be written before the releasing one.
  for (int i = 0; i < 500 && log_lines(log_).back().find("hold") == std::string::npos; ++i)
    std::this_thread::sleep_for(5ms);
  // The later request is answered first. Matching by order of arrival instead of by id would swap
  // the two texts.
  EXPECT_EQ(run(*plugin, {{"do", "release"}}).text, "second");
  EXPECT_EQ(first.get().text, "first");
}

TEST_F(McpPluginTest, AnAnswerWithATextIdIsIgnoredUntilTheLimit) {
  auto plugin = started("basic");
  ASSERT_TRUE(plugin);
  // Shortened only after the handshake, so a slow start of the server cannot trip it.
  plugin->set_request_limit(250ms);
  EXPECT_EQ(run(*plugin, {{"do", "string_id"}}), ToolOutput::error("tools/call: no answer within 0.25s"));
  // Raised again so that the follow-up call does not depend on a quick answer.
  plugin->set_request_limit(10s);
  EXPECT_EQ(run(*plugin, {{"q", 2}}).text, R"({"arguments": {"q": 2}, "name": "echo"})")
      << "the connection goes on";
}

TEST_F(McpPluginTest, AnExitWhileACallWaitsFailsItAtOnce) {
  auto plugin = started("basic");
  ASSERT_TRUE(plugin);
  const auto t0 = Clock::now();
  EXPECT_EQ(run(*plugin, {{"do", "exit"}}), ToolOutput::error("tools/call: the plugin process exited"));
  // Far below the default limit of 300 s, so a call that merely timed out could not pass.
  EXPECT_LT(Clock::now() - t0, 5s);
  // Allows up to 2.5 s (500 steps of 5 ms) for the exit to show.
  for (int i = 0; i < 500 && plugin->is_running(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(plugin->is_running());
  // Nothing can answer it now: it fails at once, before anything is written.
  EXPECT_EQ(run(*plugin, {{"q", 1}}), ToolOutput::error("tools/call: the plugin process exited"));
}

// A server that turns hostile mid-call: it writes a line that never ends,
// stops reading its input, or closes its output and keeps running. The call
// fails in time with a clear error, calls behind it are not held, and the
// server counts as stopped.
TEST_F(McpPluginTest, AHostileServerFailsItsCallsInTime) {
  struct Case {
    const char* what;
    std::chrono::milliseconds limit;  // the request limit for the call
    json arguments;                   // besides "do"
    const char* error;                // the call's whole output text
    const char* later;                // a call made after it (when not null)
  };
  const std::string big(4 << 20, 'a');  // more than any pipe holds
  // The 60 s limits lie well above the 10 s allowed at the end of the loop, so those cases pass
  // only if the broken stream itself ends the call. The deaf case does run into its limit, hence
  // the short 3 s.
  const Case cases[] = {
      {"endless_line", 60s, json::object(), "tools/call: the plugin sent a line longer than 16 MiB",
       "tools/call: the plugin sent a line longer than 16 MiB"},
      {"close_output", 60s, json::object(), "tools/call: the plugin process exited",
       "tools/call: the plugin process exited"},
      // The first call makes it deaf and waits; the big one cannot be written.
      {"deaf", 3s, {{"pad", big}}, "writing timed out", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plugin = started("basic");
    ASSERT_TRUE(plugin);
    plugin->set_request_limit(c.limit);
    const auto t0 = Clock::now();
    if (std::string_view(c.what) == "deaf") {
      // This call must be in the server's log before the big one starts; otherwise the server
      // might still read the big line and the write would not block.
      auto first = std::async(std::launch::async, [&] { return run(*plugin, {{"do", "deaf"}}); });
      for (int i = 0; i < 500 && log_lines(log_).back().find("deaf") == std::string::npos; ++i)
        std::this_thread::sleep_for(5ms);
      json input = c.arguments;
      input["do"] = "echo";
      // The big call holds the input; one behind it is cancelled and must not wait for it.
      auto big_call = std::async(std::launch::async, [&] { return run(*plugin, input); });
      // The flag is guarded by the writer's mutex, which is not held during a write, so looking at
      // it does not disturb the blocked call.
      auto writing = [&] {
        std::lock_guard lock(plugin->writer().mu);
        return plugin->writer().busy;
      };
      for (int i = 0; i < 500 && !writing(); ++i) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(writing());
      std::this_thread::sleep_for(100ms);  // the pipe is full by now
      std::stop_source cancel;
      auto behind = std::async(std::launch::async, [&] { return plugin->call("fs__echo", {{"q", 1}}, cancel.get_token()); });
      // Gives the third call time to queue for the input, so that the stop interrupts a real wait.
      std::this_thread::sleep_for(100ms);
      const auto cancelled_at = Clock::now();
      cancel.request_stop();
      // No "tools/call:" in front: the request failed while being written, before any wait for an
      // answer began.
      EXPECT_EQ(behind.get(), ToolOutput::error("writing aborted"));
      EXPECT_LT(Clock::now() - cancelled_at, 500ms) << "the cancelled call waited behind the write";
      EXPECT_EQ(big_call.get(), ToolOutput::error(c.error));
      // This request was delivered in full, so it waits out its own limit and is not failed by the
      // broken write of the other call.
      EXPECT_EQ(first.get(), ToolOutput::error("tools/call: no answer within 3s"));
      // Half a line went out: the input is closed, later writes fail at once.
      EXPECT_EQ(run(*plugin, {{"q", 2}}),
                ToolOutput::error("the plugin's input was cut off after a line that could not be written"));
    } else {
      EXPECT_EQ(run(*plugin, {{"do", c.what}}), ToolOutput::error(c.error));
      // Holds for "close_output" too, where the process is still alive: once its output has ended,
      // it can answer nothing.
      EXPECT_FALSE(plugin->is_running());
      // The reason the connection ended is kept, so a later call reports the same cause and not a
      // general failure.
      EXPECT_EQ(run(*plugin, {{"q", 1}}), ToolOutput::error(c.later));
    }
    EXPECT_LT(Clock::now() - t0, 10s);
  }
}

TEST_F(McpPluginTest, DroppingTheLastHolderEndsTheProcess) {
  auto plugin = started("basic");
  ASSERT_TRUE(plugin);
  const pid_t pid = test::logged_pid(log_);
  ASSERT_TRUE(test::process_alive(pid));
  // The fixture keeps only the error tail, not the plugin, so this drops the last holder. The
  // destructor does its work before it returns, which is why the next check needs no polling.
  plugin.reset();
  EXPECT_FALSE(test::process_alive(pid));
}

TEST_F(McpPluginTest, StartFailuresNameTheCommand) {
  store::PluginConfig c;
  c.command = "plexa-no-such-server";
  auto s = McpPlugin::start(c);
  ASSERT_FALSE(s.ok());
  // A command that cannot be run is reported by start itself, not by the first request. Error 2 is
  // ENOENT.
  EXPECT_EQ(s.error().to_string(), "starting `plexa-no-such-server`: No such file or directory (os error 2)");
}

TEST_F(McpPluginTest, TheServerSeesOnlyTheUsersBasicsAndItsOwnEnv) {
  struct Var {
    const char* name;
    bool passed;
  };
  // Some entries test how names are matched: LANGUAGE must not pass because of LANG, nor
  // XDG_SESSION_TYPE because of XDG_RUNTIME_DIR, while LC_TIME passes by its LC_ prefix.
  const Var vars[] = {{"OPENAI_API_KEY", false},  {"PLEXA_TEST_SECRET", false},
                      {"LC_TIME", true},          {"https_proxy", true},
                      {"NO_PROXY", true},         {"LANGUAGE", false},
                      {"DISPLAY", true},          {"WAYLAND_DISPLAY", true},
                      {"XDG_RUNTIME_DIR", true},  {"DBUS_SESSION_BUS_ADDRESS", true},
                      {"TMPDIR", true},           {"SSL_CERT_FILE", true},
                      {"SSL_CERT_DIR", true},     {"XDG_SESSION_TYPE", false},
                      {"GITHUB_TOKEN", false}};
  std::vector<std::string> set_here;
  for (const Var& v : vars) {
    // Variables that already exist keep their value and are not recorded, so the clean-up removes
    // only what the test added.
    if (std::getenv(v.name) == nullptr) {
      ::setenv(v.name, "x", 1);
      set_here.push_back(v.name);
    }
  }
  auto config = fake_plugin("basic", log_);
  config.env = {{"PLEXA_TOKEN", "s3cret"}};
  auto s = McpPlugin::start(config);
  // The child received its environment at the start. Clearing before the assertion keeps a failure
  // from leaking the variables into later tests.
  for (const std::string& name : set_here) ::unsetenv(name.c_str());
  ASSERT_TRUE(s.ok());
  auto listed = mcp_initialize(*s->plugin);
  ASSERT_TRUE(listed.ok());
  s->plugin->set_tools(kept_definitions("fs__", *listed));

  const std::string seen = run(*s->plugin, {{"do", "env_names"}}).text;
  std::set<std::string> allowed = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER", "LANG",
                                   "http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY",
                                   "HTTPS_PROXY", "NO_PROXY", "DISPLAY", "WAYLAND_DISPLAY",
                                   "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR",
                                   "SSL_CERT_FILE", "SSL_CERT_DIR", "PLEXA_TOKEN"};
  std::istringstream names(seen);
  for (std::string name; names >> name;) {
    SCOPED_TRACE(name);
    // This loop shows that nothing extra gets through; the next one shows that the listed
    // variables do or do not. HOME and its like are merely allowed, as they may be unset here.
    EXPECT_TRUE(allowed.count(name) == 1 || name.starts_with("LC_"));
  }
  for (const Var& v : vars) {
    SCOPED_TRACE(v.name);
    // The blanks on both sides force whole names; otherwise DISPLAY would be found inside
    // WAYLAND_DISPLAY.
    const bool present = (" " + seen + " ").find(std::string(" ") + v.name + " ") != std::string::npos;
    EXPECT_EQ(present, v.passed);
  }
}

TEST_F(McpPluginTest, NoProcessOfTheServerOutlivesThePlugin) {
  pid_t escaped = -1;
  {
    auto plugin = started("basic");
    ASSERT_TRUE(plugin);
    // The tool answers with the process id of the grandchild it started. An error text instead
    // would make stoi throw and fail the test.
    escaped = std::stoi(run(*plugin, {{"do", "escape"}}).text);
    // Signal 0 delivers nothing and only asks whether the process exists.
    ASSERT_EQ(::kill(escaped, 0), 0);
  }
  // The plugin is dropped, as a plugin test drops it: the server's grandchild
  // in a session of its own ends with it.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(escaped) + "/stat");
    std::string line;
    std::getline(stat, line);
    // A killed process that no one has reaped still answers signal 0, so state Z, which follows
    // the bracketed command name in the stat line, counts as gone.
    gone = ::kill(escaped, 0) != 0 || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "process " << escaped << " outlived the plugin";
}

TEST_F(McpPluginTest, EnvironmentIsAddedToOurs) {
  auto config = fake_plugin("basic", log_);
  config.env = {{"PLEXA_TOKEN", "s3cret"}};
  auto s = McpPlugin::start(config);
  ASSERT_TRUE(s.ok());
  auto listed = mcp_initialize(*s->plugin);
  ASSERT_TRUE(listed.ok());
  s->plugin->set_tools(kept_definitions("fs__", *listed));
  EXPECT_EQ(run(*s->plugin, {{"do", "env"}, {"name", "PLEXA_TOKEN"}}).text, "s3cret");
  // The configured variables are laid over the inherited ones and do not replace the whole set.
  EXPECT_EQ(run(*s->plugin, {{"do", "env"}, {"name", "HOME"}}).text, std::getenv("HOME"));
}

TEST_F(McpPluginTest, TheErrorTailKeepsTheLastTwentyLines) {
  auto s = McpPlugin::start(fake_plugin("stderr45", log_));
  ASSERT_TRUE(s.ok());
  // The error output is read by another thread, so the test waits up to 5 s for the last line to
  // arrive.
  for (int i = 0; i < 1000 && (s->tail->lines().empty() || s->tail->lines().back() != "line 45"); ++i)
    std::this_thread::sleep_for(5ms);
  std::string want = "Plugin output: ";
  // 45 lines written and 20 kept leaves 26 to 45; the separator goes before every line but the
  // first.
  for (int i = 26; i <= 45; ++i) want += (i > 26 ? " | line " : "line ") + std::to_string(i);
  EXPECT_EQ(stderr_tail(*s->tail), want);
  EXPECT_EQ(stderr_tail(StderrTail{}), "");
}

TEST(McpFlatten, ResultsBecomeOneOutput) {
  // Only a boolean true in "isError" marks an error, so the text "true" does not. Two text items
  // without usable text still count as two empty pieces and give one line break. If no item is
  // usable, "structuredContent" is used as JSON text with sorted members.
  struct Case {
    const char* name;
    json result;
    ToolOutput want;
  } cases[] = {
      {"resource with text", {{"content", {{{"type", "resource"}, {"resource", {{"text", "T"}, {"uri", "u"}}}}}}},
       ToolOutput::ok("T")},
      {"resource without text", {{"content", {{{"type", "resource"}, {"resource", {{"uri", "u"}}}}}}},
       ToolOutput::ok(R"({"uri":"u"})")},
      {"resource missing", {{"content", {{{"type", "resource"}}}}}, ToolOutput::ok("null")},
      {"structured fallback", {{"content", json::array()}, {"structuredContent", {{"b", 1}, {"a", 2}}}},
       ToolOutput::ok(R"({"a":2,"b":1})")},
      {"nothing", json::object(), ToolOutput::ok("")},
      {"isError as text", {{"content", {{{"type", "text"}, {"text", "x"}}}}, {"isError", "true"}}, ToolOutput::ok("x")},
      {"text items without text", {{"content", {{{"type", "text"}}, {{"type", "text"}, {"text", 3}}}}},
       ToolOutput::ok("\n")},
      {"items without a type are skipped", {{"content", {{{"text", "x"}}, {{"type", 1}}, 5}}, {"structuredContent", 1}},
       ToolOutput::ok("1")},
      {"content not a list", {{"content", "x"}, {"isError", true}}, ToolOutput::error("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flatten_call_result(c.result), c.want);
  }
}

TEST(McpSeconds, LimitsAsText) {
  EXPECT_EQ(seconds_text(std::chrono::seconds(300)), "300s");
  // Trailing zeros are dropped: 0.250 becomes 0.25 and 1.500 becomes 1.5.
  EXPECT_EQ(seconds_text(250ms), "0.25s");
  EXPECT_EQ(seconds_text(1500ms), "1.5s");
}

}  // namespace
}  // namespace plexa::tools::mcp
