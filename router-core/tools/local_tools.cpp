/*
 * Describes the workspace tools to a model and runs the one that a call names. definitions()
 * builds a JSON schema for each tool that is switched on, and call() takes a name with its
 * arguments, checks them and passes them to the matching function. Both look at files_ and
 * terminal_, so a tool that isn't offered can't be run either. The names are written separately in
 * the definitions and in call(), and the two must agree.
 */
#include "tools/local_tools.hpp"

#include "tools/command.hpp"
#include "tools/file_tools.hpp"

#include <initializer_list>
#include <utility>

namespace plexa::tools {

namespace {

// A null description leaves that key out of the schema.
struct Prop {
  const char* name;
  const char* type;
  const char* description = nullptr;
};

ToolDef tool_def(const char* name, const char* description, std::initializer_list<Prop> props,
                 std::initializer_list<const char*> required) {
  // Starts as an object, so a tool without properties would still get {} and not null.
  nlohmann::json properties = nlohmann::json::object();
  for (const Prop& p : props) {
    nlohmann::json prop = {{"type", p.type}};
    if (p.description != nullptr) prop["description"] = p.description;
    properties[p.name] = std::move(prop);
  }
  nlohmann::json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // An empty list leaves the key out, as for list_files, where both arguments are optional.
  if (required.size() > 0) {
    nlohmann::json list = nlohmann::json::array();
    for (const char* r : required) list.push_back(r);
    schema["required"] = std::move(list);
  }
  return ToolDef{name, description, std::move(schema)};
}

std::vector<ToolDef> file_definitions() {
  return {
      tool_def("list_files", "List files and folders in your workspace as a tree.",
               {{"path", "string", "Folder relative to the workspace (default \".\")"},
                {"depth", "integer", "Levels to show, 1-6 (default 2)"}},
               {}),
      tool_def("read_file", "Read a text file from your workspace, with line numbers.",
               {{"path", "string"},
                {"offset", "integer", "First line to read (1-based)"},
                {"limit", "integer", "Number of lines (default 2000)"}},
               {"path"}),
      tool_def("write_file",
               "Create or overwrite a file in your workspace. Parent folders are created.",
               {{"path", "string"}, {"content", "string"}}, {"path", "content"}),
      tool_def("edit_file",
               "Replace exact text in a file. old_text must match exactly once unless "
               "replace_all is true.",
               {{"path", "string"},
                {"old_text", "string"},
                {"new_text", "string"},
                {"replace_all", "boolean"}},
               {"path", "old_text", "new_text"}),
      tool_def("search_files",
               "Search file contents in your workspace with a regular expression. Returns "
               "file:line: text.",
               {{"pattern", "string"},
                {"path", "string", "Folder to search (default the whole workspace)"},
                {"ignore_case", "boolean"}},
               {"pattern"}),
  };
}

}  // namespace

ToolDef run_command_definition(const Shell& shell) {
  // The temporary description string lives until this return expression ends, so its c_str() stays
  // valid while tool_def runs.
  return tool_def("run_command", run_command_description(shell).c_str(),
                  {{"command", "string"},
                   {"cwd", "string", "Folder relative to the workspace"},
                   {"timeout_secs", "integer", "Default 120, max 900"}},
                  {"command"});
}

// File tools come first and run_command last. With both switches off the list is empty.
std::vector<ToolDef> LocalTools::definitions() const {
  std::vector<ToolDef> defs;
  if (files_) defs = file_definitions();
  if (terminal_) defs.push_back(run_command_definition(chosen_shell()));
  return defs;
}

ToolOutput LocalTools::call(const std::string& name, const nlohmann::json& input,
                            std::stop_token stop) {
  if (!input.is_object()) return ToolOutput::error("tool arguments must be a JSON object");

  using FileTool = base::Result<ToolOutput> (*)(const LocalTools&, const nlohmann::json&);
  // read_file is missing here because it also takes the stop token and so doesn't fit this
  // signature. It is handled after the loop.
  static constexpr std::pair<const char*, FileTool> kFileTools[] = {
      {"list_files", list_files},   {"write_file", write_file},
      {"edit_file", edit_file},     {"search_files", search_files},
  };

  // The starting value is the answer if nothing below matches. A switched-off tool is skipped and
  // ends up with it too, so the caller gets the same text as for an unknown name.
  base::Result<ToolOutput> result = ToolOutput::error("unknown tool " + name);
  if (files_) {
    for (const auto& [tool_name, run] : kFileTools) {
      if (name == tool_name) result = run(*this, input);
    }
    // An office file may take a while to read; a stop ends it.
    if (name == "read_file") result = read_file(*this, input, stop);
  }
  if (terminal_ && name == "run_command") result = run_command(*this, input, chosen_shell(), stop);

  // Failures come in two forms: an error in the Result is turned into an output here, while a tool
  // that returns ToolOutput::error itself passes through the line below unchanged.
  if (!result.ok()) return ToolOutput::from_error(result.error());
  return std::move(result).take_value();
}

}  // namespace plexa::tools
