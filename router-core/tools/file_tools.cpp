/*
 * Turns JSON tool input into listings, file text, edits and regex matches for one workspace, and
 * answers with short texts meant for a model. Each tool resolves its path through LocalTools, then
 * works on open descriptors, so later steps act on the object that was opened and not on a path
 * looked up again. Listing and search share one recursive walk and differ in the visitor they
 * pass. Reads and writes in this code go through a regular-file check before any byte moves. The
 * office reader is the one piece of shared state: it sits in a global slot behind a mutex and has
 * to be registered before office files are read through it.
 */
#include "tools/file_tools.hpp"

#include "base/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace plexa::tools {

namespace fs = std::filesystem;
namespace utf8 = base::utf8;

namespace {

// The note list_files adds at this count spells out 400 in its text, so the two have to change
// together.
constexpr std::size_t kListLines = 400;
constexpr std::uint64_t kDefaultDepth = 2;
// A larger depth in the input is clamped to this, not refused.
constexpr std::uint64_t kMaxDepth = 6;
constexpr std::uint64_t kDefaultReadLines = 2000;
constexpr std::size_t kReadBudget = 200'000;
// Counts matching lines over the whole search, not per file. The closing note of search_files
// spells out 200, so change both together.
constexpr std::size_t kSearchResults = 200;
constexpr std::size_t kSearchDepth = 32;
// In bytes. search_files tests it twice, on the size from fstat and on what was really read.
constexpr std::uint64_t kSearchMaxFile = 2'000'000;
// Characters, not bytes, so a cut never splits a multi-byte character.
constexpr std::size_t kSearchLineChars = 240;

// Matched against the exact, case-sensitive name at any level. The folder itself is still visited
// and listed; only its contents are left out.
constexpr std::array<std::string_view, 8> kSkippedFolders = {
    ".git", "node_modules", "target", ".venv", "venv", "__pycache__", "dist", ".next"};


// A function-local static is built on first use, so a reader registered during static
// initialisation of another unit finds the mutex ready.
std::mutex& office_reader_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a bare reference: callers must hold office_reader_mutex() for as long as they use it.
OfficeReader& office_reader_slot() {
  static OfficeReader reader;
  return reader;
}
// Copies the reader under the lock, so a long document read runs without holding the mutex and a
// new registration can not destroy the function being called.
OfficeReader current_office_reader() {
  std::lock_guard lock(office_reader_mutex());
  return office_reader_slot();
}

// Owns one descriptor and closes it at scope end. A negative value, as a failed open returns, is
// allowed and closes nothing. Copying is deleted because two owners would close the same number
// twice, the second time perhaps on a descriptor opened since.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A key that is missing and one holding another type are treated alike: both give the fallback, so
// {"path": 5} lists the same folder as no path at all.
std::string str_or(const nlohmann::json& input, std::string_view key, std::string fallback) {
  auto it = input.find(key);
  if (it != input.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// Only a JSON true or false counts; 1 or "true" gives the fallback.
bool bool_arg(const nlohmann::json& input, std::string_view key, bool fallback) {
  auto it = input.find(key);
  if (it != input.end() && it->is_boolean()) return it->get<bool>();
  return fallback;
}

// Touches only A to Z and ignores the locale; bytes of multi-byte characters pass through
// unchanged.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Refuses anything but a regular file once it is open; a FIFO opened with
// O_NONBLOCK would otherwise read as empty or hang a later read.
base::Status require_regular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  // Folders get their own errno, so the message says what was found instead of the general one
  // below.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
  return base::ok();
}

base::Error os_error(int err) {
  // strerrordesc_np gives the untranslated text, so messages do not vary with the locale, and null
  // for a number it does not know: 9999 becomes "Unknown error 9999 (os error 9999)".
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "Unknown error " + std::to_string(err);
  return base::Error(text + " (os error " + std::to_string(err) + ")");
}

void set_office_reader(OfficeReader reader) {
  std::lock_guard lock(office_reader_mutex());
  office_reader_slot() = std::move(reader);
}

bool is_office_file(const fs::path& path) {
  static constexpr std::array<std::string_view, 6> kExts = {".xls",  ".ods",  ".docx",
                                                            ".pptx", ".xlsx", ".xlsm"};
  // Goes by the name alone, without opening the file. extension() keeps the dot, as the table
  // does: "Report.XLSX" gives ".xlsx" and matches.
  const std::string ext = ascii_lower(path.extension().string());
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

std::string shown_name(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char escape[8];
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t invalid = 0;
    // Broken bytes are escaped one at a time, so a character cut short after E2 80 becomes
    // "\xe2\x80". The cast through unsigned char keeps a negative char from printing as
    // "ffffffe2".
    if (utf8::valid_length_at(bytes, i, invalid) == 0) {
      // A byte that is no character: written out, so it reads back as itself.
      std::snprintf(escape, sizeof escape, "\\x%02x",
                    static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
      out += escape;
      ++i;
      continue;
    }
    std::size_t next = i;
    const char32_t c = utf8::next_char(bytes, next);
    // Doubling the backslash is what makes the result reversible: a name with a real line break
    // shows as "a\nb", one with a typed backslash and n as "a\\nb".
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
      out += escape;
    } else if (c >= 0x80 && c <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(bytes.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

std::string name_from_shown(std::string_view shown) {
  // Reads exactly `digits` hex digits starting at `at`, in either case. Gives nothing when the
  // text ends too soon or another character turns up, which makes the caller keep the backslash as
  // typed.
  auto hex = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned> {
    if (at + digits > shown.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = at; k < at + digits; ++k) {
      const char d = shown[k];
      const int v = d >= '0' && d <= '9'   ? d - '0'
                    : d >= 'a' && d <= 'f' ? d - 'a' + 10
                    : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                           : -1;
      if (v < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(v);
    }
    return value;
  };
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (shown[i] != '\\' || i + 1 == shown.size()) {
      out += shown[i];
      continue;
    }
    const char kind = shown[i + 1];
    if (kind == '\\' || kind == 'n' || kind == 't' || kind == 'r') {
      out += kind == 'n' ? '\n' : kind == 't' ? '\t' : kind == 'r' ? '\r' : '\\';
      ++i;
    } else if (const auto byte = kind == 'x' ? hex(i + 2, 2) : std::nullopt) {
      // Appended as a raw byte, not encoded as a character, so "\xe2\x80" gives back the same two
      // broken bytes.
      out += static_cast<char>(*byte);
      i += 3;
    } else if (const auto code = kind == 'u' ? hex(i + 2, 4) : std::nullopt) {
      utf8::append(out, static_cast<char32_t>(*code));
      i += 5;
    } else {
      // Only the backslash is consumed; the next round copies what follows it. "\qb" and the
      // cut-off "\x4" thus come out unchanged.
      out += '\\';  // not an escape shown_name writes: the backslash as typed
    }
  }
  return out;
}

std::string size_text(std::uint64_t bytes) {
  char buf[64];
  // Units step by 1024: 1023 gives "1023 B", 1536 gives "1.5 KB". MB is the largest unit, so 5 GiB
  // reads "5120.0 MB".
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return buf;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; empty
  // text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    // A last line without a line break runs to the end of the text, and `next` placed there ends
    // the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

std::optional<std::uint64_t> uint_arg(const nlohmann::json& input, std::string_view key) {
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Integers stored as signed, such as one built from an int in code, are accepted when not
  // negative. -1, 2.5 and "3" all give nothing.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// --- walk ---------------------------------------------------------------

namespace {

// One name read from a folder. is_folder is false for a symbolic link, even one that points to a
// folder.
struct Entry {
  std::string name;
  bool is_folder;
};

// The entries of an open folder; `fd` stays the caller's.
std::optional<std::vector<Entry>> read_folder(int fd) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate and the
  // caller's stays open. Duplicates share one read position, hence the rewinddir below: without
  // it, a folder read before through `fd` would look empty.
  const int own = ::dup(fd);
  if (own < 0) return std::nullopt;
  DIR* dir = ::fdopendir(own);
  // A failed fdopendir does not take over the descriptor, so it has to be closed by hand here.
  if (dir == nullptr) {
    ::close(own);
    return std::nullopt;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  ::rewinddir(dir);
  std::vector<Entry> entries;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = d->d_type == DT_DIR;
    // Some file systems do not report a type with the name. Asking without following links gives
    // the same answer d_type would: a link to a folder is no folder. An entry that has vanished
    // meanwhile is dropped.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_folder = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_folder});
  }
  // readdir promises no order. Comparing bytes keeps listings the same from run to run, with "B"
  // before "a".
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// False means one thing only, that the visitor asked to stop, and it is passed up through every
// level. A folder that can not be read returns true so its siblings are still visited. Each level
// keeps its folder's descriptor open until its entries are done.
bool walk_level(int folder_fd, const fs::path& folder, std::size_t level, std::size_t depth,
                const WalkVisitor& visit) {
  auto entries = read_folder(folder_fd);
  if (!entries) return true;
  for (const Entry& e : *entries) {
    const fs::path path = folder / e.name;
    // WalkEntry holds references to `path` and `e.name` and a borrowed descriptor, so a visitor
    // must copy whatever it wants to keep after it returns.
    if (visit(WalkEntry{path, folder_fd, e.name, e.is_folder, level}) == Visit::stop) return false;
    // Entries directly in the start folder have level 0. With depth 2, folders at level 0 are
    // entered, while those at level 1 are visited but not opened.
    if (e.is_folder && level + 1 < depth &&
        std::find(kSkippedFolders.begin(), kSkippedFolders.end(), e.name) ==
            kSkippedFolders.end()) {
      // O_NOFOLLOW: real folders only, also when one was swapped for a link
      // since it was listed; O_NONBLOCK: a FIFO in its place must not stall.
      Fd sub(::openat(folder_fd, e.name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (sub.get() < 0) continue;
      if (!walk_level(sub.get(), path, level + 1, depth, visit)) return false;
    }
  }
  return true;
}

}  // namespace

bool walk(int start_folder, const fs::path& start, std::size_t depth, const WalkVisitor& visit) {
  return walk_level(start_folder, start, 0, depth, visit);
}

namespace {

// The canonical target of a walked link when it lies inside the workspace.
std::optional<fs::path> inside_target(const LocalTools& tools, const WalkEntry& entry) {
  // A broken link has no canonical path and ends up like one that leads out of the workspace: no
  // target.
  auto target = base::canonical_path(entry.path);
  if (!target.ok() || !tools.contains(*target)) return std::nullopt;
  return std::move(target).take_value();
}

}  // namespace

std::optional<struct stat> entry_stat(const LocalTools& tools, const WalkEntry& entry) {
  struct stat st;
  if (::fstatat(entry.folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // Anything but a link is answered from the folder's descriptor, without going through the full
  // path.
  if (!S_ISLNK(st.st_mode)) return st;
  const auto target = inside_target(tools, entry);
  // This is why a link leading out of the workspace is listed by name without a size.
  if (!target) return std::nullopt;
  // O_PATH is enough for fstat and needs no read permission on the target, so unreadable files
  // still get a size.
  auto fd = tools.open(*target, O_PATH);
  if (!fd.ok() || ::fstat(fd->get(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<base::UniqueFd> open_entry(const LocalTools& tools, const WalkEntry& entry) {
  // O_NOFOLLOW covers the gap between the fstatat and the openat below: an entry replaced by a
  // link in between fails to open instead of being followed.
  constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  struct stat st;
  if (::fstatat(entry.folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISLNK(st.st_mode)) {
    base::UniqueFd fd(::openat(entry.folder, entry.name.c_str(), kRead));
    if (!fd.valid()) return std::nullopt;
    return fd;
  }
  // A link counts by its target, which is opened beneath the workspace by its
  // canonical path: no link on the way, so a swap can only make it fail.
  const auto target = inside_target(tools, entry);
  if (!target) return std::nullopt;
  auto fd = tools.open(*target, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return std::nullopt;
  return std::move(fd).take_value();
}

// --- careful file access --------------------------------------------------

namespace {

// Reads until read() returns 0 instead of relying on the size from fstat, so a file that changes
// length or reports none is still taken to its end. The whole content is held in memory.
base::Result<std::string> read_open_file(int fd) {
  PLEXA_TRY(require_regular(fd));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

base::Status write_open_file(int fd, std::string_view content) {
  PLEXA_TRY(require_regular(fd));
  // Truncate only once the target is known to be a regular file.
  if (::ftruncate(fd, 0) != 0) return os_error(errno);
  std::size_t done = 0;
  // write() may take fewer bytes than offered, so the loop goes on from `done`. A call interrupted
  // by a signal is simply repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return base::ok();
}

// O_TRUNC is left out on purpose, as write_open_file empties the file only after its type check.
// O_NONBLOCK makes opening a FIFO without a reader fail at once, and O_NOFOLLOW makes a final link
// fail.
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Replaces (or creates) `name` in the folder open at `folder`.
base::Status write_in_folder(int folder, const fs::path& name, std::string_view content) {
  // The name is looked up from the open folder, so the length of the full path does not matter.
  // 0666 applies only to a file created here and is narrowed by the umask.
  Fd fd(::openat(folder, name.c_str(), kWriteFlags, 0666));
  if (fd.get() < 0) return os_error(errno);
  return write_open_file(fd.get(), content);
}

}  // namespace

base::Result<std::string> read_workspace_file(const LocalTools& tools, const fs::path& resolved) {
  // `resolved` is a path already passed through LocalTools::resolve, as edit_file does. The
  // regular-file check happens in read_open_file, after the open.
  base::UniqueFd fd = PLEXA_TRY(tools.open(resolved, O_RDONLY | O_NONBLOCK));
  return read_open_file(fd.get());
}

base::Status write_regular_file(const fs::path& path, std::string_view content) {
  // Opens the path as given, without a LocalTools check. O_NOFOLLOW concerns only its last
  // component, so the caller answers for the folders before it.
  Fd fd(::open(path.c_str(), kWriteFlags, 0666));
  if (fd.get() < 0) return os_error(errno);
  return write_open_file(fd.get(), content);
}

// --- the tools --------------------------------------------------------------

base::Result<ToolOutput> list_files(const LocalTools& tools, const nlohmann::json& input) {
  const fs::path folder = PLEXA_TRY(tools.resolve(str_or(input, "path", ".")));
  // Missing or unusable depth becomes 2; 0 is raised to 1 and 9 lowered to 6.
  const std::uint64_t depth =
      std::clamp<std::uint64_t>(uint_arg(input, "depth").value_or(kDefaultDepth), 1, kMaxDepth);

  std::vector<std::string> lines;
  if (auto start = tools.open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK); start.ok()) {
    walk(start->get(), folder, depth, [&](const WalkEntry& e) {
      // Two spaces per level place a folder's contents under its own line, which works because the
      // walk visits them right after it.
      std::string line(2 * e.level, ' ');
      line += shown_name(e.name);
      if (e.is_folder) {
        line += '/';
      } else if (auto st = entry_stat(tools, e)) {
        line += "  (" + size_text(static_cast<std::uint64_t>(st->st_size)) + ")";
      }
      lines.push_back(std::move(line));
      return lines.size() >= kListLines ? Visit::stop : Visit::go_on;
    });
  }

  if (lines.empty()) {
    // display_path gives an empty text for the workspace folder itself, which would leave the
    // sentence without a subject.
    std::string shown = tools.display_path(folder);
    if (shown.empty()) shown = "the workspace";
    return ToolOutput::ok(shown + " is empty");
  }
  if (lines.size() >= kListLines) {
    lines.push_back("\u2026 stopped at 400 entries; list a subfolder for more");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return ToolOutput::ok(std::move(out));
}

base::Result<ToolOutput> read_file(const LocalTools& tools, const nlohmann::json& input,
                                   std::stop_token stop) {
  const std::string written = PLEXA_TRY(str_arg(input, "path"));
  const fs::path path = PLEXA_TRY(tools.resolve(written));
  const std::string shown = tools.display_path(path);

  if (is_office_file(path)) {
    // With no reader registered, the block is passed over and the file goes to the plain read
    // below.
    if (OfficeReader reader = current_office_reader()) {
      // Opened beneath the workspace as any other read, and refused at once
      // when it is no regular file (a FIFO would block the reader for ever).
      base::UniqueFd fd = PLEXA_TRY_CTX(tools.open(path, O_RDONLY | O_NONBLOCK), "reading " + shown);
      PLEXA_TRY_CTX(require_regular(fd.get()), "reading " + shown);
      // Drops the leading dot after lower-casing is prepared for: "Report.DOCX" hands the reader
      // "docx".
      const std::string extension = ascii_lower(path.extension().string().substr(path.has_extension() ? 1 : 0));
      std::string text = PLEXA_TRY_CTX(reader(std::move(fd), extension, std::move(stop)), "reading " + shown);
      return ToolOutput::ok(std::move(text));
    }
  }

  const base::UniqueFd fd =
      PLEXA_TRY_CTX(tools.open(path, O_RDONLY | O_NONBLOCK), "reading " + shown);
  PlainReadOptions options;
  // `offset` counts lines from 1, while `skip` counts lines to pass over: 3 skips 2. Missing and 0
  // both start at the first line, and raising to 1 first keeps the subtraction from wrapping
  // round.
  options.skip = std::max<std::uint64_t>(uint_arg(input, "offset").value_or(1), 1) - 1;
  options.limit = uint_arg(input, "limit").value_or(kDefaultReadLines);
  options.stop = std::move(stop);
  return read_plain_file(fd.get(), shown, options);
}

base::Result<ToolOutput> write_file(const LocalTools& tools, const nlohmann::json& input) {
  const std::string written = PLEXA_TRY(str_arg(input, "path"));
  const fs::path path = PLEXA_TRY(tools.resolve(written));
  const std::string content = PLEXA_TRY(str_arg(input, "content"));

  // The workspace itself has no parent inside it to write from.
  if (path == tools.workspace()) return os_error(EISDIR);
  const base::UniqueFd parent = PLEXA_TRY(tools.make_folders(path.parent_path()));
  struct stat st;
  // Has to be asked before the write, which creates the file. It only chooses the word in the
  // answer and does not decide whether the write goes ahead.
  const bool existed =
      ::fstatat(parent.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  PLEXA_TRY(write_in_folder(parent.get(), path.filename(), content));
  return ToolOutput::ok(std::string(existed ? "Overwrote " : "Created ") +
                        tools.display_path(path) + " (" + size_text(content.size()) + ")");
}

namespace {

// Non-overlapping occurrences, left to right. An empty needle matches at
// every character boundary, as many string libraries define it.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> at;
  if (needle.empty()) {
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (utf8::is_char_boundary(text, i)) at.push_back(i);
    return at;
  }
  // The search resumes after the whole match, so "aa" in "aaaa" is found at 0 and 2, not at 1.
  // edit_file depends on this: overlapping positions would break its copying.
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    at.push_back(pos);
  }
  return at;
}

}  // namespace

base::Result<ToolOutput> edit_file(const LocalTools& tools, const nlohmann::json& input) {
  const std::string written = PLEXA_TRY(str_arg(input, "path"));
  const fs::path path = PLEXA_TRY(tools.resolve(written));
  const std::string old_text = PLEXA_TRY(str_arg(input, "old_text"));
  const std::string new_text = PLEXA_TRY(str_arg(input, "new_text"));
  const auto replace_all_it = input.find("replace_all");
  // Only a JSON true switches it on; "true" or 1 does not, and then a text found more than once is
  // refused.
  const bool replace_all = replace_all_it != input.end() && *replace_all_it == true;
  const std::string shown = tools.display_path(path);

  const std::string text = PLEXA_TRY_CTX(read_workspace_file(tools, path), "reading " + shown);
  // Checked before anything is written, so a file in another encoding is left untouched.
  if (!utf8::is_valid(text)) {
    return base::Error("stream did not contain valid UTF-8").context("reading " + shown);
  }

  const std::vector<std::size_t> at = occurrences(text, old_text);
  if (at.empty()) {
    return ToolOutput::error(
        "old_text was not found. Read the file again and copy the text exactly.");
  }
  if (at.size() > 1 && !replace_all) {
    return ToolOutput::error("old_text appears " + std::to_string(at.size()) +
                             " times. Include more surrounding lines to make it unique, or set "
                             "replace_all.");
  }

  std::string edited;
  // First byte of `text` not yet copied. Replacing "-" by "+" in "a-b-c" finds 1 and 3: "a" and
  // "+" are added and `copied` becomes 2, then "b" and "+" and it becomes 4, and the append after
  // the loop adds "c".
  std::size_t copied = 0;
  for (std::size_t pos : at) {
    edited.append(text, copied, pos - copied);
    edited += new_text;
    copied = pos + old_text.size();
  }
  edited.append(text, copied, std::string::npos);
  // O_PATH suffices for a folder that only serves as the base of an openat. No folders are made
  // here, as the file was just read from this one.
  const base::UniqueFd parent = PLEXA_TRY(tools.open(path.parent_path(), O_PATH | O_DIRECTORY));
  PLEXA_TRY(write_in_folder(parent.get(), path.filename(), edited));

  return ToolOutput::ok("Edited " + shown + " (" + std::to_string(at.size()) + " replacement" +
                        (at.size() == 1 ? "" : "s") + ")");
}

base::Result<ToolOutput> search_files(const LocalTools& tools, const nlohmann::json& input) {
  const std::string pattern = PLEXA_TRY(str_arg(input, "pattern"));
  const bool ignore_case = bool_arg(input, "ignore_case", true);

  RE2::Options options;
  // RE2 would otherwise log each pattern it can not parse; a bad pattern is expected here and
  // handled below.
  options.set_log_errors(false);
  options.set_case_sensitive(!ignore_case);
  auto re = std::make_unique<RE2>(pattern, options);
  // A pattern that is no valid regular expression, such as "foo(", is searched for as literal text
  // instead of being refused.
  if (!re->ok()) {
    options.set_case_sensitive(false);
    re = std::make_unique<RE2>(RE2::QuoteMeta(pattern), options);
    if (!re->ok()) return base::Error(re->error());
  }

  const fs::path folder = PLEXA_TRY(tools.resolve(str_or(input, "path", ".")));
  std::vector<std::string> results;
  auto start = tools.open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (start.ok()) walk(start->get(), folder, kSearchDepth, [&](const WalkEntry& e) {
    // Returning go_on for a folder still lets the walk enter it. A link to a folder is not caught
    // here, but fails the S_ISREG test below.
    if (e.is_folder) return Visit::go_on;
    auto fd = open_entry(tools, e);
    struct stat st;
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kSearchMaxFile)
      return Visit::go_on;
    auto bytes = read_open_file(fd->get());
    // Size is tested again on the bytes read, as the file may have grown since fstat or report a
    // size of 0 as /proc files do. Text that is not UTF-8, which covers most binary files, is
    // passed over silently.
    if (!bytes.ok() || bytes->size() > kSearchMaxFile || !utf8::is_valid(*bytes))
      return Visit::go_on;

    const std::string shown = tools.display_path(e.path);
    // These views point into `bytes`, which must stay unchanged while they are used.
    const std::vector<std::string_view> lines = split_lines(*bytes);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Matches the line before trimming, so "^x" does not match an indented x, though the result
      // shows the line without its indentation.
      if (!RE2::PartialMatch(lines[i], *re)) continue;
      results.push_back(shown + ":" + std::to_string(i + 1) + ": " +
                        std::string(utf8::take_chars(utf8::trim(lines[i]), kSearchLineChars)));
      // Stopping from inside a file ends the whole walk, not just this file.
      if (results.size() >= kSearchResults) return Visit::stop;
    }
    return Visit::go_on;
  });

  if (results.empty()) return ToolOutput::ok("No matches.");
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += '\n';
    out += results[i];
  }
  if (results.size() >= kSearchResults) out += "\n\u2026 stopped at 200 matches";
  return ToolOutput::ok(std::move(out));
}

}  // namespace plexa::tools
