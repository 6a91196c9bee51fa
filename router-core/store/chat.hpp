#pragma once
// What the store returns for chats, messages and compressed chunks, and the
// file attachment the send command receives.

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/record_deferred.hpp"
#include "store/roles.hpp"
#include "store/route.hpp"
#include "store/run_step.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plexa::store {

struct ChatSummary {
  std::string id;
  std::string title;
  std::int64_t updated_at = 0;
  std::string agent_id;
  std::optional<std::string> preview;
  std::optional<Role> preview_role;
  std::optional<ApprovalMode> approval_mode;

  std::string serialize() const;
  bool operator==(const ChatSummary&) const = default;
};

class Store;

struct StoredMessage {
  std::int64_t id = 0;
  Role role = Role::User;
  std::string content;
  std::vector<std::string> images;  // base64, no data-URL prefix
  std::optional<std::string> model;  // text key of the model that answered
  std::int64_t created_at = 0;

  // A listed message keeps its route and steps as the stored text until
  // they are first looked at.
  const std::optional<RouteDecision>& route() const { return route_.get(); }
  std::optional<RouteDecision>& route() { return route_.get(); }
  const std::vector<RunStep>& steps() const { return steps_.get(); }  // "steps" is left out when empty
  std::vector<RunStep>& steps() { return steps_.get(); }

  base::Result<std::string> serialize() const;
  bool operator==(const StoredMessage&) const = default;

 private:
  friend class Store;
  friend struct StoredMessageAccess;  // the store's row reader
  friend struct base::record::Schema<StoredMessage>;
  base::record::Deferred<std::optional<RouteDecision>, RouteDecision> route_;
  base::record::Deferred<std::vector<RunStep>> steps_;
};

struct Chunk {
  std::uint32_t seq = 0;
  std::int64_t first_msg = 0;
  std::int64_t last_msg = 0;
  std::uint32_t messages = 0;
  std::string title;
  std::string summary;
  std::int64_t created_at = 0;

  std::string serialize() const;
  bool operator==(const Chunk&) const = default;
};

// A non-image file sent with a message; only read, never stored.
struct Attachment {
  std::string name;
  std::string data;  // base64 of the file's bytes

  static base::Result<Attachment> from_value(const nlohmann::json& value);
  bool operator==(const Attachment&) const = default;
};

}  // namespace plexa::store

namespace plexa::base::record {

template <>
struct Schema<store::ChatSummary> {
  using T = store::ChatSummary;
  static constexpr std::string_view name = "ChatSummary";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),           field("title", &T::title),
                 field("updated_at", &T::updated_at), field("agent_id", &T::agent_id),
                 field("preview", &T::preview), field("preview_role", &T::preview_role),
                 field("approval_mode", &T::approval_mode)};
};

template <>
struct Schema<store::StoredMessage> {
  using T = store::StoredMessage;
  static constexpr std::string_view name = "StoredMessage";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),         field("role", &T::role),
                 field("content", &T::content), field("images", &T::images),
                 field("model", &T::model),   field("route", &T::route_),
                 field("steps", &T::steps_, with_default, omit_empty), field("created_at", &T::created_at)};
};

template <>
struct Schema<store::Chunk> {
  using T = store::Chunk;
  static constexpr std::string_view name = "Chunk";
  static constexpr auto fields =
      std::tuple{field("seq", &T::seq),         field("first_msg", &T::first_msg), field("last_msg", &T::last_msg),
                 field("messages", &T::messages), field("title", &T::title),       field("summary", &T::summary),
                 field("created_at", &T::created_at)};
};

template <>
struct Schema<store::Attachment> {
  using T = store::Attachment;
  static constexpr std::string_view name = "Attachment";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("data", &T::data)};
};

}  // namespace plexa::base::record
