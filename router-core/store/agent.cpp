/*
 * Builds the built-in assistant and converts agents to and from JSON, leaving key names, key order
 * and defaults to the Schema in the header.
 */
#include "store/agent.hpp"

namespace plexa::store {

Agent default_agent() {
  // Whatever is not set below keeps its initial value: no model, empty instructions and
  // auto_approve, created_at 0.
  Agent a;
  a.id = "default";
  a.name = "Assistant";
  a.role = "General assistant";
  a.description = "Routes every message to the best enabled model.";
  a.color = "#305AFF";
  a.tools = {"files", "web"};
  return a;
}

}  // namespace plexa::store

namespace plexa::store {

namespace rec = base::record;

std::string Agent::serialize() const { return rec::to_text(*this); }
base::Result<Agent> Agent::from_json(std::string_view text) { return rec::from_text<Agent>(text); }
base::Result<Agent> Agent::from_value(const nlohmann::json& value) { return rec::from_value<Agent>(value); }
std::string Agent::serialize_list(const std::vector<Agent>& agents) { return rec::to_text(agents); }

}  // namespace plexa::store
