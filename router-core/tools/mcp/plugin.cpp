#include "tools/mcp/plugin.hpp"

#include <algorithm>
#include <condition_variable>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "tools/command.hpp"
#include "tools/mcp/naming.hpp"

extern char** environ;

namespace plexa::tools::mcp {
namespace {

// An answer: the result value, or the error text the server or the reader gave.
using Answer = decltype(ServerLine::answer);

// One waiting request. The reader fills it; the waiter takes it.
struct Slot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Answer> answer;

  void deliver(Answer a) {
    std::lock_guard lock(mu);
    if (!answer) answer = std::move(a);
    cv.notify_all();
  }
};

// What a server needs from our environment to run at all: who and where the
// user is, the program search path, the locale, the proxy, the temporary
// folder and the certificates, and the user's desktop session (display,
// session bus, runtime folder) for servers that open windows or talk to
// desktop services. Everything else (API keys, tokens, test settings) stays
// with us; a plugin that needs more gets it through its own configured env.
bool passed_to_plugins(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "HOME",       "LOGNAME",     "PATH",     "SHELL",    "TERM",        "USER",
      "LANG",       "http_proxy",  "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
      "NO_PROXY",   "DISPLAY",     "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
      "DBUS_SESSION_BUS_ADDRESS",  "TMPDIR",   "SSL_CERT_FILE", "SSL_CERT_DIR"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return name.starts_with("LC_");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> plugin_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (passed_to_plugins(entry.substr(0, eq))) {
      env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  return env;
}

struct McpPlugin::Shared {
  std::shared_ptr<StdinWriter> writer = std::make_shared<StdinWriter>();
  std::mutex pending_mu;  // held only for a lookup, insertion or removal
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending;
  // Set with the last answers failed, under pending_mu: the output has ended,
  // so a request sent later could only wait out its limit.
  std::optional<std::string> closed;

  std::shared_ptr<Slot> take(std::uint64_t id) {
    std::lock_guard lock(pending_mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto slot = std::move(it->second);
    pending.erase(it);
    return slot;
  }
  void close_with(const std::string& text) {
    std::map<std::uint64_t, std::shared_ptr<Slot>> all;
    {
      std::lock_guard lock(pending_mu);
      closed = text;
      all.swap(pending);
    }
    for (auto& [id, slot] : all) slot->deliver(text);
  }
};

namespace {

nlohmann::json server_request_answer(const nlohmann::json& message) {
  const nlohmann::json& method = message.at("method");
  nlohmann::json answer{{"id", message.at("id")}, {"jsonrpc", "2.0"}};
  if (method == "ping") {
    answer["result"] = nlohmann::json::object();
  } else if (method == "roots/list") {
    answer["result"] = {{"roots", nlohmann::json::array()}};
  } else {
    answer["error"] = {{"code", -32601}, {"message", "not supported"}};
  }
  return answer;
}

// The standard-output reader: answers, server requests and noise.
// How long the reader's answer to a server's request may take to write.
constexpr auto kReplyWriteLimit = std::chrono::seconds(10);

void read_messages(base::PipeReader out, std::shared_ptr<McpPlugin::Shared> shared, std::stop_token stop) {
  std::string why(kProcessExited);
  for (;;) {
    auto line = out.next_line(stop, kMaxLineBytes);
    if (!line.ok() && out.overlong()) why = kLineTooLong;
    if (!line.ok() || !line.value() || !base::utf8::is_valid(**line)) break;
    ServerLine read = read_server_line(**line);
    if (read.kind == ServerLine::Kind::Reply) {
      (void)write_line(*shared->writer, read.reply, stop, Clock::now() + kReplyWriteLimit);
    } else if (read.kind == ServerLine::Kind::Answer) {
      if (auto slot = shared->take(read.id)) slot->deliver(std::move(read.answer));  // else timed out or never asked
    }
  }
  shared->close_with(why);
}

void read_error_output(base::PipeReader err, std::shared_ptr<StderrTail> tail, std::stop_token stop) {
  for (;;) {
    auto line = err.next_line(stop, kMaxLineBytes);
    if (!line.ok() && err.overlong()) {
      // Dropped, not kept: the tail is for the last words of a server, and
      // reading must go on so that it never blocks on a full pipe.
      err.take_buffered();
      continue;
    }
    if (!line.ok() || !line.value() || !base::utf8::is_valid(**line)) break;
    tail->push(std::move(**line));
  }
  tail->close();
}

}  // namespace

ServerLine read_server_line(std::string_view line) {
  ServerLine out;
  // A result nested too deep still carries the id of the request it
  // answers, which then fails at once instead of waiting out its limit.
  bool cut = false;
  auto parsed = base::json::parse_cut(line, cut);
  if (!parsed.ok() || !parsed->is_object()) return out;  // log text between messages
  const nlohmann::json& message = *parsed;
  if (message.contains("method")) {
    if (message.contains("id")) {
      out.kind = ServerLine::Kind::Reply;
      out.reply = server_request_answer(message);
    }
    return out;  // a notification needs no answer
  }
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return out;
  out.kind = ServerLine::Kind::Answer;
  out.id = id->get<std::uint64_t>();
  if (auto error = message.find("error"); error != message.end()) {
    std::string text = "MCP error";
    if (error->is_object()) {
      auto m = error->find("message");
      if (m != error->end() && m->is_string()) text = m->get<std::string>();
    }
    out.answer = std::move(text);
  } else if (cut) {
    out.answer = std::string(base::json::kTooDeep);
  } else {
    auto result = message.find("result");
    out.answer = result != message.end() ? *result : nlohmann::json();
  }
  return out;
}

void StderrTail::push(std::string line) {
  std::lock_guard lock(mu_);
  if (lines_.size() >= kStderrTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void StderrTail::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool StderrTail::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closed_; });
}

std::string stderr_tail(const StderrTail& tail) {
  const auto lines = tail.lines();
  if (lines.empty()) return "";
  std::string out = "Plugin output: ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += " | ";
    out += lines[i];
  }
  return out;
}

base::Status write_line(StdinWriter& writer, const nlohmann::json& message, std::stop_token stop,
                        std::optional<Clock::time_point> deadline) {
  std::string line = base::json::to_text(message);
  line.push_back('\n');
  {
    std::unique_lock lock(writer.mu);
    auto free = [&] { return !writer.busy; };
    const bool mine = deadline ? writer.turn.wait_until(lock, stop, *deadline, free)
                               : writer.turn.wait(lock, stop, free);
    if (!mine) return base::Error(stop.stop_requested() ? "writing aborted" : "writing timed out");
    if (writer.broken) return base::Error("the plugin's input was cut off after a line that could not be written");
    writer.busy = true;
  }
  std::size_t written = 0;
  base::Status status = writer.pipe.write_all(line, stop, deadline, &written);
  {
    std::lock_guard lock(writer.mu);
    writer.busy = false;
    if (!status.ok() && written > 0) {
      // Half a line is on its way: whatever followed would be read with it.
      writer.broken = true;
      writer.pipe.close();
    }
  }
  writer.turn.notify_all();
  return status;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

McpPlugin::McpPlugin(std::string prefix, base::Process child, std::shared_ptr<Shared> shared, McpOptions options)
    : prefix_(std::move(prefix)), shared_(std::move(shared)), child_(std::move(child)), request_limit_(options.request_limit) {}

McpPlugin::~McpPlugin() {
  // Killing first ends the output streams, so the readers stop on their own;
  // the stop requests cover a descendant that escaped the group and still
  // holds the pipes.
  child_.kill_group();
  rpc_reader_ = std::jthread();
  stderr_reader_ = std::jthread();
}

base::Result<McpPlugin::Started> McpPlugin::start(const store::PluginConfig& config, McpOptions options) {
  base::ProcessOptions opts = tools::command(config.command);
  for (const auto& arg : config.args) opts.argv.push_back(arg);
  opts.clear_env = true;
  for (auto& [name, value] : plugin_environment()) opts.env.emplace_back(std::move(name), std::move(value));
  for (const auto& [name, value] : config.env) opts.env.emplace_back(name, value);
  opts.stdin_mode = base::Stdio::pipe;
  opts.stdout_mode = base::Stdio::pipe;
  opts.stderr_mode = base::Stdio::pipe;
  base::Process child = PLEXA_TRY_CTX(base::Process::spawn(opts), "starting `" + config.command + "`");
  if (!child.stdin_pipe().is_open()) return base::Error("no stdin");
  if (!child.stdout_pipe().is_open()) return base::Error("no stdout");
  if (!child.stderr_pipe().is_open()) return base::Error("no stderr");

  auto shared = std::make_shared<Shared>();
  shared->writer->pipe = std::move(child.stdin_pipe());
  base::PipeReader out = std::move(child.stdout_pipe());
  base::PipeReader err = std::move(child.stderr_pipe());
  auto tail = std::make_shared<StderrTail>();

  std::shared_ptr<McpPlugin> plugin(new McpPlugin(tool_prefix(config.id), std::move(child), shared, options));
  plugin->stderr_reader_ = std::jthread(
      [err = std::move(err), tail](std::stop_token stop) mutable { read_error_output(std::move(err), tail, stop); });
  plugin->rpc_reader_ = std::jthread(
      [out = std::move(out), shared](std::stop_token stop) mutable { read_messages(std::move(out), shared, stop); });
  return Started{std::move(plugin), std::move(tail)};
}

base::Result<nlohmann::json> McpPlugin::request(std::string_view method, nlohmann::json params,
                                                std::optional<Clock::time_point> deadline, std::stop_token stop) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto slot = std::make_shared<Slot>();
  const std::string prefix = std::string(method) + ": ";
  {
    // Registered before the line goes out, so the answer always finds it.
    std::lock_guard lock(shared_->pending_mu);
    if (shared_->closed) return base::Error(prefix + *shared_->closed);
    shared_->pending[id] = slot;
  }
  std::chrono::milliseconds limit = request_limit_.load();
  const Clock::time_point now = Clock::now();
  Clock::time_point until = now + limit;
  if (deadline && *deadline < until) {
    // The caller's own limit ends the wait first: the error names that wait.
    until = *deadline;
    limit = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now), std::chrono::milliseconds(0));
  }

  nlohmann::json message{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (auto written = write_line(*shared_->writer, message, stop, until); !written.ok()) {
    shared_->take(id);
    return std::move(written).take_error();
  }

  std::unique_lock lock(slot->mu);
  slot->cv.wait_until(lock, stop, until, [&] { return slot->answer.has_value(); });
  if (!slot->answer) {
    lock.unlock();
    shared_->take(id);
    if (stop.stop_requested()) return base::Error(prefix + "cancelled");
    return base::Error(prefix + "no answer within " + seconds_text(limit));
  }
  if (auto* text = std::get_if<std::string>(&*slot->answer)) return base::Error(prefix + *text);
  return std::get<nlohmann::json>(std::move(*slot->answer));
}

StdinWriter& McpPlugin::writer() { return *shared_->writer; }

bool McpPlugin::is_running() {
  {
    std::lock_guard lock(shared_->pending_mu);
    if (shared_->closed) return false;
  }
  std::lock_guard lock(child_mu_);
  return !child_.try_wait().has_value();
}

std::vector<ToolDef> McpPlugin::definitions() const { return public_definitions(tools_); }

ToolOutput McpPlugin::call(const std::string& name, const nlohmann::json& input, std::stop_token stop) {
  const ToolDef* def = nullptr;
  for (const auto& d : tools_) {
    if (d.name == name) {
      def = &d;
      break;
    }
  }
  if (!def) return ToolOutput::error("unknown tool " + name);
  std::string listed = name;
  if (def->input_schema.is_object()) {
    auto it = def->input_schema.find(kListedNameKey);
    if (it != def->input_schema.end() && it->is_string()) listed = it->get<std::string>();
  }
  auto result = request("tools/call", {{"arguments", input}, {"name", listed}}, std::nullopt, stop);
  if (!result.ok()) return ToolOutput::from_error(result.error());
  return flatten_call_result(*result);
}

ToolOutput flatten_call_result(const nlohmann::json& result) {
  std::vector<std::string> parts;
  const nlohmann::json* content = nullptr;
  if (result.is_object()) {
    auto it = result.find("content");
    if (it != result.end() && it->is_array()) content = &*it;
  }
  if (content) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string()) continue;
      const std::string& kind = type->get_ref<const std::string&>();
      if (kind == "text") {
        auto text = item.find("text");
        parts.push_back(text != item.end() && text->is_string() ? text->get<std::string>() : "");
      } else if (kind == "resource") {
        auto res = item.find("resource");
        if (res == item.end()) {
          parts.emplace_back("null");
        } else if (auto text = res->is_object() ? res->find("text") : res->end();
                   res->is_object() && text != res->end() && text->is_string()) {
          parts.push_back(text->get<std::string>());
        } else {
          parts.push_back(base::json::to_text(*res));
        }
      } else {
        parts.push_back("[" + kind + " content omitted]");
      }
    }
  }
  if (parts.empty() && result.is_object()) {
    auto structured = result.find("structuredContent");
    if (structured != result.end()) parts.push_back(base::json::to_text(*structured));
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text.push_back('\n');
    text += parts[i];
  }
  bool is_error = false;
  if (result.is_object()) {
    auto flag = result.find("isError");
    is_error = flag != result.end() && flag->is_boolean() && flag->get<bool>();
  }
  return {std::move(text), is_error};
}

base::Result<std::vector<nlohmann::json>> mcp_initialize(McpPlugin& plugin, std::optional<Clock::time_point> deadline,
                                                         std::stop_token stop, ListingProgress* progress,
                                                         const ListBounds& bounds) {
  ListingProgress own;
  ListingProgress& seen = progress != nullptr ? *progress : own;
  seen = {};
  nlohmann::json params{{"capabilities", nlohmann::json::object()},
                        {"clientInfo", {{"name", "plexa"}, {"version", "0.1.1"}}},
                        {"protocolVersion", kProtocolVersion}};
  PLEXA_TRY(plugin.request("initialize", std::move(params), deadline, stop));
  PLEXA_TRY(write_line(plugin.writer(), {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, stop,
                       deadline ? *deadline : Clock::now() + kRequestLimit));
  std::vector<nlohmann::json> listed;
  std::optional<std::string> cursor;
  std::size_t listed_bytes = 0;
  for (;;) {
    // Each page is a line of up to 16 MiB, so a server that never ends its
    // list would grow it without end: pages, tools and their text are
    // counted as they come.
    if (seen.pages >= bounds.pages)
      return base::Error("tools/list: the tool list goes on past " + std::to_string(bounds.pages) + " pages");
    nlohmann::json page_params = nlohmann::json::object();
    if (cursor) page_params["cursor"] = *cursor;
    nlohmann::json page = PLEXA_TRY(plugin.request("tools/list", std::move(page_params), deadline, stop));
    ++seen.pages;
    if (!page.is_object()) break;
    if (auto tools = page.find("tools"); tools != page.end() && tools->is_array()) {
      for (auto& tool : *tools) {
        if (listed.size() >= bounds.tools)
          return base::Error("tools/list: the plugin lists more than " + std::to_string(bounds.tools) + " tools");
        listed_bytes += base::json::to_text(tool).size();
        if (listed_bytes > bounds.bytes)
          return base::Error("tools/list: the plugin's tool definitions take more than " +
                             std::to_string(bounds.bytes >> 20) + " MiB");
        listed.push_back(std::move(tool));
        seen.tools = listed.size();
      }
    }
    auto next = page.find("nextCursor");
    if (next == page.end() || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  return listed;
}

}  // namespace plexa::tools::mcp
