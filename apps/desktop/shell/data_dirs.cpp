/*
 * Finds the data folder from the environment and the executable's folder from /proc, and moves
 * entries over from a sibling folder with the legacy identifier. The presence of router.db decides
 * whether that migration runs. Entries are renamed one at a time, so a failed move is reported and
 * the rest still go.
 */
#include "shell/data_dirs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "shell/app_config.hpp"

namespace fs = std::filesystem;

namespace plexa::shell {
namespace {

// Looks at the entry itself, so a dangling symlink counts as present. A failed status query counts
// as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

base::Result<fs::path> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value is passed over for HOME, since it would depend on the working directory.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / std::string(config::kIdentifier);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share" / std::string(config::kIdentifier);
  return base::Error("unknown path");
}

std::optional<fs::path> resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

void migrate_legacy_data_dir(const fs::path& data_dir, std::ostream& err) {
  fs::path parent = data_dir.parent_path();
  if (parent.empty() || parent == data_dir) return;
  fs::path legacy = parent / std::string(config::kLegacyIdentifier);
  if (legacy.lexically_normal() == data_dir.lexically_normal()) return;
  if (!exists_no_follow(legacy / "router.db")) return;
  if (exists_no_follow(data_dir / "router.db")) return;

  std::error_code ec;
  fs::create_directories(data_dir, ec);  // a failure shows up as failed moves below

  // List first, then move: renaming entries out of a folder while reading it
  // may make the listing skip or repeat entries.
  std::vector<fs::path> entries;
  fs::directory_iterator it(legacy, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const fs::path& from : entries) {
    const fs::path to = data_dir / from.filename();
    // What data_dir already holds wins: rename would replace an existing file.
    if (exists_no_follow(to)) continue;
    std::error_code move_ec;
    fs::rename(from, to, move_ec);
    if (move_ec)
      err << "couldn't move " << from.string() << " to " << to.string() << ": " << move_ec.message() << "\n";
  }
}

}  // namespace plexa::shell
