#pragma once
// What the store returns for chats, messages and compressed chunks, and the
// file attachment the send command receives.

#include "base/error.hpp"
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

struct StoredMessage {
  std::int64_t id = 0;
  Role role = Role::User;
  std::string content;
  std::vector<std::string> images;  // base64, no data-URL prefix
  std::optional<std::string> model;  // text key of the model that answered
  std::optional<RouteDecision> route;
  std::vector<RunStep> steps;        // "steps" is left out when empty
  std::int64_t created_at = 0;

  base::Result<std::string> serialize() const;
  bool operator==(const StoredMessage&) const = default;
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
