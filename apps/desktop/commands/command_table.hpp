#pragma once
// The named commands of the page. Each reads its arguments, runs its body and
// gives the answer: JSON text ("null" for nothing) or the error whose chain
// rejects the page's call.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"

namespace plexa::commands {

using Answer = base::Result<std::string>;
using Handler = Answer (*)(AppState& state, const Args& args, const CallContext& ctx);

struct Command {
  std::string_view name;
  Handler handler;
};

// The table, one part per file of commands.
void add_chat_commands(std::vector<Command>& table);
void add_agent_commands(std::vector<Command>& table);
void add_settings_commands(std::vector<Command>& table);
void add_plugin_commands(std::vector<Command>& table);
void add_cloud_commands(std::vector<Command>& table);
const std::vector<Command>& command_table();

inline const std::string kNull = "null";

// A failed read of a workspace file names the path the page gave.
base::Result<std::string> workspace_file_read_context(base::Result<std::string> read, const std::string& path);
// Whether a link of the page may open in the user's browser: a well-formed
// http, https or mailto address, its scheme in any case; otherwise why not.
base::Status browser_address(std::string_view url);
// Whether opening the file would run it rather than show it; `st` and `fd`
// are the file's, open for reading.
bool opens_as_program(const std::filesystem::path& path, const struct stat& st, int fd);

// The compact JSON of any record the codec knows.
template <class T>
std::string answer_json(const T& value) {
  return base::record::to_text(value);
}

}  // namespace plexa::commands
