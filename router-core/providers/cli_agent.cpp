/*
 * Runs an installed command line agent as a child process and turns its standard output into store
 * events. A chat gets a private scratch folder, a prompt on standard input or the command line,
 * and a thread that drains standard error; each output line then goes through OutputLines and
 * parse_line. Tool calls and the closing event are held until the agent has exited with success.
 * The rest finds installed agents, lists their models, builds their arguments, and removes scratch
 * folders without following links.
 */
#include "providers/cli_agent.hpp"

#include "base/stale_temp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/clock.hpp"
#include "base/path_search.hpp"
#include "base/temp_folder.hpp"
#include "base/utf8.hpp"
#include "providers/cli_protocol.hpp"
#include "providers/json_util.hpp"

namespace plexa::providers {

namespace {

using nlohmann::json;
using store::CliAgentKind;

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A missing or non-string value reads as empty text, so a malformed delta does no harm beyond an
// empty event.
std::string text_at(const json& value, std::initializer_list<std::string_view> keys) {
  return string_at(value, keys).value_or("");
}

bool is_type(const json& value, std::initializer_list<std::string_view> keys, std::string_view type) {
  const json* at = member_at(value, keys);
  return at && at->is_string() && at->get_ref<const std::string&>() == type;
}

// Splits a pipe into lines ("\n" or "\r\n" removed), refusing lines past a
// bound and output that is not UTF-8.
class OutputLines {
 public:
  // Keeps a reference, so the pipe must outlive this object.
  explicit OutputLines(base::PipeReader& pipe) : pipe_(pipe) {}
  // Gives the next line, an empty optional at the end of the output, or an Error. A last line
  // without a line feed is still returned.
  base::Result<std::optional<std::string>> next(std::stop_token stop) {
    while (true) {
      // Bytes before scanned_ are known to hold no line feed, so a long line arriving in many
      // chunks is not searched again from its start. With "abc" buffered, the search after "d\n"
      // arrives begins at index 3 and finds the end at 4.
      auto lf = buffer_.find('\n', scanned_);
      if (lf != std::string::npos || (eof_ && !buffer_.empty())) {
        std::size_t end = lf == std::string::npos ? buffer_.size() : lf;
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, lf == std::string::npos ? end : end + 1);
        // What is left in the buffer has not been searched yet and may already hold more whole
        // lines.
        scanned_ = 0;
        if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        if (!base::utf8::is_valid(line)) return base::Error("stream did not contain valid UTF-8");
        return std::optional<std::string>(std::move(line));
      }
      if (eof_) return std::optional<std::string>();
      scanned_ = buffer_.size();
      // Reached only while no line feed is buffered, so an agent that never ends its line cannot
      // make the buffer grow without end.
      if (buffer_.size() > cli_agent::kMaxOutputLineBytes)
        return base::Error("output line longer than " + std::to_string(cli_agent::kMaxOutputLineBytes) + " bytes");
      auto chunk = PLEXA_TRY(pipe_.next_chunk(stop));
      if (!chunk) eof_ = true;
      else buffer_ += *chunk;
    }
  }

 private:
  base::PipeReader& pipe_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// Keeps standard error lines while the kept text is shorter than the bound;
// later bytes are read and dropped so the agent never blocks on a full pipe.
std::string collect_stderr(base::PipeReader pipe, std::stop_token stop) {
  std::string kept, line;
  // The bound is tested before a line is added, so the kept text can pass it by that last line.
  auto flush = [&] {
    if (kept.size() < cli_agent::kStderrKeepBytes) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      kept += base::utf8::decode_lossy(line);
      kept += '\n';
    }
    line.clear();
  };
  while (true) {
    auto chunk = pipe.next_chunk(stop);
    // A read error ends the collection like a normal end; the text kept so far is still returned.
    if (!chunk.ok() || !*chunk) break;
    for (char c : **chunk) {
      if (c == '\n') flush();
      else if (line.size() <= cli_agent::kStderrKeepBytes) line.push_back(c);
    }
  }
  if (!line.empty()) flush();
  return kept;
}

// Must agree with agent_args: the agents not named here get the prompt as an argument and would
// otherwise never see it.
bool prompt_on_stdin(CliAgentKind agent) {
  return agent == CliAgentKind::ClaudeCode || agent == CliAgentKind::Codex || agent == CliAgentKind::Gemini;
}

}  // namespace

CliAgentProvider::CliAgentProvider(std::string id, std::string label, std::filesystem::path binary,
                                   store::CliAgentKind agent)
    : Provider(std::move(id), std::move(label)), binary_(std::move(binary)), agent_(agent) {}

// Looks at the file without running it. Links are followed, and only the file type is tested, not
// the permission bits.
ProviderStatus CliAgentProvider::status(std::stop_token) const {
  struct stat st{};
  if (::stat(binary_.c_str(), &st) != 0) return ProviderStatus::down(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return ProviderStatus::down("not executable");
  return ProviderStatus{true, std::nullopt, std::nullopt};
}

// Only OpenCode is asked for its models, by running it; the other agents get fixed lists that need
// no process.
base::Result<std::vector<ModelInfo>> CliAgentProvider::list_models(std::stop_token stop) const {
  switch (agent_) {
    case CliAgentKind::ClaudeCode:
      return std::vector<ModelInfo>{cli_agent::model_info(*this, "opus", "Claude Opus", true),
                                    cli_agent::model_info(*this, "sonnet", "Claude Sonnet", true),
                                    cli_agent::model_info(*this, "haiku", "Claude Haiku", true)};
    case CliAgentKind::Codex:
    case CliAgentKind::Gemini:
    case CliAgentKind::Hermes:
      // "default" is the name for which agent_args adds no model option, leaving the choice to the
      // agent.
      return std::vector<ModelInfo>{cli_agent::model_info(*this, "default", "Default model", false)};
    case CliAgentKind::OpenCode:
      break;
  }
  // In a folder of its own, like a chat: never in the program's working
  // folder, whatever the agent leaves where it runs.
  auto scratch = PLEXA_TRY(cli_agent::ScratchDir::create());
  base::ProcessOptions opts;
  opts.argv = {cli_agent::command(binary_).string(), "models"};
  opts.stdin_mode = base::Stdio::null;
  opts.cwd = scratch.path();
  auto child = PLEXA_TRY_CTX(base::Process::spawn(opts), "starting " + binary_.string());
  base::Process::CollectOptions collect;
  collect.timeout = cli_agent::kModelsRunTimeout;
  auto out = child.collect(stop, collect);
  // Both flags are tested before the output is used, so a run that was cut short does not pass as
  // a shorter list.
  if (out.timed_out) return base::Error("the models run of " + binary_.string() + " did not end in time");
  if (out.aborted) return base::Error("listing models aborted");
  std::vector<ModelInfo> models;
  std::string text = base::utf8::decode_lossy(out.out);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::utf8::trim(line);
    // A model is a single word with a slash in it: "provider/model" is kept, while "Loading
    // provider/model" and "done" are dropped.
    if (line.find('/') == std::string_view::npos || line.find(' ') != std::string_view::npos) continue;
    models.push_back(cli_agent::model_info(*this, std::string(line), std::string(line), false));
  }
  return models;
}

base::Status CliAgentProvider::chat(const std::string& model, ChatRequest request, EventSender events,
                                    std::stop_token stop) const {
  // Declared before the child process, so on each way out the child is destroyed first and the
  // folder it ran in is removed after it.
  auto scratch = PLEXA_TRY(cli_agent::ScratchDir::create());
  std::string prompt = cli_agent::build_prompt(request);

  base::ProcessOptions opts;
  opts.argv.push_back(cli_agent::command(binary_).string());
  for (auto& a : cli_agent::agent_args(agent_, model, prompt, scratch.path())) opts.argv.push_back(std::move(a));
  opts.cwd = scratch.path();
  opts.stdin_mode = base::Stdio::pipe;
  opts.stdout_mode = base::Stdio::pipe;
  opts.stderr_mode = base::Stdio::pipe;
  // Dropping the process kills its whole group: a chat that ends early in any
  // way leaves no agent behind.
  auto child = PLEXA_TRY_CTX(base::Process::spawn(opts), "starting " + binary_.string());
  if (!child.stdin_pipe().is_open()) return base::Error("no stdin");
  if (!child.stdout_pipe().is_open()) return base::Error("no stdout");
  if (!child.stderr_pipe().is_open()) return base::Error("no stderr");

  // On its own thread, so an agent that writes much before it reads all of
  // its input cannot deadlock against us.
  if (prompt_on_stdin(agent_)) child.write_stdin_in_background(prompt);
  else child.stdin_pipe().close();

  // Declared before the thread that writes to it: on an early return the thread is stopped and
  // joined before this string goes away.
  std::string stderr_text;
  std::jthread stderr_task([&stderr_text, pipe = std::move(child.stderr_pipe())](std::stop_token st) mutable {
    stderr_text = collect_stderr(std::move(pipe), st);
  });

  // Only Claude Code with tools in the request has its text searched for tool calls; in all other
  // cases the text passes unchanged.
  const bool protocol = agent_ == CliAgentKind::ClaudeCode && !request.tools.empty();
  cli_agent::StreamingGate gate;
  std::optional<store::StreamEvent> done;
  auto send = [&](store::StreamEvent e) { return events.send(std::move(e), stop); };

  OutputLines lines(child.stdout_pipe());
  while (auto line = PLEXA_TRY(lines.next(stop))) {
    // A blank line would fail to parse as JSON for the agents that print JSON.
    if (base::utf8::trim(*line).empty()) continue;
    auto event = PLEXA_TRY(cli_agent::parse_line(agent_, *line));
    if (!event) continue;
    // Held back because it must be the last event, after the exit status is known and any held
    // text or tool calls are sent. A later one replaces an earlier one.
    if (event->get<store::StreamEvent::Done>()) {
      done = std::move(event);
      continue;
    }
    if (const auto* delta = event->get<store::StreamEvent::Delta>()) {
      std::string text = protocol ? gate.push(delta->text) : delta->text;
      // Empty when the gate is holding the text back, or when the agent sent an empty delta.
      if (text.empty()) continue;
      if (!send(store::StreamEvent::delta(std::move(text)))) return base::ok();
      continue;
    }
    // A refused event means nobody is listening any more; that ends the chat with ok, and leaving
    // the scope stops the agent.
    if (!send(std::move(*event))) return base::ok();
  }

  auto exit = PLEXA_TRY(child.wait(stop));
  // The thread owns stderr_text until it is joined; reading it for the message below without this
  // would be a data race.
  stderr_task.join();
  // A failed agent's own words say more than the broken pipe it left us.
  if (!exit.success())
    return base::Error(label() + " exited with " + cli_agent::exit_text(exit) + ": " +
                       std::string(base::utf8::trim(stderr_text)));
  // Reached only after a successful exit, so a failed prompt write is reported only when the agent
  // itself did not fail.
  if (prompt_on_stdin(agent_)) PLEXA_TRY(child.wait_stdin_written());

  if (protocol) {
    std::vector<store::ToolCall> calls;
    // Text still held is either the source of tool calls or an ordinary answer. When calls come
    // out of it, the text is dropped and the calls are sent in its place; otherwise it goes out as
    // one last delta.
    std::string held = gate.held();
    if (gate.marker_seen()) calls = PLEXA_TRY(cli_agent::parse_tool_calls(held, request.tools, base::now_ns()));
    if (!calls.empty()) held.clear();
    if (!held.empty() && !send(store::StreamEvent::delta(std::move(held)))) return base::ok();
    for (auto& call : calls)
      if (!send(store::StreamEvent::tool_call(std::move(call)))) return base::ok();
  }
  // Agents with plain text output never report an end of their own, so they get a closing event
  // without token counts.
  send(done ? std::move(*done) : store::StreamEvent::done(std::nullopt, std::nullopt));
  return base::ok();
}

namespace cli_agent {

// The result holds the path found now, so later chats do not depend on the search path. An agent
// that is not installed gives nullopt, not an error.
std::optional<store::ProviderConfig> detect(CliAgentKind kind) {
  auto exe = store::executable(kind);
  auto found = base::find_in_path(exe);
  if (!found) return std::nullopt;
  return store::ProviderConfig{store::ProviderConfig::CliAgent{"cli-" + std::string(exe),
                                                               std::string(store::detected_label(kind)), kind,
                                                               found->string()}};
}

std::vector<store::ProviderConfig> detect_installed() {
  std::vector<store::ProviderConfig> out;
  for (auto kind : {CliAgentKind::ClaudeCode, CliAgentKind::Codex, CliAgentKind::Gemini, CliAgentKind::Hermes,
                    CliAgentKind::OpenCode})
    if (auto cfg = detect(kind)) out.push_back(std::move(*cfg));
  return out;
}

// Only a bare name is looked up in the search path: "agent" is, while "./agent" and "agent.sh"
// stay as given. A name that is not found is also returned as it is, so the failure shows up when
// the process is started.
std::filesystem::path command(const std::filesystem::path& binary) {
  auto text = binary.native();
  bool bare = !text.empty() && text.find('/') == std::string::npos && !binary.has_extension();
  if (bare)
    if (auto found = base::find_in_path(text)) return *found;
  return binary;
}

// Keeps the end of the prompt and drops its start, since the system limits how long an argument
// may be. The cut is made by the UTF-8 helper so as not to split a character.
std::string_view cut_prompt(std::string_view prompt) { return base::utf8::tail_bytes(prompt, kArgPromptBytes); }

// Builds the arguments after the program name. The output format chosen here must be the one
// parse_line reads for the same agent.
std::vector<std::string> agent_args(CliAgentKind agent, const std::string& model, std::string_view prompt,
                                    const std::filesystem::path& scratch) {
  const bool named = model != "default";
  std::vector<std::string> a;
  switch (agent) {
    case CliAgentKind::ClaudeCode:
      a = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools", "",
           "--strict-mcp-config", "--no-session-persistence"};
      if (named) a.insert(a.end(), {"--model", model});
      break;
    case CliAgentKind::Codex:
      a = {"exec", "--skip-git-repo-check", "--sandbox", "read-only"};
      if (named) a.insert(a.end(), {"-m", model});
      // A lone dash tells the agent to read its prompt from standard input, in line with
      // prompt_on_stdin.
      a.push_back("-");
      break;
    case CliAgentKind::Gemini:
      if (named) a.insert(a.end(), {"-m", model});
      a.insert(a.end(), {"-p", ""});
      break;
    case CliAgentKind::Hermes:
      a = {"--ignore-rules"};
      if (named) a.insert(a.end(), {"-m", model});
      a.insert(a.end(), {"-z", std::string(cut_prompt(prompt))});
      break;
    case CliAgentKind::OpenCode:
      // JSON output is what parse_line expects from this agent, and the scratch folder is named as
      // its working directory too.
      a = {"run", "--format", "json", "--pure", "--dir", scratch.string()};
      if (named) a.insert(a.end(), {"-m", model});
      a.push_back(std::string(cut_prompt(prompt)));
      break;
  }
  return a;
}

ModelInfo model_info(const CliAgentProvider& provider, const std::string& model, const std::string& display_name,
                     bool vision) {
  ModelInfo m;
  m.provider_id = provider.id();
  m.model = model;
  // The two bytes are a middle dot in UTF-8, so the name reads "Claude Opus · " followed by the
  // provider's label.
  m.display_name = display_name + " \xC2\xB7 " + provider.label();
  // The second capability is set only for Claude Code, the one agent whose text chat searches for
  // tool calls.
  m.caps = Caps{vision, provider.agent() == CliAgentKind::ClaudeCode, true, 200000};
  m.locality = Locality::Cloud;
  return m;
}

// An empty optional means the line holds nothing for the chat and is skipped; an Error ends the
// chat. The event's texts are copied out of the parsed JSON, so the line need not live on.
base::Result<std::optional<store::StreamEvent>> parse_line(CliAgentKind agent, std::string_view line) {
  using Event = std::optional<store::StreamEvent>;
  switch (agent) {
    case CliAgentKind::ClaudeCode: {
      auto v = PLEXA_TRY(parse_json_or_error(line));
      if (is_type(v, {"type"}, "stream_event") && is_type(v, {"event", "type"}, "content_block_delta")) {
        if (is_type(v, {"event", "delta", "type"}, "text_delta"))
          return Event(store::StreamEvent::delta(text_at(v, {"event", "delta", "text"})));
        if (is_type(v, {"event", "delta", "type"}, "thinking_delta"))
          return Event(store::StreamEvent::thinking(text_at(v, {"event", "delta", "thinking"})));
        return Event();
      }
      if (is_type(v, {"type"}, "result")) {
        const json* is_error = member(v, "is_error");
        // Only a real boolean true counts as a failure; a missing field or one of another type is
        // taken as success.
        if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
          const json* result = member(v, "result");
          return base::Error(result && result->is_string() ? result->get<std::string>()
                                                           : "Claude Code returned an error");
        }
        // The API counts cached input apart from input_tokens, so the three are added: 10 new, 200
        // written to the cache and 3000 read from it give 3210. A missing part counts as 0, while
        // a missing output count stays unset.
        std::uint32_t input = count_at(v, {"usage", "input_tokens"}).value_or(0) +
                              count_at(v, {"usage", "cache_creation_input_tokens"}).value_or(0) +
                              count_at(v, {"usage", "cache_read_input_tokens"}).value_or(0);
        return Event(store::StreamEvent::done(input, count_at(v, {"usage", "output_tokens"})));
      }
      return Event();
    }
    case CliAgentKind::OpenCode: {
      auto v = PLEXA_TRY(parse_json_or_error(line));
      if (is_type(v, {"type"}, "text")) return Event(store::StreamEvent::delta(text_at(v, {"part", "text"})));
      if (is_type(v, {"type"}, "reasoning")) return Event(store::StreamEvent::thinking(text_at(v, {"part", "text"})));
      if (is_type(v, {"type"}, "error")) {
        const json* message = member_at(v, {"error", "data", "message"});
        return base::Error(message && message->is_string() ? message->get<std::string>() : "opencode error");
      }
      // A step that finished for another reason, such as a tool call, is followed by more steps
      // and must not close the answer.
      if (is_type(v, {"type"}, "step_finish") && is_type(v, {"part", "reason"}, "stop"))
        return Event(store::StreamEvent::done(count_at(v, {"part", "tokens", "input"}),
                                              count_at(v, {"part", "tokens", "output"})));
      return Event();
    }
    case CliAgentKind::Codex:
    case CliAgentKind::Gemini:
    case CliAgentKind::Hermes:
      // OutputLines removed the line ending, so it is put back here; without it the lines of the
      // answer would run together.
      return Event(store::StreamEvent::delta(std::string(line) + "\n"));
  }
  return Event();
}

std::string exit_text(const base::ExitStatus& status) {
  if (status.code) {
    auto code = static_cast<std::uint32_t>(*status.code);
    // A code with its top bit set reads better in hex: -1 becomes 4294967295 as unsigned and takes
    // this way, while 2 is printed as plain "exit code: 2".
    if (code & 0x80000000u) return "exit code: 0x" + base::to_hex(code);
    return "exit code: " + std::to_string(*status.code);
  }
  if (status.signal) return "signal: " + std::to_string(*status.signal) + " (" + base::signal_name(*status.signal) + ")";
  return "an unknown status";
}

// Process id and nanosecond time make the name unique in practice; if it exists all the same,
// creation fails rather than sharing a folder.
base::Result<ScratchDir> ScratchDir::create() {
  const std::filesystem::path parent = base::temp_folder();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return base::Error(ec.message()).context("creating " + parent.string());
  std::uint64_t ns = base::now_ns();
  if (ns == 0) return base::Error("the system clock reads before 1970");
  auto dir = parent / ("router-cli-" + std::to_string(::getpid()) + "-" + std::to_string(ns));
  // mkdir fails on an existing name (also a planted link), and 0700 keeps the
  // prompt's files private.
  if (::mkdir(dir.c_str(), 0700) != 0) return base::Error(os_error_text(errno)).context("creating " + dir.string());
  return ScratchDir(std::move(dir));
}

ScratchDir::~ScratchDir() {
  // An object with an empty path owns no folder and has nothing to remove.
  if (!path_.empty()) remove_tree_nofollow(path_);
}

void clear_stale_scratch(const std::filesystem::path& folder) {
  // The prefix must stay the same as in ScratchDir::create, or folders left by ended runs are no
  // longer found.
  for (const auto& dir : base::stale_temp_entries("router-cli-", true, folder)) remove_tree_nofollow(dir);
}

namespace {

// Takes over dirfd and closes it on each path: by hand when fdopendir fails, otherwise through
// closedir.
void remove_children(int dirfd) {
  DIR* dir = ::fdopendir(dirfd);
  if (!dir) {
    ::close(dirfd);
    return;
  }
  // Names are collected first because deleting entries while readdir is still walking the folder
  // leaves open which ones it returns.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int fd = ::dirfd(dir);
  for (const auto& name : names) {
    struct stat st{};
    // A link to a folder is seen as a link here, so it is unlinked and its target is never
    // entered.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Opened relative to the parent's descriptor and again without following links, since the
      // entry may have been swapped after the check above. If it cannot be opened, the removal
      // below succeeds only for an empty folder.
      int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) remove_children(child);
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
  ::closedir(dir);
}

}  // namespace

// Does its best and reports nothing: whatever cannot be removed stays. A path that is itself a
// link loses only the link.
void remove_tree_nofollow(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The descriptor belongs to remove_children from here on and must not be closed again.
  if (fd >= 0) remove_children(fd);
  ::rmdir(path.c_str());
}

}  // namespace cli_agent
}  // namespace plexa::providers
