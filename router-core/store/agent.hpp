#pragma once
// A named assistant the user keeps, stored as JSON in the agents table.

#include "base/error.hpp"
#include "store/model_ref.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::store {

struct Agent {
  std::string id;
  std::string name;
  std::string role;
  std::string description;
  std::string instructions;
  std::string avatar;
  std::string color;
  std::optional<ModelRef> model;
  std::vector<std::string> tools;
  std::vector<std::string> auto_approve;
  std::string workspace;
  std::string department;
  std::int64_t created_at = 0;

  std::string serialize() const;
  static base::Result<Agent> from_json(std::string_view text);
  static base::Result<Agent> from_value(const nlohmann::json& value);
  static std::string serialize_list(const std::vector<Agent>& agents);

  bool operator==(const Agent&) const = default;
};

// A fresh copy of the built-in agent "default".
Agent default_agent();

}  // namespace plexa::store
