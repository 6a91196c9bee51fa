#pragma once
// One running instance per user. The first launch holds a lock file and
// listens on a Unix socket beside it; a later launch finds the lock taken,
// asks the first one to bring its window forward, and ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace plexa::shell {

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Takes the lock named after `identifier` in `runtime_dir` (created with a
  // private mode when missing).
  static base::Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                               const std::filesystem::path& runtime_dir);
  // $XDG_RUNTIME_DIR, else a private folder under the temporary folder.
  static std::filesystem::path default_runtime_dir();

  ~SingleInstance();
  Role role() const { return role_; }

  // Secondary: asks the primary to come forward. False when it could not be
  // reached; the caller ends with exit code 0 either way.
  bool hand_over() const;

  // Primary: calls on_focus (on the listener thread) for every later launch.
  void listen(std::function<void()> on_focus);

 private:
  SingleInstance() = default;
  Role role_ = Role::Primary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the listener
  std::filesystem::path socket_path_;
  std::jthread listener_;
};

}  // namespace plexa::shell
