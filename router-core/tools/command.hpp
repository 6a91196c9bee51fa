#pragma once
// run_command: the model's command in a generated script file, run by the
// shell this machine really has (PowerShell when pwsh is on the PATH, bash
// otherwise) in the workspace, under a time-out, with bounded output.

#include "base/error.hpp"
#include "base/process.hpp"
#include "tools/local_tools.hpp"
#include "tools/tool.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace plexa::tools {

struct Shell {
  enum class Kind { pwsh, bash };
  Kind kind = Kind::bash;
  std::filesystem::path program;  // what is started
};

// pwsh when a search of `path_value` (none: our PATH) finds it, else /bin/bash.
Shell detect_shell(std::optional<std::string_view> path_value = std::nullopt);
// The choice made by the first caller and kept for the rest of the run.
const Shell& chosen_shell();

// The sentence that tells a model which system and shell it talks to; the
// tool description carries it and the system prompt may repeat it.
std::string platform_sentence(const Shell& shell);
std::string run_command_description(const Shell& shell);
ToolDef run_command_definition(const Shell& shell);

// The script file's text for `command` (byte-order mark and CR LF lines for
// PowerShell; LF lines for bash).
std::string command_script(const Shell& shell, std::string_view command);

// A process description for a program text, not yet started: a bare name
// without an extension is looked up on the PATH (left as written when not
// found); anything else is used as written. Everything else is the caller's.
base::ProcessOptions command(std::string_view program);

// timeout_secs as the call gives it: 1 to 900, 120 when absent or unusable.
std::uint64_t command_timeout_secs(const nlohmann::json& input);

base::Result<ToolOutput> run_command(const LocalTools& tools, const nlohmann::json& input,
                                     const Shell& shell, std::stop_token stop = {});

// Removes the script files that runs of this program which were killed while
// a command ran left in the temporary folder (`folder`, when given).
void clear_stale_command_scripts(const std::filesystem::path& folder = {});

}  // namespace plexa::tools
