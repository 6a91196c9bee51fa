#pragma once
// Where agents work: the root of all agent workspaces, the rule that turns a
// name into a folder name, and an agent's own folder. Nothing here touches
// the file system; the tools create a folder when they are built on it.

#include <filesystem>
#include <string>
#include <string_view>

#include "store/agent.hpp"

namespace plexa::engine {

// $HOME/Agents, else $USERPROFILE/Agents, else <temporary folder>/agents.
std::filesystem::path agents_root();
// Trimmed, ASCII capitals lowered, other letters and digits kept, everything
// else a single "-" between pieces; the fallback when nothing is left.
std::string agent_folder_name(std::string_view name, std::string_view fallback);
void agent_folder_chars(std::string_view text, std::string& out);
// The agent's own workspace setting ("~/" expanded), or the folder under the
// root named after the agent.
std::filesystem::path agent_workspace(const std::filesystem::path& agents_dir, const store::Agent& agent);

}  // namespace plexa::engine
