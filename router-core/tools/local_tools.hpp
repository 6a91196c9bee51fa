#pragma once
// The tool group for files and terminal, confined to one agent's workspace.
// Every path a model writes goes through resolve() before anything touches
// the disk; the record holds no state besides the folder and its switches.

#include "base/beneath.hpp"
#include "base/error.hpp"
#include "tools/tool.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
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
  // and the full path for anything else; control characters in names are
  // written out (shown_name), so the text is always one line.
  std::string display_path(const std::filesystem::path& path) const;

  // Whether `path` (already normalised) is the workspace or below it, by
  // whole components.
  bool contains(const std::filesystem::path& path) const;

  // Opens a path resolve() gave beneath the workspace's own descriptor,
  // refusing a link anywhere below the workspace, so a folder swapped for a
  // link after resolve() can not carry the call outside; the swap makes the
  // open fail with "Too many levels of symbolic links (os error 40)" instead.
  // O_NOFOLLOW and O_CLOEXEC are always added.
  base::Result<base::UniqueFd> open(const std::filesystem::path& resolved, int flags,
                                    mode_t mode = 0) const;
  // As open() for the folder `resolved`, creating it and its missing parents
  // below the workspace first; a handle (O_PATH) to it.
  base::Result<base::UniqueFd> make_folders(const std::filesystem::path& resolved) const;

  const std::filesystem::path& workspace() const { return workspace_; }
  bool files() const { return files_; }
  bool terminal() const { return terminal_; }

  std::vector<ToolDef> definitions() const override;
  ToolOutput call(const std::string& name, const nlohmann::json& input,
                  std::stop_token stop = {}) override;

 private:
  LocalTools(std::filesystem::path workspace, std::shared_ptr<const base::UniqueFd> root,
             bool files, bool terminal)
      : workspace_(std::move(workspace)), root_(std::move(root)), files_(files), terminal_(terminal) {}

  // The part of `resolved` below the workspace; none when it is not below.
  std::optional<std::filesystem::path> below(const std::filesystem::path& resolved) const;

  std::filesystem::path workspace_;
  // The workspace folder as opened when the record was made; every open goes
  // beneath it. Shared by copies of the record.
  std::shared_ptr<const base::UniqueFd> root_;
  bool files_ = false;
  bool terminal_ = false;
};

}  // namespace plexa::tools
