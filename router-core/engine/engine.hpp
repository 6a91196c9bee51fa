#pragma once
// The one long-lived object of the core: the database, the connections and
// their provider objects, the settings, the model catalogue, the classifiers,
// the recent model failures, the pending approvals, the agents folder and the
// secret store. Shared by reference counting between the command handlers,
// the stream tasks of chat turns and the routine scheduler.
//
// Locking: `store_mu_` guards the one SQLite connection and is held only
// around store calls, never across a network request, a tool run, a secret
// store call or a wait. The reader-writer locks guard one field each, are
// never held two at a time, and never across a listing or a handshake.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/secret_store.hpp"
#include "engine/catalogue.hpp"
#include "engine/memory.hpp"
#include "providers/chat.hpp"
#include "providers/model_info.hpp"
#include "providers/provider.hpp"
#include "router/classifier.hpp"
#include "store/agent.hpp"
#include "store/chat.hpp"
#include "store/model_ref.hpp"
#include "store/plugin.hpp"
#include "store/provider_config.hpp"
#include "store/roles.hpp"
#include "store/route.hpp"
#include "store/run_step.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"
#include "store/stream_event.hpp"
#include "tools/tool.hpp"
#include "tools/mcp/plugin.hpp"
#include "tools/tool_set.hpp"
#include "tools/web/search.hpp"

namespace plexa::engine {

struct ChunkJob;

using Clock = std::chrono::steady_clock;
using EventSender = base::Sender<store::StreamEvent>;

inline constexpr auto kCatalogueMaxAge = std::chrono::seconds(60);
inline constexpr auto kFailureMemory = std::chrono::seconds(600);
inline constexpr std::size_t kFailureTextChars = 300;
inline constexpr int kMaxToolSteps = 30;
inline constexpr std::size_t kToolOutputForModel = 24'000;
// Why a turn of a chat deleted while it ran keeps nothing.
inline constexpr const char* kChatDeletedText = "this chat was deleted, so nothing of this answer was kept";

struct ModelFailure {
  Clock::time_point at;
  std::string error;
};

struct ConnectionProbe {
  store::ProviderConfig config;
  store::ProviderKind kind;
  std::string label;
  std::optional<providers::ProviderStatus> status;  // none while its check runs
  std::vector<providers::ModelInfo> models;
  bool pending = false;  // its status or its listing had not answered when the probe went on
};

// The result of one model request.
struct ModelReply {
  std::string text;
  std::vector<store::ToolCall> tool_calls;
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  bool cancelled = false;
  std::optional<base::Error> error;
};

// What the gate decided for one tool call.
struct GateOutcome {
  enum class Kind { Run, Output, Stop } kind = Kind::Run;
  tools::ToolOutput output;  // for Output
  store::Agent agent;        // the agent record read for this call
};

// What a test or the program may change about how the engine is built.
struct EngineOptions {
  // Builds one provider object from a record with its key.
  std::function<providers::SharedProvider(const store::ProviderConfig&)> build_provider;
  // The local Ollama server probed on the very first start.
  std::string local_ollama_url = "http://127.0.0.1:11434";
  // The command-line agents found on this machine.
  std::function<std::vector<store::ProviderConfig>()> detect_agents;
  // Monotonic clock for the catalogue cache and the failure memory.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Overrides the agents folder (tests); the default follows HOME.
  std::optional<std::filesystem::path> agents_dir;
  // Classifiers to use instead of loading them from the model folder.
  std::optional<std::vector<std::shared_ptr<const router::Classifier>>> classifiers;
  // How long a plugin server may take for its handshake.
  std::chrono::milliseconds plugin_start_limit = std::chrono::seconds(60);
  // How long after a connection's listing or status check began a message
  // or the connections page waits for it before going on without it.
  std::chrono::milliseconds listing_wait = std::chrono::milliseconds(500);
  // Tests: runs inside `approve`, after the pending entry is taken and
  // before the answer is sent, to widen that window.
  std::function<void()> between_approval_steps;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  using Options = EngineOptions;
  ~Engine();

  static base::Result<std::shared_ptr<Engine>> open(const std::filesystem::path& data_dir,
                                                    const std::optional<std::filesystem::path>& model_dir,
                                                    std::shared_ptr<base::SecretStore> secrets,
                                                    Options options = {});

  // Runs fn(Store&) while holding the store lock.
  template <class Fn>
  auto with_store(Fn&& fn) {
    std::lock_guard lock(store_mu_);
    return fn(store_);
  }

  // ---- settings and connections ----
  store::Settings settings() const;
  // Writes the settings under "settings", then replaces the engine's copy.
  base::Status update_settings(store::Settings settings);
  base::Status add_provider(store::ProviderConfig config);
  // Removes every connection with that id and its stored key, then saves.
  base::Status remove_provider(const std::string& id);
  // Writes the connection list as it is now, rebuilds the provider objects
  // and empties the catalogue. A save that finds a newer list already
  // written (a later edit's save overtook it) leaves that one in place.
  base::Status save_providers();
  std::vector<store::ProviderConfig> configs() const;
  // Replaces the whole connection list, then saves it. Never copy the list,
  // edit the copy and hand it back here: an edit made in between is lost;
  // update_configs is for edits.
  base::Status replace_configs(std::vector<store::ProviderConfig> configs);
  // Edits the connection list in place under its write lock, without saving;
  // fn gives whether it changed anything, and so does this.
  bool update_configs(const std::function<bool(std::vector<store::ProviderConfig>&)>& fn);
  std::optional<providers::SharedProvider> lookup_provider(const std::string& id) const;

  // ---- model catalogue ----
  // The catalogue, each connection listed anew once its list is 60 s old,
  // all at once; a connection that has not answered within the listing wait
  // is left out (or gives its earlier list) and fills in when it answers.
  // Empty when `stop` came first.
  std::vector<providers::ModelInfo> candidates(const std::optional<store::ModelRef>& pinned,
                                               std::stop_token stop = {});
  // Model key -> failure text, pruned of entries 600 s old.
  std::map<std::string, std::string> recent_failures();
  // Every connection's status and models, waiting for each within the
  // listing wait; what has not answered comes back pending and goes on.
  // Fails only when stopped or shut down ("cancelled").
  base::Result<std::vector<ConnectionProbe>> probe_connections(std::stop_token stop = {});

  // ---- the end of the program ----
  // Stops the listings, status checks and routine runs, refuses new ones,
  // and waits for them until `deadline`. What was still running then.
  struct ShutdownReport {
    std::size_t listings = 0;
    std::size_t routine_runs = 0;
    bool clean() const { return listings == 0 && routine_runs == 0; }
  };
  ShutdownReport shutdown(Clock::time_point deadline);
  // Requested by shutdown.
  std::stop_token stopping() const { return shutdown_.get_token(); }
  // Routine runs register here, so shutdown can stop and wait for them
  // (routines.cpp).
  struct RoutineRuns;
  RoutineRuns& routine_runs() { return *routine_runs_; }
  // The first call loads the classifier model (other callers wait for it).
  std::shared_ptr<const router::Router> router() const;

  // ---- the chat turn ----
  base::Status send(const std::string& chat_id, std::string content, std::vector<std::string> images,
                    const std::vector<store::Attachment>& files, std::optional<store::ModelRef> pinned,
                    EventSender events, std::stop_token stop = {});
  base::Status submit_message(const std::string& chat_id, const std::string& content,
                              const std::vector<std::string>& images, std::optional<store::ModelRef> pinned,
                              EventSender events, bool attended, std::stop_token stop = {});
  // Without a model the turn runs unpinned and no override is recorded.
  base::Status rerun(const std::string& chat_id, const std::optional<store::ModelRef>& model, EventSender events,
                     std::stop_token stop = {});
  base::Status run_turn(const std::string& chat_id, std::optional<store::ModelRef> pinned, EventSender events,
                        bool attended, std::stop_token stop = {});

  // The chat's chunks and the messages after them, compressing the oldest
  // messages first when the turn would pass the settings' threshold. Never
  // fails; see memory.hpp.
  Compaction compact_history(const std::string& chat_id, const std::vector<store::StoredMessage>& history,
                             const store::Settings& settings, EventSender& events, std::stop_token stop = {});
  // Each chunk's transcript and extract, in chunk order.
  static std::vector<ChunkJob> chunk_transcript(const std::vector<MessageChunk>& chunks);

  // Tool groups of one turn: the tool set, the definitions offered, notices.
  struct TurnTools {
    tools::ToolSet set;
    std::vector<store::ToolDef> definitions;
    std::vector<std::string> notices;
  };
  TurnTools build_tools(const store::Agent& agent, const store::Settings& settings, std::stop_token stop = {});
  // The backends of the "web" group in the order a search tries them; never
  // empty, always ending with DuckDuckGo and Wikipedia (web_group.cpp).
  std::vector<tools::web::SearchBackend> search_backends(const store::Settings& settings) const;

  // The user's answer for a pending approval.
  base::Status approve(const std::string& call_id, store::Approval decision);
  std::size_t pending_approvals() const;

  // One streamed request to one model; errors only for an unknown connection.
  // Given the turn (non-zero), each tool call gets the id that turn claims
  // for it before the `tool_call` event leaves, so the page, the approval,
  // the result and the stored step all know the call by one id. A stop
  // returns within a quarter second, even from a provider that ignores it.
  base::Result<ModelReply> request_model(const store::ModelRef& model, const providers::ChatRequest& request,
                                         EventSender& events, std::stop_token stop, std::uint64_t turn = 0);
  // The first request of a turn: falls back while a model fails before output.
  base::Result<std::pair<ModelReply, store::ModelRef>> request_with_fallback(
      const std::vector<store::ModelRef>& candidates, const providers::ChatRequest& request, EventSender& events,
      std::stop_token stop, std::uint64_t turn = 0);

  // ---- plugin servers (plugins.cpp) ----
  // The running server of the enabled plugin `id`, reused while its record
  // and secrets are unchanged and it runs, else started anew (always with
  // `restart`); null when no enabled plugin has that id.
  // The handshake ends at the start-up limit or at `stop`, whichever comes
  // first; no lock is held across it.
  base::Result<std::shared_ptr<tools::mcp::McpPlugin>> connect_plugin(const std::string& id, bool restart = false,
                                                                      std::stop_token stop = {});
  // Forgets the running server of `id`; it stops once no turn holds it.
  void drop_plugin(const std::string& id);

  const std::filesystem::path& agents_dir() const { return agents_dir_; }
  std::filesystem::path agent_workspace(const store::Agent& agent) const;
  const std::shared_ptr<base::SecretStore>& secrets() const { return secrets_; }

 private:
  Engine(store::Store store, std::shared_ptr<base::SecretStore> secrets, Options options);

  base::Status run_steps(const std::string& chat_id, const store::RouteDecision& decision,
                         providers::ChatRequest& request, EventSender& events, store::ModelRef& current,
                         std::uint32_t& input_tokens, std::uint32_t& output_tokens, std::vector<store::RunStep>& steps,
                         const store::Agent& agent, const tools::ToolSet& tools, bool attended, std::stop_token stop);
  // The route decision, or none when the stream was stopped before it came.
  std::optional<base::Result<store::RouteDecision>> route_unless_stopped(
      const providers::ChatRequest& request, const std::vector<providers::ModelInfo>& cands,
      const store::Settings& settings, std::stop_token stop);
  GateOutcome approval_gate(const std::string& chat_id, const std::string& agent_id, const store::ToolCall& call,
                            EventSender& events, bool attended, std::stop_token stop);
  // Gives each tool call an id no other running turn is using, so an answer
  // can only ever release the call it was given for.
  std::string claim_call_id(const std::string& id, std::uint64_t turn);
  void release_call_ids(std::uint64_t turn);
  std::map<std::string, providers::SharedProvider> build_provider_map(
      const std::vector<store::ProviderConfig>& keyed) const;
  Options options_;
  mutable std::mutex store_mu_;
  store::Store store_;
  // The model catalogue and the listings and status checks that fill it.
  Catalogue catalogue_;

  mutable std::shared_mutex providers_mu_;
  std::map<std::string, providers::SharedProvider> providers_;
  mutable std::shared_mutex configs_mu_;
  std::vector<store::ProviderConfig> configs_;
  std::uint64_t configs_version_ = 0;  // under configs_mu_; one more for every edit
  std::uint64_t saved_version_ = 0;    // under store_mu_; the version kv "providers" holds
  std::uint64_t providers_version_ = 0;  // under providers_mu_; the version providers_ was built from
  // Held across the key and the list step of adding or removing a
  // connection, so the secret store and the list change together; no other
  // lock is taken inside it but the list's write lock.
  std::mutex connection_edits_mu_;
  mutable std::shared_mutex settings_mu_;
  store::Settings settings_;
  // Requested when the program ends or the engine goes: routine runs and
  // held commands stop.
  std::stop_source shutdown_;
  std::shared_ptr<RoutineRuns> routine_runs_;
  mutable std::shared_mutex router_mu_;
  mutable std::shared_ptr<const router::Router> router_;  // set once, by the first router()
  mutable std::once_flag router_loaded_;
  std::optional<std::filesystem::path> model_dir_;  // the classifier model folder, if any
  mutable std::shared_mutex failures_mu_;
  std::map<std::string, std::pair<store::ModelRef, ModelFailure>> failures_;

  struct Pending {
    base::OneShotSender<store::Approval> answer;
  };
  mutable std::mutex approvals_mu_;
  std::map<std::string, Pending> approvals_;
  std::map<std::string, std::uint64_t> call_owner_;  // call id -> turn
  std::atomic<std::uint64_t> next_turn_{1};

  std::filesystem::path agents_dir_;
  std::shared_ptr<base::SecretStore> secrets_;

  struct RunningPlugin {
    store::PluginConfig config;  // as started: env holds the secret values
    std::shared_ptr<tools::mcp::McpPlugin> plugin;
  };
  // Held for one lookup or one change of the table, never across a
  // start-up; never together with store_mu_.
  std::mutex plugins_mu_;
  std::map<std::string, RunningPlugin> plugins_;
};

// "No enabled model supports tools, …" when true; none otherwise.
std::optional<std::string> no_tool_model_notice(bool none_usable);
// "<name> can't use tools, so this reply is chat only."
std::optional<std::string> cannot_use_tools_notice(const providers::ModelInfo* pinned_without_tools);

}  // namespace plexa::engine
