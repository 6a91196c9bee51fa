#pragma once
// The shell's own operations that the page may call beside its commands
// ("core:app|…", "plugin:updater|…", "plugin:process|restart"), once the
// access rules allowed them. The updater's network work runs on threads of
// this object; answers and channel messages may come from those threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "commands/dispatcher.hpp"
#include "shell/updater.hpp"

namespace plexa::shell {

class ShellOperations {
 public:
  // `restart` is called (on any thread) when the page asks for a relaunch.
  ShellOperations(UpdaterOptions updater, std::function<void()> restart);
  ~ShellOperations();  // stops and joins running updater work

  static bool is_shell_operation(std::string_view name);

  // Answers with the operation's JSON text, exactly once.
  void call(const std::string& name, const nlohmann::json& payload, const commands::ChannelOpener& open_channel,
            commands::Reply reply);

 private:
  struct Job {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  // Runs `work` on a thread of its own; when none can be started, `reply`
  // gets the error instead.
  void run_job(std::function<void(std::stop_token)> work, const commands::Reply& reply);

  Updater updater_;
  std::function<void()> restart_;
  std::mutex mu_;  // guards pending_, next_rid_, jobs_
  std::map<std::uint32_t, AvailableUpdate> pending_;
  std::uint32_t next_rid_ = 1;
  std::list<Job> jobs_;
};

// The program file to replace and relaunch: the running program's real path,
// read once at start (after an install /proc/self/exe names the old file).
std::filesystem::path running_program_path();

}  // namespace plexa::shell
