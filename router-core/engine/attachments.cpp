#include "engine/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/base64.hpp"
#include "base/beneath.hpp"
#include "base/utf8.hpp"
#include "tools/file_tools.hpp"

namespace plexa::engine {
namespace {

namespace fs = std::filesystem;

// The last component of the name the page gave, "file" when it has none.
std::string upload_name(const std::string& given) {
  std::string last = fs::path(given).filename().string();
  if (last.empty() || last == "." || last == "..") return "file";
  return last;
}

// The n-th free-name candidate: "stem (n).ext".
std::string numbered(const std::string& name, int n) {
  fs::path p(name);
  std::string ext = p.extension().string();
  std::string stem = p.stem().string();
  return stem + " (" + std::to_string(n) + ")" + ext;
}

base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tools::os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::ok();
}

// Creates the file exclusively under the first free name, so two saves of the
// same name at once never write into one file, and a link planted in the
// uploads folder is never followed. Names are opened beneath the folder's
// own descriptor, so the folder cannot be swapped for a link meanwhile.
base::Result<std::string> write_new_file(int folder, const std::string& name, std::string_view bytes) {
  for (int n = 0;; ++n) {
    std::string candidate = n == 0 ? name : numbered(name, n);
    int fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return tools::os_error(errno);
    }
    base::Status st = write_all(fd, bytes);
    int closed = ::close(fd);
    if (!st.ok()) return st.error();
    if (closed != 0) return tools::os_error(errno);
    return candidate;
  }
}

// The uploads folder below the workspace's canonical form, created when
// missing. Links above the workspace are the user's own choice and resolved
// as the file tools resolve them; "uploads" itself must be a real folder,
// since a model that can run commands could otherwise point it anywhere and
// the user's next files would land there.
base::Result<base::UniqueFd> open_uploads(const fs::path& workspace) {
  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec) return tools::os_error(ec.value());
  const fs::path canonical = fs::canonical(workspace, ec);
  if (ec) return tools::os_error(ec.value());
  base::UniqueFd root = PLEXA_TRY(base::open_folder(canonical));
  auto folder = base::make_folders_beneath(root.get(), "uploads");
  if (!folder.ok()) {
    struct stat st;
    if (::fstatat(root.get(), "uploads", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return base::Error("the uploads folder " + (canonical / "uploads").string() +
                         " is a link; attachments are saved only into a real folder inside the "
                         "workspace");
    }
    return std::move(folder).take_error();
  }
  return std::move(folder).take_value();
}

bool inlinable(std::string_view bytes) {
  return bytes.size() <= kInlineAttachmentBytes && bytes.find('\0') == std::string_view::npos &&
         base::utf8::is_valid(bytes);
}

}  // namespace

base::Result<std::string> save_attachments(Engine& engine, const store::Agent& agent,
                                           const std::vector<store::Attachment>& files) {
  const base::UniqueFd folder = PLEXA_TRY(open_uploads(engine.agent_workspace(agent)));

  std::string text;
  for (const auto& file : files) {
    auto decoded = base::base64_decode(file.data);
    if (!decoded.ok()) return std::move(decoded).take_error().context("attachment isn't valid base64");
    const std::string bytes = std::move(decoded).take_value();
    const std::string saved = PLEXA_TRY(write_new_file(folder.get(), upload_name(file.name), bytes));
    const std::string relative = "uploads/" + saved;
    if (inlinable(bytes)) {
      text += "\n\n<file path=\"" + relative + "\">\n" + bytes + "\n</file>";
    } else {
      text += "\n\n[file: " + relative + " \u00b7 " + std::to_string(bytes.size()) + " bytes]";
    }
  }
  return text;
}

}  // namespace plexa::engine
