/*
 * Defines the agent record and the field table that drives its JSON form. Reading and writing both
 * go through that table, so a member added to the struct but not to the table would be neither
 * stored nor restored.
 */
#pragma once
// A named assistant the user keeps, stored as JSON in the agents table.

#include "base/error.hpp"
#include "base/record.hpp"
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
  // The one field a read must find, though an empty text is accepted.
  std::string name;
  std::string role;
  std::string description;
  std::string instructions;
  std::string avatar;
  std::string color;
  // None is written as null; null and a missing key both read back as none.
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

template <>
struct plexa::base::record::Schema<plexa::store::Agent> {
  using T = plexa::store::Agent;
  static constexpr std::string_view name = "Agent";
  // The order here is the key order when writing and the position in the array form: ["x","Ada"]
  // gives id "x" and name "Ada", so moving an entry changes what an array means.
  static constexpr auto fields = std::tuple{
      field("id", &T::id, with_default),
      field("name", &T::name),
      field("role", &T::role, with_default),
      field("description", &T::description, with_default),
      field("instructions", &T::instructions, with_default),
      field("avatar", &T::avatar, with_default),
      field("color", &T::color, with_default),
      field("model", &T::model, with_default),
      field("tools", &T::tools, with_default),
      field("auto_approve", &T::auto_approve, with_default),
      field("workspace", &T::workspace, with_default),
      field("department", &T::department, with_default),
      field("created_at", &T::created_at, with_default)};
};
