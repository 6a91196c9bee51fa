#include "store/agent.hpp"

namespace plexa::store {

Agent default_agent() {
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
