// read_file for a file that is not an office document, read as a stream:
// the answer shows at most a window of lines and 200,000 bytes, so only the
// lines in that window are kept; the rest is only counted. The answer is the
// one reading the whole file, decoding it and splitting it into lines gives.
//
// That holds line by line because a line end can not be part of a broken
// UTF-8 sequence: "\n" and "\r" are never continuation bytes, so decoding
// each line on its own replaces exactly what decoding the whole text does,
// however the reads cut the bytes.

#include "base/utf8.hpp"
#include "tools/file_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace plexa::tools {

namespace {

constexpr std::size_t kNulScanBytes = 8000;
constexpr std::size_t kReadBudget = 200'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

class PlainReader {
 public:
  PlainReader(int fd, const PlainReadOptions& options)
      : fd_(fd),
        chunk_(std::max<std::size_t>(options.chunk, 1)),
        skip_(options.skip),
        end_(saturating_add(options.skip, options.limit)),
        stats_(options.stats) {
    buffer_.reserve(std::max(chunk_, kNulScanBytes));
  }

  // Appends up to one chunk to the buffer; false at the end of the file.
  base::Result<bool> read_more() {
    const std::size_t had = buffer_.size();
    buffer_.resize(had + chunk_);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data() + had, chunk_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        buffer_.resize(had);
        return os_error(err);
      }
      buffer_.resize(had + static_cast<std::size_t>(n));
      read_ += static_cast<std::uint64_t>(n);
      note_held();
      return n > 0;
    }
  }

  // The first bytes, enough to tell a binary file; true when the file ended.
  base::Result<bool> read_head() {
    while (buffer_.size() < kNulScanBytes) {
      if (!PLEXA_TRY(read_more())) return true;
    }
    return false;
  }

  bool head_has_nul() const {
    return std::string_view(buffer_).substr(0, kNulScanBytes).find('\0') != std::string_view::npos;
  }

  // The length a whole read would have found: the file's size, unless it
  // says less than was read already (files of /proc and the like say 0),
  // in which case the rest is read and counted.
  base::Result<std::uint64_t> binary_size(bool ended) {
    if (ended) return read_;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_error(errno);
    if (static_cast<std::uint64_t>(st.st_size) > read_) return static_cast<std::uint64_t>(st.st_size);
    do buffer_.clear();
    while (PLEXA_TRY(read_more()));
    return read_;
  }

  // Takes every byte up to the end of the file into lines.
  base::Status read_lines() {
    for (;;) {
      take(buffer_);
      buffer_.clear();
      if (!PLEXA_TRY(read_more())) break;
    }
    if (in_line_) end_line();
    return base::ok();
  }

  std::string answer() {
    if (end_ < line_) {
      out_ += "\u2026 " + std::to_string(line_) + " lines in total; read further with `offset`\n";
    }
    if (out_.empty()) out_ = "(empty file)";
    note_held();
    return std::move(out_);
  }

 private:
  bool showing() const { return !full_ && line_ >= skip_ && line_ < end_; }

  void take(std::string_view bytes) {
    while (!bytes.empty()) {
      if (full_ || line_ >= end_) {
        // Only counted: no line of the rest is shown.
        line_ += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        in_line_ = bytes.back() != '\n';
        return;
      }
      if (line_ < skip_) {
        // Lines before the window are passed over.
        const auto* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
        if (nl == nullptr) {
          in_line_ = true;
          return;
        }
        ++line_;
        in_line_ = false;
        bytes.remove_prefix(static_cast<std::size_t>(nl - bytes.data()) + 1);
        continue;
      }
      const std::size_t nl = bytes.find('\n');
      line_bytes_.append(bytes.substr(0, nl));
      in_line_ = true;
      note_held();
      if (nl == std::string_view::npos) return;
      end_line();
      bytes.remove_prefix(nl + 1);
    }
  }

  void end_line() {
    if (showing()) {
      std::string_view raw = line_bytes_;
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      char number[32];
      std::snprintf(number, sizeof number, "%5llu  ", static_cast<unsigned long long>(line_ + 1));
      out_ += number;
      const std::string text = base::utf8::decode_lossy(raw);
      out_ += text;
      out_ += '\n';
      note_held(text.capacity());
      line_bytes_.clear();
      if (out_.size() > kReadBudget) {
        out_ += "\u2026 truncated; read further with `offset`\n";
        full_ = true;
        // The kept line is of no more use; its room goes back.
        line_bytes_.shrink_to_fit();
      }
    }
    ++line_;
    in_line_ = false;
  }

  void note_held(std::size_t extra = 0) {
    if (stats_ == nullptr) return;
    stats_->bytes_read = read_;
    stats_->peak_held = std::max(stats_->peak_held,
                                 buffer_.capacity() + line_bytes_.capacity() + out_.capacity() + extra);
  }

  const int fd_;
  const std::size_t chunk_;
  const std::uint64_t skip_;
  const std::uint64_t end_;  // one past the last line asked for
  PlainReadStats* const stats_;

  std::string buffer_;
  std::uint64_t read_ = 0;
  std::uint64_t line_ = 0;    // lines ended so far: the index of the current one
  bool in_line_ = false;      // the current line has bytes
  bool full_ = false;         // the budget is spent; lines are only counted
  std::string line_bytes_;    // the current line's bytes, while it is shown
  std::string out_;
};

}  // namespace

base::Result<ToolOutput> read_plain_file(int fd, const std::string& shown,
                                         const PlainReadOptions& options) {
  const std::string context = "reading " + shown;
  PLEXA_TRY_CTX(require_regular(fd), context);
  PlainReader reader(fd, options);
  const bool ended = PLEXA_TRY_CTX(reader.read_head(), context);
  if (reader.head_has_nul()) {
    const std::uint64_t size = PLEXA_TRY_CTX(reader.binary_size(ended), context);
    return ToolOutput::error(shown + " is a binary file (" + size_text(size) +
                             "). Use run_command with a converter (e.g. pdftotext) to read it.");
  }
  PLEXA_TRY_CTX(reader.read_lines(), context);
  return ToolOutput::ok(reader.answer());
}

}  // namespace plexa::tools
