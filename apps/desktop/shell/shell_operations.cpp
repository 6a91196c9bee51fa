/*
 * Answers the page's calls to the shell itself: facts about the app, a relaunch, and the check for
 * and install of updates. Facts and the relaunch are answered on the caller's thread, while
 * updater work gets a thread per call and answers from there. A check that finds an update files
 * it under a new number, and the install must name that number, so a check has to come first. One
 * mutex guards the filed updates and the list of jobs, and no answer is sent while it is held.
 */
#include "shell/shell_operations.hpp"

#include <unistd.h>

#include <system_error>

#include "commands/args.hpp"
#include "shell/app_config.hpp"

namespace plexa::shell {

ShellOperations::ShellOperations(UpdaterOptions updater, std::function<void()> restart)
    : updater_(std::move(updater)), restart_(std::move(restart)) {}

ShellOperations::~ShellOperations() {
  // The jobs are taken out under the lock but joined outside it, since a check that is still
  // running needs the same lock to file its update. All are asked to stop before the first join,
  // so they wind down together. Swapping a list leaves its nodes in place, so each thread's
  // reference to its job stays good.
  std::list<Job> jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job.thread.request_stop();
  // The jthreads join as the list goes.
}

// `substr` clamps to the name's length, so a short or empty name simply does not match. A match
// says nothing about whether `call` knows the operation.
bool ShellOperations::is_shell_operation(std::string_view name) {
  return name.substr(0, 7) == "plugin:" || name.substr(0, 5) == "core:";
}

void ShellOperations::run_job(std::function<void(std::stop_token)> work, const commands::Reply& reply) {
  std::string failure;
  {
    // `done` is set after the work has returned, so joining such a job under the lock waits only
    // for the thread's last steps.
    std::lock_guard lock(mu_);
    // Finished jobs are joined here, so the list stays as short as the work.
    jobs_.remove_if([](Job& job) { return job.done.load(); });
    // The thread keeps a reference to this entry, which a list never moves as others come and go.
    Job& job = jobs_.emplace_back();
    try {
      job.thread = std::jthread([&job, work = std::move(work)](std::stop_token stop) {
        work(stop);
        job.done.store(true);
      });
    } catch (const std::system_error& e) {
      // Still under the lock, so the last entry is the one whose thread did not start.
      jobs_.pop_back();
      failure = e.what();
    }
  }
  // Outside the lock: the answer may be delivered on this very thread.
  if (!failure.empty()) reply(base::Error("no thread could be started for it: " + failure));
}

namespace {

nlohmann::json update_json(std::uint32_t rid, const AvailableUpdate& u) {
  return {{"rid", rid},
          {"version", u.version},
          {"currentVersion", u.current_version},
          {"date", u.pub_date ? nlohmann::json(*u.pub_date) : nlohmann::json(nullptr)},
          {"body", u.notes ? nlohmann::json(*u.notes) : nlohmann::json(nullptr)}};
}

std::string event_json(const UpdateEvent& e) {
  switch (e.kind) {
    case UpdateEvent::Kind::Started:
      return nlohmann::json{{"event", "Started"},
                            {"data", {{"contentLength", e.content_length ? nlohmann::json(*e.content_length)
                                                                          : nlohmann::json(nullptr)}}}}
          .dump();
    case UpdateEvent::Kind::Progress:
      return nlohmann::json{{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}}.dump();
    case UpdateEvent::Kind::Finished:
      break;
  }
  return R"({"event":"Finished"})";
}

}  // namespace

void ShellOperations::call(const std::string& name, const nlohmann::json& payload,
                           const commands::ChannelOpener& open_channel, commands::Reply reply) {
  // The answer is JSON text, so a plain string gets its quotes here: 0.1.1 goes out as "0.1.1"
  // with them.
  auto text = [](std::string_view s) { return nlohmann::json(std::string(s)).dump(); };
  if (name == "core:app|version") return reply(text(config::kVersion));
  if (name == "core:app|name") return reply(text(config::kProductName));
  if (name == "core:app|identifier") return reply(text(config::kIdentifier));
  if (name == "core:app|bundle_type") return reply(text(config::kBundleType));
  if (name == "plugin:process|restart") {
    restart_();
    return reply(std::string("null"));
  }
  if (name == "plugin:updater|check") {
    // Capturing `this` holds because the destructor joins the jobs before the members they use are
    // gone.
    run_job([this, reply](std::stop_token stop) {
      auto found = updater_.check(stop);
      if (!found.ok()) return reply(std::move(found).take_error());
      if (!found->has_value()) return reply(std::string("null"));
      std::uint32_t rid;
      {
        // Filed before the answer goes out, so the page can install with this number at once. The
        // entry stays after an install, so a failed one can be tried again with the same number.
        std::lock_guard lock(mu_);
        rid = next_rid_++;
        pending_[rid] = **found;
      }
      reply(update_json(rid, **found).dump());
    }, reply);
    return;
  }
  if (name == "plugin:updater|download_and_install") {
    // A missing, negative or non-numeric id ends in the same error as an unknown one.
    auto rid = payload.contains("rid") && payload["rid"].is_number_unsigned()
                   ? std::optional<std::uint32_t>(payload["rid"].get<std::uint32_t>())
                   : std::nullopt;
    std::optional<AvailableUpdate> update;
    if (rid) {
      std::lock_guard lock(mu_);
      // Copied out, so the download needs neither the lock nor the map.
      if (auto it = pending_.find(*rid); it != pending_.end()) update = it->second;
    }
    if (!update) return reply(base::Error("no pending update with this id"));
    std::shared_ptr<commands::Channel> channel;
    // Progress is optional: without a usable channel reference the install still runs, just
    // silently.
    if (payload.contains("onEvent") && payload["onEvent"].is_string())
      if (auto id = commands::parse_channel_ref(payload["onEvent"].get<std::string>()); id && open_channel)
        channel = open_channel(*id);
    run_job([this, update = std::move(*update), channel, reply](std::stop_token stop) {
      auto st = updater_.download_and_install(
          update, [&](const UpdateEvent& e) { if (channel) channel->send(event_json(e)); }, stop);
      if (!st.ok()) return reply(std::move(st).take_error());
      reply(std::string("null"));
    }, reply);
    return;
  }
  reply(base::Error("operation not available: " + name));
}

std::filesystem::path running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace plexa::shell
