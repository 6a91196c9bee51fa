#pragma once
// The database object over the one connection to "router.db". It keeps no
// state besides the connection and has no transactions: every statement
// commits on its own, and operations of several statements rely on the
// caller holding the engine's store lock for their whole run.

#include "base/error.hpp"
#include "store/account.hpp"
#include "store/agent.hpp"
#include "store/chat.hpp"
#include "store/plugin.hpp"
#include "store/provider_config.hpp"
#include "store/roles.hpp"
#include "store/route.hpp"
#include "store/routine.hpp"
#include "store/run_step.hpp"
#include "store/settings.hpp"
#include "store/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::store {

// How each key/value record reads and writes its stored text.
template <class T> struct KvCodec;
template <> struct KvCodec<Settings> {
  static base::Result<Settings> read(std::string_view t) { return Settings::from_json(t); }
  static base::Result<std::string> write(const Settings& v) { return v.to_json(); }
};
template <> struct KvCodec<std::vector<ProviderConfig>> {
  static base::Result<std::vector<ProviderConfig>> read(std::string_view t) { return ProviderConfig::deserialize(t); }
  static base::Result<std::string> write(const std::vector<ProviderConfig>& v) { return ProviderConfig::serialize_list(v); }
};
template <> struct KvCodec<std::vector<PluginConfig>> {
  static base::Result<std::vector<PluginConfig>> read(std::string_view t) { return PluginConfig::list_from_json(t); }
  static base::Result<std::string> write(const std::vector<PluginConfig>& v) { return PluginConfig::serialize_list(v); }
};
template <> struct KvCodec<AccountInfo> {
  static base::Result<AccountInfo> read(std::string_view t) { return AccountInfo::from_json(t); }
  static base::Result<std::string> write(const AccountInfo& v) { return v.serialize(); }
};

class Store {
 public:
  // Creates the folder chain, opens (or creates) the file and migrates it.
  static base::Result<Store> open(const std::filesystem::path& path);
  static base::Result<Store> migrate(sqlite::Connection conn);
  // The data text of the agents row with that id; none when there is no row.
  base::Result<std::optional<std::string>> agent_json(std::string_view id);

  // Chats and messages.
  base::Result<bool> chat_exists(std::string_view chat_id);
  base::Status create_chat(std::string_view chat_id, std::string_view title, std::string_view agent_id);
  base::Status rename_chat(std::string_view chat_id, std::string_view title);
  base::Status delete_chat(std::string_view chat_id);
  // Newest first.
  base::Result<std::vector<ChatSummary>> list_chats();
  // "default" when the chat is missing or has no agent.
  base::Result<std::string> chat_agent_id(std::string_view chat_id);
  base::Result<std::optional<ApprovalMode>> chat_approval_mode(std::string_view chat_id);
  base::Status set_chat_approval_mode(std::string_view chat_id, std::optional<ApprovalMode> mode);
  // The id of the new message. Nothing is written when a value has no JSON form.
  base::Result<std::int64_t> add_message(std::string_view chat_id, Role role, std::string_view content,
                                         const std::vector<std::string>& images,
                                         const std::optional<std::string>& model,
                                         const std::optional<RouteDecision>& route,
                                         const std::vector<RunStep>& steps);
  // Oldest first; one unreadable row fails the whole list.
  base::Result<std::vector<StoredMessage>> list_messages(std::string_view chat_id);
  // The same messages, read the same way, handed to `fn` one at a time in
  // one message that each row overwrites: for a caller that writes each one
  // out (their routes and steps are made ready to write as their stored
  // text), no list is built. An unreadable row, or an error from `fn`, stops
  // the walk and is returned.
  base::Status for_each_message(std::string_view chat_id,
                                const std::function<base::Status(const StoredMessage&)>& fn);
  base::Status delete_last_assistant_message(std::string_view chat_id);

  // Agents.
  base::Result<std::optional<Agent>> get_agent(std::string_view id);
  base::Result<std::vector<Agent>> list_agents();
  base::Status save_agent(const Agent& agent);
  // Refuses "default"; moves the agent's chats to "default" and deletes its routines.
  base::Status delete_agent(std::string_view id);

  // Routines.
  base::Result<std::optional<Routine>> get_routine(std::string_view id);
  // All routines when agent_id is none; sorted by created_at, stable.
  base::Result<std::vector<Routine>> list_routines(const std::optional<std::string>& agent_id);
  base::Status save_routine(const Routine& routine);
  base::Status delete_routine(std::string_view id);

  // Chunks.
  base::Result<Chunk> add_chunk(std::string_view chat_id, std::int64_t first_msg, std::int64_t last_msg,
                                std::uint32_t messages, std::string_view title, std::string_view summary);
  base::Result<std::vector<Chunk>> list_chunks(std::string_view chat_id);

  // Route log.
  base::Result<std::int64_t> log_route(std::string_view prompt, const RouteDecision& decision);
  base::Status record_override(std::string_view prompt, std::string_view model_key);

  // Key/value records.
  base::Result<std::optional<std::string>> kv_get(std::string_view key);
  base::Status kv_put(std::string_view key, std::string_view json_text);

  template <class T>
  base::Result<std::optional<T>> get_json(std::string_view key) {
    auto text = PLEXA_TRY(kv_get(key));
    if (!text) return std::optional<T>();
    return std::optional<T>(PLEXA_TRY(KvCodec<T>::read(*text)));
  }
  template <class T>
  base::Status put_json(std::string_view key, const T& record) {
    const std::string text = PLEXA_TRY(KvCodec<T>::write(record));
    return kv_put(key, text);
  }

  sqlite::Connection& connection() { return db_; }

 private:
  explicit Store(sqlite::Connection db) : db_(std::move(db)) {}
  base::Status seed_default_agent();

  sqlite::Connection db_;
};

}  // namespace plexa::store
