/*
 * Creates chats, saves agents and opens an agent's workspace for file tools, reading and writing
 * agents and chats through the engine's store; a missing agent comes back as an error, except in a
 * save, which stores it under the id given.
 */
#include "engine/chat_services.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "engine/agent_folders.hpp"
#include "tools/local_tools.hpp"

namespace plexa::engine {

base::Result<std::string> new_chat(Engine& engine, const std::optional<std::string>& agent_id) {
  // The id comes from the clock before the lock, so two calls in one tick
  // meet the database's uniqueness check rather than each other.
  const std::string id = base::make_id('c');
  const std::string agent = agent_id.value_or("default");
  // Lookup and creation share one store call, so the agent found is the one the chat is created
  // for.
  PLEXA_TRY(engine.with_store([&](store::Store& s) -> base::Status {
    auto found = PLEXA_TRY(s.get_agent(agent));
    if (!found) return base::Error("unknown agent " + agent);
    return s.create_chat(id, kNewTaskTitle, agent);
  }));
  return id;
}

base::Result<store::Agent> save_agent(Engine& engine, store::Agent agent) {
  if (base::utf8::trim(agent.name).empty()) return base::Error("an agent needs a name");
  return engine.with_store([&](store::Store& s) -> base::Result<store::Agent> {
    if (!agent.id.empty()) {
      auto stored = PLEXA_TRY(s.get_agent(agent.id));
      // An edit can't move the creation time: the stored value replaces whatever the caller sent.
      if (stored) agent.created_at = stored->created_at;
    } else {
      agent.id = base::make_id('a');
      // Nanoseconds to whole milliseconds: 1,500,000,000 becomes 1500.
      agent.created_at = static_cast<std::int64_t>(base::now_ns() / 1'000'000);
    }
    // Must follow the id assignment above, since the default folder name is built from the id too.
    // A workspace of only blanks counts as none.
    if (base::utf8::trim(agent.workspace).empty()) {
      agent.workspace = (engine.agents_dir() / agent_folder_name(agent.name, agent.id)).string();
    }
    auto& tools = agent.tools;
    tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
    PLEXA_TRY(s.save_agent(agent));
    return agent;
  });
}

base::Result<tools::LocalTools> workspace_files(Engine& engine, const std::string& agent_id) {
  auto agent = PLEXA_TRY(engine.with_store([&](store::Store& s) { return s.get_agent(agent_id); }));
  // A failed lookup has already returned above; this is a lookup that worked but found no agent.
  if (!agent) return base::Error("unknown agent");
  return tools::LocalTools::create(engine.agent_workspace(*agent), false, false);
}

}  // namespace plexa::engine
