// The conversation commands: the two streams, their cancellation, approvals,
// chat listing and editing, the files of an agent's workspace, and the links
// of a message opened in the user's browser.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "commands/command_table.hpp"
#include "commands/streams.hpp"
#include "engine/chat_services.hpp"
#include "tools/file_tools.hpp"

namespace plexa::commands {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<Channel> open_page_channel(const CallContext& ctx, std::uint32_t id) {
  return ctx.open_channel ? ctx.open_channel(id) : nullptr;
}

// A channel the page can no longer reach: every send fails.
struct GoneChannel final : Channel {
  bool send(const std::string&) override { return false; }
};

base::Status start(AppState& state, const CallContext& ctx, std::uint32_t stream_id, std::uint32_t channel_id,
                   EngineTask task) {
  std::shared_ptr<Channel> channel = open_page_channel(ctx, channel_id);
  if (!channel) channel = std::make_shared<GoneChannel>();
  return start_stream(state.stream_context(), StreamKey{ctx.page_id, stream_id}, std::move(channel),
                      std::move(task));
}

Answer send(AppState& state, const Args& args, const CallContext& ctx) {
  auto stream_id = PLEXA_TRY(args.required<std::uint32_t>("streamId"));
  auto chat_id = PLEXA_TRY(args.required<std::string>("chatId"));
  auto content = PLEXA_TRY(args.required<std::string>("content"));
  auto images = PLEXA_TRY(args.required<std::vector<std::string>>("images"));
  auto files = PLEXA_TRY(args.required<std::vector<store::Attachment>>("files"));
  auto pinned = PLEXA_TRY(args.optional<store::ModelRef>("pinned"));
  auto channel = PLEXA_TRY(args.channel("onEvent"));
  PLEXA_TRY(start(state, ctx, stream_id, channel,
        [chat_id = std::move(chat_id), content = std::move(content), images = std::move(images),
         files = std::move(files), pinned = std::move(pinned)](engine::Engine& engine,
                                                               const engine::EventSender& events,
                                                               std::stop_token stop) -> base::Status {
          // Files are saved into the chat agent's workspace first; without
          // files the agent is never read.
          return engine.send(chat_id, content, images, files, pinned, events, stop);
        }));
  return kNull;
}

Answer rerun(AppState& state, const Args& args, const CallContext& ctx) {
  auto stream_id = PLEXA_TRY(args.required<std::uint32_t>("streamId"));
  auto chat_id = PLEXA_TRY(args.required<std::string>("chatId"));
  // The page sends null for "route it again" (missing reads the same).
  auto model = PLEXA_TRY(args.optional<store::ModelRef>("model"));
  auto channel = PLEXA_TRY(args.channel("onEvent"));
  PLEXA_TRY(start(state, ctx, stream_id, channel,
                  [chat_id = std::move(chat_id), model = std::move(model)](
                      engine::Engine& engine, const engine::EventSender& events, std::stop_token stop) {
                    return engine.rerun(chat_id, model, events, stop);
                  }));
  return kNull;
}

Answer cancel_stream(AppState& state, const Args& args, const CallContext& ctx) {
  auto stream_id = PLEXA_TRY(args.required<std::uint32_t>("streamId"));
  state.streams->cancel(StreamKey{ctx.page_id, stream_id});
  return kNull;
}

Answer approve(AppState& state, const Args& args, const CallContext&) {
  auto call_id = PLEXA_TRY(args.required<std::string>("callId"));
  auto decision = PLEXA_TRY(args.required<store::Approval>("decision"));
  PLEXA_TRY(state.engine->approve(call_id, decision));
  return kNull;
}

Answer set_chat_approval(AppState& state, const Args& args, const CallContext&) {
  auto chat_id = PLEXA_TRY(args.required<std::string>("chatId"));
  auto mode = PLEXA_TRY(args.optional<store::ApprovalMode>("mode"));
  PLEXA_TRY(state.engine->with_store([&](store::Store& s) { return s.set_chat_approval_mode(chat_id, mode); }));
  return kNull;
}

Answer chats(AppState& state, const Args&, const CallContext&) {
  auto list = PLEXA_TRY(state.engine->with_store([](store::Store& s) { return s.list_chats(); }));
  return answer_json(list);
}

// Each row is written as it is read, into the answer itself: no list of the
// chat's messages is built, and a route or step list still in the store's
// own text is written as that text.
Answer messages(AppState& state, const Args& args, const CallContext&) {
  auto chat_id = PLEXA_TRY(args.required<std::string>("chatId"));
  std::string out = "[";
  PLEXA_TRY(state.engine->with_store([&](store::Store& s) {
    return s.for_each_message(chat_id, [&out](const store::StoredMessage& m) {
      if (out.size() > 1) out += ',';
      base::record::append_text(out, m);
      return base::ok();
    });
  }));
  out += ']';
  return out;
}

Answer chunks(AppState& state, const Args& args, const CallContext&) {
  auto chat_id = PLEXA_TRY(args.required<std::string>("chatId"));
  auto list = PLEXA_TRY(state.engine->with_store([&](store::Store& s) { return s.list_chunks(chat_id); }));
  return answer_json(list);
}

Answer new_chat(AppState& state, const Args& args, const CallContext&) {
  auto agent_id = PLEXA_TRY(args.optional<std::string>("agentId"));
  return answer_json(PLEXA_TRY(engine::new_chat(*state.engine, agent_id)));
}

Answer rename_chat(AppState& state, const Args& args, const CallContext&) {
  auto chat_id = PLEXA_TRY(args.required<std::string>("chatId"));
  auto title = PLEXA_TRY(args.required<std::string>("title"));
  PLEXA_TRY(state.engine->with_store([&](store::Store& s) { return s.rename_chat(chat_id, title); }));
  return kNull;
}

Answer delete_chat(AppState& state, const Args& args, const CallContext&) {
  auto chat_id = PLEXA_TRY(args.required<std::string>("chatId"));
  PLEXA_TRY(state.engine->with_store([&](store::Store& s) { return s.delete_chat(chat_id); }));
  return kNull;
}

}  // namespace

// The context a failed read of a workspace file gets: "reading <path>".
base::Result<std::string> workspace_file_read_context(base::Result<std::string> read, const std::string& path) {
  if (read.ok()) return read;
  return std::move(read).take_error().context("reading " + path);
}

// Documents and media open with their default program; anything that would
// run instead (an executable, a script, a desktop launcher) is only shown in
// its folder, since the model may have written it.
bool opens_as_program(const fs::path& path, const struct stat& st, int fd) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  static const char* const kRunnable[] = {".desktop", ".sh",  ".bash", ".zsh", ".csh", ".fish", ".py",
                                          ".pl",      ".rb",  ".php",  ".js",  ".mjs", ".jar",  ".exe",
                                          ".bat",     ".cmd", ".com",  ".ps1", ".vbs", ".msi",  ".appimage",
                                          ".run",     ".bin", ".command", ".deb", ".rpm", ".flatpakref", ".elf"};
  const std::string ext = base::utf8::to_lower(path.extension().string());
  for (const char* r : kRunnable)
    if (ext == r) return true;
  // A script without a telling extension still starts with "#!".
  char head[2] = {0, 0};
  ssize_t n = ::pread(fd, head, 2, 0);
  if (n < 0) return true;  // cannot tell: do not start it
  return n == 2 && head[0] == '#' && head[1] == '!';
}

namespace {

Answer workspace_file(AppState& state, const Args& args, const CallContext&) {
  auto agent_id = PLEXA_TRY(args.required<std::string>("agentId"));
  auto path = PLEXA_TRY(args.required<std::string>("path"));
  const tools::LocalTools files = PLEXA_TRY(engine::workspace_files(*state.engine, agent_id));
  fs::path resolved = PLEXA_TRY(files.resolve(path));
  std::string name = base::utf8::decode_lossy(resolved.filename().native());
  if (name.empty()) name = "file";
  std::string bytes =
      PLEXA_TRY(workspace_file_read_context(tools::read_workspace_file(files, resolved), path));
  nlohmann::json answer;  // keys in byte order: data, name
  answer["data"] = base::base64_encode(bytes);
  answer["name"] = name;
  return answer.dump();
}

Answer open_workspace_file(AppState& state, const Args& args, const CallContext&) {
  auto agent_id = PLEXA_TRY(args.required<std::string>("agentId"));
  auto path = PLEXA_TRY(args.required<std::string>("path"));
  const tools::LocalTools files = PLEXA_TRY(engine::workspace_files(*state.engine, agent_id));
  fs::path resolved = PLEXA_TRY(files.resolve(path));
  const std::string display = base::utf8::decode_lossy(resolved.native());
  // Looked at once, beneath the workspace: what is judged is the workspace's
  // own entry, not one a folder swapped for a link leads to.
  auto handle = files.open(resolved, O_RDONLY | O_NONBLOCK);
  // A file that may not be read is still there; only its first bytes can
  // not be looked at.
  if (!handle.ok() && handle.error() == tools::os_error(EACCES)) handle = files.open(resolved, O_PATH);
  struct stat st;
  if (!handle.ok() || ::fstat(handle->get(), &st) != 0) return base::Error(display + " doesn't exist");
  if (!state.opener) return base::Error("couldn't open " + display + ": no opener is available");
  fs::path target = opens_as_program(resolved, st, handle->get()) ? resolved.parent_path() : resolved;
  auto opened = state.opener->open(base::utf8::decode_lossy(target.native()));
  if (!opened.ok()) return base::Error("couldn't open " + display + ": " + opened.error().to_string());
  return kNull;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Answer open_link(AppState& state, const Args& args, const CallContext&) {
  auto url = PLEXA_TRY(args.required<std::string>("url"));
  auto checked = browser_address(url);
  if (!checked.ok()) return std::move(checked).take_error();
  if (!state.opener) return base::Error("couldn't open the link: no opener is available");
  auto opened = state.opener->open(url);
  if (!opened.ok()) return base::Error("couldn't open the link: " + opened.error().to_string());
  return kNull;
}

}  // namespace

base::Status browser_address(std::string_view url) {
  // Taken as the page gives it: a space, a control character or a letter
  // outside ASCII is not part of any address a link's href yields, and
  // trimming would open something other than what the page showed.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return base::Error("not a valid address");
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]))
    return base::Error("not a valid address");
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return base::Error("not a valid address");
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") {
    if (rest.empty()) return base::Error("not a valid address");
    return base::ok();
  }
  if (scheme != "http" && scheme != "https")
    return base::Error("only http, https and mailto links open outside the app, not " + scheme + ":");
  // An address of the web names its host: "http:x" or "http:///x" would be
  // read by each browser its own way.
  if (rest.substr(0, 2) != "//") return base::Error("not a valid address");
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return base::Error("not a valid address");
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port[0] != ':') return base::Error("not a valid address");
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  if (host.empty()) return base::Error("not a valid address");
  if (!port.empty()) {
    port.remove_prefix(1);
    for (char c : port)
      if (!is_digit(c)) return base::Error("not a valid address");
  }
  return base::ok();
}

void add_chat_commands(std::vector<Command>& t) {
  t.insert(t.end(), {{"send", send},
                     {"rerun", rerun},
                     {"cancel_stream", cancel_stream},
                     {"approve", approve},
                     {"set_chat_approval", set_chat_approval},
                     {"chats", chats},
                     {"messages", messages},
                     {"chunks", chunks},
                     {"new_chat", new_chat},
                     {"rename_chat", rename_chat},
                     {"delete_chat", delete_chat},
                     {"workspace_file", workspace_file},
                     {"open_workspace_file", open_workspace_file},
                     {"open_link", open_link}});
}

}  // namespace plexa::commands
