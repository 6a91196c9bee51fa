#pragma once
// The five file tools of LocalTools and the pieces they share: the folder
// walk, size text and the careful open/read/write of workspace files.

#include "base/error.hpp"
#include "tools/local_tools.hpp"
#include "tools/tool.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools {

// Reads an office document's text from the file read_file opened beneath the
// workspace (a regular file), by its lower-cased extension without the dot,
// already cut as read_file shows it; reading ends early once `stop` is
// requested. The office library sits above this one, so it registers its
// reader at start-up; without one, read_file reads office files like any
// other file.
using OfficeReader =
    std::function<base::Result<std::string>(base::UniqueFd file, std::string_view extension, std::stop_token stop)>;
void set_office_reader(OfficeReader reader);
bool is_office_file(const std::filesystem::path& path);

// The system's message for an errno value, in the form the process runner
// uses: "No such file or directory (os error 2)".
base::Error os_error(int err);

// A file name (or path) as tool outputs show it: UTF-8, with every control
// character, every byte that is not UTF-8 and the backslash itself written
// out, so a name holding a line break can not pass for another entry and
// every shown name stands for one name: "\n", "\t", "\r", "\\", "\x1b"
// for the other C0 controls, DEL and broken bytes, "\u0085" for C1.
std::string shown_name(std::string_view bytes);
// The name a shown one stands for: each escape shown_name writes read back
// (a path the model copies from a listing opens the file listed); any
// other backslash stays as typed.
std::string name_from_shown(std::string_view shown);

// "512 B", "1.5 KB", "1.9 MB".
std::string size_text(std::uint64_t bytes);

// Lines as read_file and search_files see them: cut at "\n", one "\r" before
// it removed; a trailing "\n" does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

enum class Visit { go_on, stop };
struct WalkEntry {
  const std::filesystem::path& path;  // the start's path joined with the names below it
  int folder;                         // descriptor of the folder holding the entry
  const std::string& name;
  bool is_folder;
  std::size_t level;
};
using WalkVisitor = std::function<Visit(const WalkEntry& entry)>;

// Visits entries in byte order of their names, a folder's contents right
// after the folder, down to `depth` levels. Only real folders are entered,
// never links, and never the skipped names (.git, node_modules, ...); each
// is opened from its parent's descriptor, so a folder swapped for a link
// mid-walk is not entered. `start_folder` is a readable folder descriptor
// (the caller keeps it); `start` is its path for the entries' paths.
// Unreadable folders contribute nothing. Returns false when the visitor stopped it.
bool walk(int start_folder, const std::filesystem::path& start, std::size_t depth,
          const WalkVisitor& visit);

// Metadata of a walked entry as a read of it would see it. A link counts
// only when its target lies inside the workspace; otherwise there is nothing.
std::optional<struct stat> entry_stat(const LocalTools& tools, const WalkEntry& entry);
// Opens a walked entry for reading as a read of it would see it: a link
// only when its target lies inside the workspace (opened beneath it), else
// nothing; never blocking on a FIFO.
std::optional<base::UniqueFd> open_entry(const LocalTools& tools, const WalkEntry& entry);

// A workspace file's whole content, opened beneath the workspace (no link
// anywhere on its way) and only when it is a regular file, never blocking
// on a FIFO or a device. Errors carry the system's message only.
base::Result<std::string> read_workspace_file(const LocalTools& tools,
                                              const std::filesystem::path& resolved);
// "not a regular file" (or the system's message for a folder) unless `fd` is
// open on a regular file.
base::Status require_regular(int fd);

// read_file's answer for a plain (not office) file open at `fd`, shown as
// `shown`, holding only what the answer can show.
//
// Lines are shown until the answer passes kPlainReadBudget; the answer is
// then cut with truncate_middle to kPlainAnswerBound, so a line of any
// length costs what that cut keeps of it, and an answer within the bound is
// exact. At most scan_limit bytes are read: a file that goes on past them
// (a sparse giant, a /proc file that never ends) is answered with what was
// read and a note. A stop ends the read with kReadStoppedError.
inline constexpr std::size_t kPlainReadBudget = 200'000;
inline constexpr std::size_t kPlainAnswerBound = 2 * kPlainReadBudget;
inline constexpr std::uint64_t kPlainScanBytes = std::uint64_t{256} << 20;
inline constexpr std::string_view kReadStoppedError = "the read was stopped";
struct PlainReadStats {
  std::uint64_t bytes_read = 0;
  std::size_t peak_held = 0;  // most bytes held at once by its buffers and the answer
};
struct PlainReadOptions {
  std::uint64_t skip = 0;      // lines before the first one shown
  std::uint64_t limit = 2000;  // lines shown at most
  std::size_t chunk = 65536;   // bytes asked of each read
  std::uint64_t scan_limit = kPlainScanBytes;
  std::size_t answer_bound = kPlainAnswerBound;  // smaller only to test the cut
  std::stop_token stop;
  PlainReadStats* stats = nullptr;
};
base::Result<ToolOutput> read_plain_file(int fd, const std::string& shown,
                                         const PlainReadOptions& options);
// Replaces a regular file's content (creating it), never through a final
// link and never into a FIFO or a device.
base::Status write_regular_file(const std::filesystem::path& path, std::string_view content);

base::Result<ToolOutput> list_files(const LocalTools& tools, const nlohmann::json& input);
base::Result<ToolOutput> read_file(const LocalTools& tools, const nlohmann::json& input,
                                   std::stop_token stop = {});
base::Result<ToolOutput> write_file(const LocalTools& tools, const nlohmann::json& input);
base::Result<ToolOutput> edit_file(const LocalTools& tools, const nlohmann::json& input);
base::Result<ToolOutput> search_files(const LocalTools& tools, const nlohmann::json& input);

// Lenient optional arguments: anything unusable falls back to the default.
std::optional<std::uint64_t> uint_arg(const nlohmann::json& input, std::string_view key);

}  // namespace plexa::tools
