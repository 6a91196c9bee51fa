#pragma once
// The tool group for files and terminal, confined to one agent's workspace.
// Every path a model writes goes through resolve() before anything touches
// the disk; the record holds no state besides the folder and its switches.

#include "base/error.hpp"
#include "tools/tool.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace plexa::tools {

class LocalTools : public ToolProvider {
 public:
  // Creates the folder (and missing parents) and keeps its canonical form.
  static base::Result<LocalTools> create(const std::filesystem::path& folder, bool files,
                                         bool terminal);

  // An absolute path inside the workspace for a path the model wrote, or the
  // refusal the model reads. Links are resolved before the check, so a link
  // inside the workspace that leads elsewhere is refused. Creates nothing.
  base::Result<std::filesystem::path> resolve(std::string_view path) const;
  // The refusal resolve() gives for `path` when it leads outside.
  base::Error outside(std::string_view path) const;

  // The path below the workspace joined with "/", "" for the workspace itself,
  // and the full path for anything else.
  std::string display_path(const std::filesystem::path& path) const;

  // Whether `path` (already normalised) is the workspace or below it, by
  // whole components.
  bool contains(const std::filesystem::path& path) const;

  const std::filesystem::path& workspace() const { return workspace_; }
  bool files() const { return files_; }
  bool terminal() const { return terminal_; }

  std::vector<ToolDef> definitions() const override;
  ToolOutput call(const std::string& name, const nlohmann::json& input,
                  std::stop_token stop = {}) override;

 private:
  LocalTools(std::filesystem::path workspace, bool files, bool terminal)
      : workspace_(std::move(workspace)), files_(files), terminal_(terminal) {}

  std::filesystem::path workspace_;
  bool files_ = false;
  bool terminal_ = false;
};

}  // namespace plexa::tools
