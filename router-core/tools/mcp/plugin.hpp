#pragma once
// One running MCP server: the child process with piped standard streams, a
// reader thread that matches answers to waiting requests by id (and answers
// the few requests a server sends), a reader thread that keeps the last lines
// of the error output, and the requests themselves. JSON-RPC 2.0, one compact
// JSON value per line, members sorted by name.
//
//   auto started = PLEXA_TRY(McpPlugin::start(config));
//   auto listed = PLEXA_TRY(mcp_initialize(*started.plugin, deadline));
//   started.plugin->set_tools(kept_definitions(started.plugin->prefix(), listed));
//   ToolOutput out = started.plugin->call("fs__read_file", input);
//
// Lifetime: the plugin is shared by the engine's cache and the turns that use
// it. Dropping the last holder kills the process group, stops both readers and
// joins them; nothing outlives the object.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/process.hpp"
#include "store/plugin.hpp"
#include "tools/tool.hpp"

namespace plexa::tools::mcp {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kRequestLimit = std::chrono::seconds(300);
inline constexpr std::size_t kStderrTailLines = 20;
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kProcessExited = "the plugin process exited";

// The last lines a server wrote to its error output, oldest first.
class StderrTail {
 public:
  void push(std::string line);
  std::vector<std::string> lines() const;
  // The reader calls this when the error output has ended.
  void close();
  // Waits until the error output has ended, at most `limit`: a server that
  // exits says why on its error output just before, and the two streams are
  // read by different threads.
  bool wait_closed(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// "" when nothing was written, else "Plugin output: " + lines joined by " | ".
std::string stderr_tail(const StderrTail& tail);

// The server's standard input; one writer at a time writes a whole line, so
// the lines of concurrent writers never interleave. Waiting for one's turn
// and writing both end at the stop and the deadline: a server that stops
// reading holds no one for ever. A line cut off part way leaves the stream
// unusable, so the input is then closed and later writes fail.
struct StdinWriter {
  std::mutex mu;  // guards busy and broken, never held while writing
  std::condition_variable_any turn;
  bool busy = false;
  bool broken = false;
  base::PipeWriter pipe;
};

// Writes one message as a compact line with sorted members.
base::Status write_line(StdinWriter& writer, const nlohmann::json& message, std::stop_token stop = {},
                        std::optional<Clock::time_point> deadline = std::nullopt);

// The longest line read from a server; a longer one ends the connection.
inline constexpr std::size_t kMaxLineBytes = base::PipeReader::kMaxLineBytes;
inline constexpr std::string_view kLineTooLong = "the plugin sent a line longer than 16 MiB";

// What the standard-output reader makes of one line: nothing (log text, a
// notification, an answer with an id we never use), the answer to write back
// for a server's request, or the answer to our request `id`: its result, or
// the text to fail it with.
struct ServerLine {
  enum class Kind { Ignore, Reply, Answer } kind = Kind::Ignore;
  nlohmann::json reply;
  std::uint64_t id = 0;
  std::variant<nlohmann::json, std::string> answer;
};
ServerLine read_server_line(std::string_view line);

// "300s", or "0.25s" for a limit that is not whole seconds.
std::string seconds_text(std::chrono::milliseconds limit);

// The variables of our environment a plugin's server is started with: HOME,
// LOGNAME, PATH, SHELL, TERM, USER, LANG and LC_*, the proxy settings
// (http_proxy, https_proxy, no_proxy in either case), DISPLAY,
// WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, TMPDIR,
// SSL_CERT_FILE and SSL_CERT_DIR, those that are set, in our order.
std::vector<std::pair<std::string, std::string>> plugin_environment();

struct McpOptions {
  // How long one request waits for its answer.
  std::chrono::milliseconds request_limit = kRequestLimit;
};

class McpPlugin final : public ToolProvider {
 public:
  struct Started {
    std::shared_ptr<McpPlugin> plugin;
    std::shared_ptr<StderrTail> tail;  // also kept by the error reader
  };
  // Starts the command with its arguments, in our own working folder, with
  // plugin_environment() and the configured `env` over it. Fails with "starting `<command>`"
  // and the system's error.
  static base::Result<Started> start(const store::PluginConfig& config, McpOptions options = {});

  McpPlugin(const McpPlugin&) = delete;
  McpPlugin& operator=(const McpPlugin&) = delete;
  ~McpPlugin() override;

  // One request; its answer's "result" (null when absent). Waits up to the
  // request limit, or to `deadline` when that comes first.
  base::Result<nlohmann::json> request(std::string_view method, nlohmann::json params,
                                       std::optional<Clock::time_point> deadline = std::nullopt,
                                       std::stop_token stop = {});
  // False once the process has exited (or its state cannot be asked), and
  // once its output has ended or broke off: nothing it does can answer then.
  bool is_running();

  const std::string& prefix() const { return prefix_; }
  // Sets the kept definitions; only before the plugin is shared.
  void set_tools(std::vector<ToolDef> tools) { tools_ = std::move(tools); }
  const std::vector<ToolDef>& tools() const { return tools_; }
  StdinWriter& writer();
  // Changes the wait of later requests (tests shorten it after the handshake).
  void set_request_limit(std::chrono::milliseconds limit) { request_limit_ = limit; }

  std::vector<ToolDef> definitions() const override;
  ToolOutput call(const std::string& name, const nlohmann::json& input, std::stop_token stop = {}) override;

  struct Shared;  // what the plugin shares with its readers

 private:
  McpPlugin(std::string prefix, base::Process child, std::shared_ptr<Shared> shared, McpOptions options);

  std::string prefix_;
  std::vector<ToolDef> tools_;
  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex child_mu_;
  base::Process child_;
  std::atomic<std::chrono::milliseconds> request_limit_;
  std::jthread rpc_reader_;
  std::jthread stderr_reader_;
};

// Bounds of a tool list, far past what real servers list (a few hundred
// tools at most): more pages, tools or bytes of definitions end the
// handshake with an error naming the bound.
inline constexpr std::size_t kMaxListPages = 1000;
inline constexpr std::size_t kMaxListedTools = 10'000;
inline constexpr std::size_t kMaxListedBytes = std::size_t{32} << 20;

struct ListBounds {
  std::size_t pages = kMaxListPages;
  std::size_t tools = kMaxListedTools;
  std::size_t bytes = kMaxListedBytes;  // of the definitions' JSON text
};

// How far a listing got, for an error that says why it ended.
struct ListingProgress {
  std::size_t pages = 0;  // "tools/list" pages answered
  std::size_t tools = 0;  // tools kept from them
};

// The handshake: "initialize", the "initialized" notification, then
// "tools/list" page by page. The listed tools, in page order.
base::Result<std::vector<nlohmann::json>> mcp_initialize(McpPlugin& plugin,
                                                         std::optional<Clock::time_point> deadline = std::nullopt,
                                                         std::stop_token stop = {},
                                                         ListingProgress* progress = nullptr,
                                                         const ListBounds& bounds = {});

// A "tools/call" result as one output for the model.
ToolOutput flatten_call_result(const nlohmann::json& result);

}  // namespace plexa::tools::mcp
