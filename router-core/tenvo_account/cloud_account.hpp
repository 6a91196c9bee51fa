#pragma once
// The account operations behind the cloud commands: the browser sign-in and
// its background wait, the status the page polls, the workspace choice,
// signing out, and listing and linking the chosen workspace's deployments.
//
// Locking: every read-modify-write of "tenvo_account" runs inside one
// Engine::with_store call, so sign-in, refresh, selection and sign-out never
// interleave. `login_mu_` guards the sign-in state only for short copies and
// updates; a sign-in task is stopped and joined only after it is released.
// No lock is held across a network request, the provider probe or a secret
// store call, except that the sign-in writes the token inside its store
// section so that a concurrent sign-out cannot land between token and account.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/task.hpp"
#include "engine/engine.hpp"
#include "tenvo_account/callback_server.hpp"
#include "tenvo_account/cloud_client.hpp"

namespace plexa::tenvo_account {

inline constexpr std::string_view kClientName = "Plexa";

struct CloudOptions {
  // Read at every use, so the environment overrides take effect at once.
  std::function<std::string()> api_url = tenvo_account::api_url;
  std::function<std::string()> console_url = tenvo_account::console_url;
  std::chrono::milliseconds sign_in_window{std::chrono::seconds(300)};
  std::chrono::milliseconds connection_limit{std::chrono::seconds(10)};
};

// 32 random bytes from the system, base64url without padding (43 characters).
std::string random_state();

class CloudAccount {
 public:
  explicit CloudAccount(std::shared_ptr<engine::Engine> engine, CloudOptions options = {});
  ~CloudAccount();
  CloudAccount(const CloudAccount&) = delete;
  CloudAccount& operator=(const CloudAccount&) = delete;

  // Opens the loopback listener, starts the background wait and gives the
  // address of the console's sign-in page.
  base::Result<std::string> start_sign_in();
  void cancel_sign_in();
  base::Result<AccountStatus> account_status();
  base::Status select_workspace(const std::string& workspace_id);
  base::Status sign_out();
  base::Result<CloudClient> cloud_client();
  base::Result<std::vector<Deployment>> cloud_deployments(std::stop_token stop = {});
  base::Status link_deployment(const std::string& deployment_id, const std::string& api_key,
                               std::stop_token stop = {});

  std::string console_address() const { return options_.console_url(); }

 private:
  struct Pending {
    base::Task task;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void await_sign_in(LoopbackListener listener, std::string state, std::stop_token stop);
  base::Status finish_sign_in(const std::string& token, std::stop_token stop);
  // Replaces the stored account with the fresh email and workspaces, keeping
  // the chosen workspace while it still exists; gives the workspace chosen.
  base::Result<std::optional<std::string>> refresh_account(const Me& me);
  void record_failure(const base::Error& error);
  std::optional<Pending> take_pending();

  std::shared_ptr<engine::Engine> engine_;
  CloudOptions options_;

  std::mutex login_mu_;
  std::optional<std::string> login_error_;
  std::optional<Pending> pending_;
};

// Reads the stored account; none stored reads as the empty record.
base::Result<store::AccountInfo> stored_account(store::Store& store);

}  // namespace plexa::tenvo_account
