/*
 * Signs a user in to Tenvo through the browser, keeps the account record and token, and lists and
 * links the deployments of the chosen workspace. start_sign_in binds a loopback port and spawns a
 * task; that task accepts connections, serves each on a thread of its own, and takes the first
 * token or cancel as the outcome. A token is tried against the account endpoint before it is
 * stored. The task reports back through login_error_ and a shared finished flag, which
 * account_status reads. Listing re-reads the account first, and linking starts from a fresh
 * listing.
 */
#include "tenvo_account/cloud_account.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "base/trace.hpp"
#include "base/utf8.hpp"
#include "providers/factory.hpp"

namespace plexa::tenvo_account {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A kept id survives at any position in the fresh list; otherwise the first entry is taken, and an
// empty list gives none. With "z" kept and a, b fresh, the answer is "a".
std::optional<std::string> choose_workspace(const std::optional<std::string>& kept,
                                            const std::vector<store::Workspace>& fresh) {
  if (kept)
    for (const auto& w : fresh)
      if (w.id == *kept) return kept;
  if (!fresh.empty()) return fresh.front().id;
  return std::nullopt;
}

bool links(const store::ProviderConfig& config, const std::string& deployment_id) {
  const auto* t = config.get<store::ProviderConfig::Tenvo>();
  return t && t->deployment_id == deployment_id;
}

}  // namespace

std::string random_state() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // The system generator does not fail for 32 bytes once booted; a state
    // that is not random would make the callback accept a guessed sender.
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

base::Result<store::AccountInfo> stored_account(store::Store& store) {
  auto stored = PLEXA_TRY(store.get_json<store::AccountInfo>(kAccountKey));
  return stored ? std::move(*stored) : store::empty_account();
}

CloudAccount::CloudAccount(std::shared_ptr<engine::Engine> engine, CloudOptions options)
    : engine_(std::move(engine)), options_(std::move(options)) {}

CloudAccount::~CloudAccount() {
  // The task uses this object; it must be gone before its members are.
  auto pending = take_pending();
  // `pending` is a local, so the task is waited for here, after take_pending has released
  // login_mu_. The task may need that lock in record_failure, and joining it while holding the
  // lock would deadlock.
  if (pending) pending->task.abort();
}

std::optional<CloudAccount::Pending> CloudAccount::take_pending() {
  std::lock_guard lock(login_mu_);
  return std::exchange(pending_, std::nullopt);
}

base::Result<std::string> CloudAccount::start_sign_in() {
  auto listener = PLEXA_TRY(LoopbackListener::bind().context("opening a local port for sign-in"));
  const std::uint16_t port = listener.port();
  std::string state = random_state();
  std::string address = options_.console_url() + "/desktop-login?port=" + std::to_string(port) + "&state=" + state +
                        "&client=" + percent_encode(kClientName);
  std::optional<Pending> older;
  {
    // The task is started under the lock so that a failure it records can
    // never come before the clearing of the previous error below.
    std::lock_guard lock(login_mu_);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto task = base::Task::spawn(
        [this, listener = std::move(listener), state = std::move(state), finished](std::stop_token stop) mutable {
          await_sign_in(std::move(listener), std::move(state), stop);
          // Set after await_sign_in returns, so once a poll sees the sign-in as no longer pending,
          // its error or stored account is already in place.
          finished->store(true);
        });
    older = std::exchange(pending_, Pending{std::move(task), std::move(finished)});
    // The stop is requested under the lock, but the wait for the old task comes after it, since
    // that task may be about to lock login_mu_ itself.
    if (older) older->task.abort();
    login_error_.reset();
  }
  // Dropping the older task waits for it, so its port is closed on return.
  older.reset();
  return address;
}

// On return the task has ended and can store nothing more. login_error_ is left as it was.
void CloudAccount::cancel_sign_in() {
  auto pending = take_pending();
  if (pending) pending->task.abort();
}

void CloudAccount::record_failure(const base::Error& error) {
  std::lock_guard lock(login_mu_);
  login_error_ = error.to_string();
}

namespace {

// The connections of one sign-in, each served on a thread of its own, so that
// a peer that connects and stalls holds back only itself. At most
// kMaxCallbackConnections run at once; a new one past that drops the oldest,
// which has had the longest to send its request.
class CallbackConnections {
 public:
  static constexpr std::size_t kMaxCallbackConnections = 16;

  // on_stop_ comes after wake_ in the member order because a stop already requested runs the
  // callback during construction, when wake_ must exist.
  CallbackConnections(std::string state, std::chrono::milliseconds limit, std::stop_token stop)
      : state_(std::move(state)), limit_(limit), on_stop_(std::move(stop), [this] { wake_.request_stop(); }) {}
  ~CallbackConnections() { stop_all(); }

  // Stop requested once a connection brought a token or a cancel, or the
  // sign-in's own stop was asked for: ends the accept and every connection.
  std::stop_token wake_token() const { return wake_.get_token(); }
  std::optional<CallbackOutcome> decided() {
    std::lock_guard lock(mu_);
    return outcome_;
  }

  void serve(int fd) {
    // Finished connections are cleared first so they don't count toward the limit; their join is
    // short, as the flag is the last thing run sets.
    std::erase_if(live_, [](const std::unique_ptr<Connection>& c) { return c->finished.load(); });
    if (live_.size() >= kMaxCallbackConnections) {
      live_.front()->drop.request_stop();
      live_.pop_front();  // joins: the dropped connection ends at its next poll
    }
    // Each Connection lives on the heap so the reference its thread holds stays valid while the
    // deque grows and shrinks.
    auto c = std::make_unique<Connection>();
    Connection& conn = *c;
    conn.thread = std::jthread([this, &conn, fd] { run(conn, fd); });
    live_.push_back(std::move(c));
  }

  void stop_all() {
    // All stops go out before the first join, so the threads wind down side by side instead of one
    // after another.
    for (auto& c : live_) c->drop.request_stop();
    live_.clear();
  }

 private:
  struct Connection {
    std::stop_source drop;
    std::atomic<bool> finished{false};
    std::jthread thread;  // last: joined before the rest goes
  };

  void run(Connection& conn, int fd) {
    // Ties this connection to the shared wake: a decision on one connection, or a stop of the
    // sign-in, also ends the others.
    std::stop_callback on_wake(wake_.get_token(), [&conn] { conn.drop.request_stop(); });
    auto outcome = serve_sign_in_callback(fd, state_, SteadyClock::now() + limit_, conn.drop.get_token());
    ::close(fd);
    if (!outcome) {
      if (outcome.error().root() == kConnectionStalled)
        base::trace::debug("a sign-in callback connection stalled");
      else if (!conn.drop.stop_requested())
        base::trace::debug("ignored a sign-in callback: " + outcome.error().to_string());
    } else if (outcome->kind != CallbackOutcome::Kind::Nothing) {
      {
        std::lock_guard lock(mu_);
        // The first decision stands; a later token or cancel from another connection is dropped.
        if (!outcome_) outcome_ = std::move(*outcome);
      }
      // Comes after outcome_ is set, so the accept loop that this wakes finds the decision when it
      // calls decided.
      wake_.request_stop();
    }
    conn.finished = true;
  }

  const std::string state_;
  const std::chrono::milliseconds limit_;
  std::stop_source wake_;
  std::stop_callback<std::function<void()>> on_stop_;
  std::mutex mu_;
  std::optional<CallbackOutcome> outcome_;
  std::deque<std::unique_ptr<Connection>> live_;  // oldest first; used by the accepting thread only
};

}  // namespace

void CloudAccount::await_sign_in(LoopbackListener listener, std::string state, std::stop_token stop) {
  // One deadline covers the whole wait, so stray or stalled connections do not extend it.
  const auto deadline = SteadyClock::now() + options_.sign_in_window;
  CallbackConnections connections(std::move(state), options_.connection_limit, stop);
  std::optional<CallbackOutcome> outcome;
  for (;;) {
    // A decision wakes the accept, as a stop does.
    auto accepted = listener.accept(deadline, connections.wake_token());
    // A stop outranks the rest: a cancelled or replaced sign-in leaves without recording an error.
    if (stop.stop_requested()) return;
    // Checked before the accept's own error or timeout, so a token that came in just as the window
    // closed is not reported as a timeout.
    if ((outcome = connections.decided())) break;
    if (!accepted) {
      connections.stop_all();
      return record_failure(accepted.error());
    }
    if (!*accepted) {
      connections.stop_all();
      return record_failure(base::Error("Sign-in timed out. Start it again from Plexa."));
    }
    connections.serve(**accepted);
  }
  connections.stop_all();
  listener.close();
  if (outcome->kind == CallbackOutcome::Kind::Cancelled)
    return record_failure(base::Error("Sign-in was cancelled in the browser."));
  auto done = finish_sign_in(outcome->token, stop);
  if (!done && !stop.stop_requested()) record_failure(done.error());
}

// Reading the account first proves the token: if the service refuses it, neither token nor account
// is stored. A stop is honoured up to the store section; past that point it is no longer looked
// at.
base::Status CloudAccount::finish_sign_in(const std::string& token, std::stop_token stop) {
  CloudClient client(token, options_.api_url());
  Me me = PLEXA_TRY(client.me(stop));
  if (stop.stop_requested()) return base::ok();
  return engine_->with_store([&](store::Store& s) -> base::Status {
    auto account = PLEXA_TRY(stored_account(s));
    auto chosen = choose_workspace(account.workspace_id, me.workspaces);
    // The token goes first, so a failed secret write leaves the old account record in place.
    PLEXA_TRY(engine_->secrets()->set(kTokenSecret, token));
    return s.put_json(kAccountKey, store::AccountInfo{me.email, me.workspaces, chosen});
  });
}

base::Result<AccountStatus> CloudAccount::account_status() {
  auto account = PLEXA_TRY(engine_->with_store(stored_account));
  auto token = engine_->secrets()->get(kTokenSecret);
  AccountStatus status;
  {
    std::lock_guard lock(login_mu_);
    // pending_ outlives its task, so the flag tells a waiting sign-in from an ended one.
    status.login_pending = pending_ && !pending_->finished->load();
    status.login_error = login_error_;
  }
  status.signed_in = token.has_value();
  status.email = std::move(account.email);
  status.workspaces = std::move(account.workspaces);
  status.workspace_id = std::move(account.workspace_id);
  status.expires_at = token ? jwt_expiry(*token) : std::nullopt;
  status.console_url = options_.console_url();
  return status;
}

base::Status CloudAccount::select_workspace(const std::string& workspace_id) {
  return engine_->with_store([&](store::Store& s) -> base::Status {
    auto account = PLEXA_TRY(stored_account(s));
    bool known = false;
    for (const auto& w : account.workspaces) known = known || w.id == workspace_id;
    if (!known) return base::Error("not one of this account's workspaces");
    account.workspace_id = workspace_id;
    return s.put_json(kAccountKey, account);
  });
}

base::Status CloudAccount::sign_out() {
  // This waits for the task, so a sign-in under way cannot write its token after the removal
  // below.
  cancel_sign_in();
  {
    std::lock_guard lock(login_mu_);
    login_error_.reset();
  }
  // A token that cannot be removed ends the sign-out here, with the account still stored.
  PLEXA_TRY(engine_->secrets()->remove(kTokenSecret));
  return engine_->with_store([](store::Store& s) { return s.put_json(kAccountKey, store::empty_account()); });
}

base::Result<CloudClient> CloudAccount::cloud_client() {
  auto token = engine_->secrets()->get(kTokenSecret);
  if (!token) return base::Error("Sign in to Tenvo first.");
  return CloudClient(std::move(*token), options_.api_url());
}

base::Result<std::optional<std::string>> CloudAccount::refresh_account(const Me& me) {
  return engine_->with_store([&](store::Store& s) -> base::Result<std::optional<std::string>> {
    auto account = PLEXA_TRY(stored_account(s));
    auto chosen = choose_workspace(account.workspace_id, me.workspaces);
    PLEXA_TRY(s.put_json(kAccountKey, store::AccountInfo{me.email, me.workspaces, chosen}));
    return chosen;
  });
}

base::Result<std::vector<Deployment>> CloudAccount::cloud_deployments(std::stop_token stop) {
  CloudClient client = PLEXA_TRY(cloud_client());
  Me me = PLEXA_TRY(client.me(stop));
  auto chosen = PLEXA_TRY(refresh_account(me));
  std::vector<Deployment> list;
  if (!chosen) return list;
  auto answer = PLEXA_TRY(client.get_json("/api/deployments?teamId=" + percent_encode(*chosen), stop));
  if (answer.is_object())
    if (auto it = answer.find("deployments"); it != answer.end() && it->is_array())
      for (const auto& item : *it)
        if (auto d = parse_deployment(item)) list.push_back(std::move(*d));

  const bool changed = engine_->update_configs([&](std::vector<store::ProviderConfig>& configs) {
    bool any = false;
    for (auto& config : configs) {
      auto* t = config.get<store::ProviderConfig::Tenvo>();
      if (!t || !t->deployment_id) continue;
      for (const auto& d : list) {
        if (d.id != *t->deployment_id) continue;
        if (d.endpoint_url && t->base_url != d.endpoint_url) {
          t->base_url = d.endpoint_url;
          any = true;
        }
        break;
      }
    }
    return any;
  });
  if (changed) PLEXA_TRY(engine_->save_providers());

  // Read again after the update. When several connections link one deployment, the first in the
  // list gives its id.
  const auto configs = engine_->configs();
  for (auto& d : list) {
    for (const auto& config : configs)
      if (links(config, d.id)) {
        d.connection_id = config.id();
        break;
      }
  }
  return list;
}

base::Status CloudAccount::link_deployment(const std::string& deployment_id, const std::string& api_key,
                                           std::stop_token stop) {
  const std::string key(base::utf8::trim(api_key));
  if (key.empty()) return base::Error("Paste the deployment's API key.");
  // This also refreshes the stored account. `found` points into `list`, so `list` must outlive its
  // use.
  auto list = PLEXA_TRY(cloud_deployments(stop));
  const Deployment* found = nullptr;
  for (const auto& d : list)
    if (d.id == deployment_id) {
      found = &d;
      break;
    }
  if (!found) return base::Error("That deployment is not in the selected workspace.");
  // The id follows from the deployment's, so linking deployment d1 again yields "tenvo-d1" again
  // and replaces the earlier connection instead of adding a second.
  store::ProviderConfig record{store::ProviderConfig::Tenvo{
      "tenvo-" + found->id, "Tenvo \xC2\xB7 " + found->name, found->id, found->endpoint_url, key}};
  {
    auto probe = providers::build_provider(record);
    // Just this one answer blocks the link. Other failures pass, so a deployment that is not up
    // yet or has no endpoint can still be linked.
    if (probe->status(stop).error == std::optional<std::string>("API key rejected"))
      return base::Error(
          "The deployment rejected that API key. Use the key shown when it was created, or rotate it in the "
          "console.");
  }
  return engine_->add_provider(std::move(record));
}

}  // namespace plexa::tenvo_account
