#include "base/utf8.hpp"
#include "tools/file_tools.hpp"
#include "tools/local_tools.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <system_error>
#include <vector>

namespace plexa::tools {

namespace fs = std::filesystem;

base::Result<LocalTools> LocalTools::create(const fs::path& folder, bool files, bool terminal) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return os_error(ec.value()).context("creating workspace " + folder.string());
  }
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return os_error(ec.value());
  base::UniqueFd root = PLEXA_TRY(base::open_folder(canonical));
  return LocalTools(std::move(canonical), std::make_shared<const base::UniqueFd>(std::move(root)),
                    files, terminal);
}

std::optional<fs::path> LocalTools::below(const fs::path& resolved) const {
  if (!contains(resolved)) return std::nullopt;
  auto p = resolved.begin();
  for (auto w = workspace_.begin(); w != workspace_.end(); ++w) ++p;
  fs::path rest;
  for (; p != resolved.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

base::Result<base::UniqueFd> LocalTools::open(const fs::path& resolved, int flags, mode_t mode) const {
  const auto rest = below(resolved);
  if (!rest) return os_error(EXDEV);
  return base::open_beneath(root_->get(), *rest, flags, mode);
}

base::Result<base::UniqueFd> LocalTools::make_folders(const fs::path& resolved) const {
  const auto rest = below(resolved);
  if (!rest) return os_error(EXDEV);
  return base::make_folders_beneath(root_->get(), *rest);
}

namespace {

// Lexical normalisation: nothing on disk is consulted, ".." never climbs
// above the root.
fs::path normalise(const fs::path& path) {
  fs::path out = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

// lstat, not stat: a dangling link is an existing entry, so it becomes part
// of the prefix that must canonicalise, rather than a name that "does not
// exist yet" and would later be written through. Deeper than the kernel's
// path limit the entry is looked up one name at a time, so a deep file
// written earlier is found, links on its way included.
bool entry_exists(const fs::path& path) { return base::entry_exists(path); }

}  // namespace

bool LocalTools::contains(const fs::path& path) const {
  auto w = workspace_.begin();
  auto p = path.begin();
  for (; w != workspace_.end(); ++w, ++p) {
    if (p == path.end() || *w != *p) return false;
  }
  return true;
}

base::Error LocalTools::outside(std::string_view raw) const {
  return base::Error(std::string(raw) + " is outside this agent's workspace (" +
                     workspace_.string() +
                     "). Ask the user to change the agent's workspace folder if you need it.");
}

base::Result<fs::path> LocalTools::resolve(std::string_view raw) const {
  // Paths come back as the tools showed them, escapes and all.
  const fs::path written{name_from_shown(base::utf8::trim(raw))};
  const fs::path full = normalise(written.is_absolute() ? written : workspace_ / written);

  std::vector<fs::path> missing;
  fs::path prefix = full;
  while (!entry_exists(prefix) && prefix.has_relative_path()) {
    missing.push_back(prefix.filename());
    prefix = prefix.parent_path();
  }

  auto outside = [&] { return this->outside(raw); };

  auto canonical = base::canonical_path(prefix);
  // An existing entry that cannot be canonicalised (a dangling or looping
  // link, an unreadable folder on the way) has no known place; treating it
  // as inside would let a later write follow it anywhere.
  if (!canonical.ok()) return outside();
  fs::path result = std::move(canonical).take_value();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) result /= *it;

  if (!contains(result)) return outside();
  return result;
}

std::string LocalTools::display_path(const fs::path& path) const {
  if (path.is_absolute() && !contains(path)) return shown_name(path.native());
  auto p = path.begin();
  if (path.is_absolute()) {
    for (auto w = workspace_.begin(); w != workspace_.end(); ++w) ++p;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += shown_name(p->native());
  }
  return out;
}

}  // namespace plexa::tools
