#pragma once
// Engine operations behind the page's chat and agent commands: each takes the
// store lock only around its own store calls.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "store/agent.hpp"
#include "tools/local_tools.hpp"

namespace plexa::engine {

inline constexpr std::string_view kNewTaskTitle = "New task";

// A new chat of the agent ("default" when none) titled "New task"; its id.
base::Result<std::string> new_chat(Engine& engine, const std::optional<std::string>& agent_id);

// Stores an agent from the page and returns it as stored: a new agent gets an
// id and a creation time, a stored one keeps its creation time, a blank
// workspace becomes the folder named after the agent, adjacent repeated tool
// groups collapse.
base::Result<store::Agent> save_agent(Engine& engine, store::Agent agent);

// The agent's workspace as the file tools see it, for the page's own reads of
// its files: paths are resolved and opened beneath it as the tools do (the
// folder is created when missing). Refuses an unknown agent.
base::Result<tools::LocalTools> workspace_files(Engine& engine, const std::string& agent_id);

}  // namespace plexa::engine
