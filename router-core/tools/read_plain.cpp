// read_file for a file that is not an office document, read as a stream:
// the answer shows at most a window of lines and 200,000 bytes, so only the
// lines in that window are kept, and of a line longer than the answer can
// show only the ends its cut keeps; the rest is only counted. The answer is
// the one reading the whole file, decoding it, splitting it into lines and
// cutting the text to its bound gives, for any file that ends within
// the scan limit.
//
// That holds piece by piece because a line end can not be part of a broken
// UTF-8 sequence: "\n" and "\r" are never continuation bytes, so decoding
// each line on its own replaces exactly what decoding the whole text does,
// and BoundedText decodes a line cut by the reads as it would whole.

#include "base/utf8.hpp"
#include "tools/bounded_text.hpp"
#include "tools/file_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace plexa::tools {

namespace {

constexpr std::size_t kNulScanBytes = 8000;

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
        scan_limit_(options.scan_limit),
        bound_(std::max<std::size_t>(options.answer_bound, 1)),
        stop_(options.stop),
        stats_(options.stats) {
    buffer_.reserve(std::max(chunk_, kNulScanBytes));
  }

  // Appends up to one chunk to the buffer; false at the end of the file or
  // of the scan limit (then scan_cut_ is set).
  base::Result<bool> read_more() {
    if (stop_.stop_requested()) return base::Error(std::string(kReadStoppedError));
    if (read_ >= scan_limit_) {
      scan_cut_ = true;
      return false;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, scan_limit_ - read_));
    const std::size_t had = buffer_.size();
    buffer_.resize(had + want);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data() + had, want);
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
      if (!PLEXA_TRY(read_more())) return !scan_cut_;
    }
    return false;
  }

  bool head_has_nul() const {
    return std::string_view(buffer_).substr(0, kNulScanBytes).find('\0') != std::string_view::npos;
  }

  // The length a whole read would have found: the file's size, unless it
  // says less than was read already (files of /proc and the like say 0),
  // in which case the rest is read and counted, up to the scan limit.
  base::Result<std::string> binary_size(bool ended) {
    if (ended) return size_text(read_);
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_error(errno);
    if (static_cast<std::uint64_t>(st.st_size) > read_) return size_text(static_cast<std::uint64_t>(st.st_size));
    do buffer_.clear();
    while (PLEXA_TRY(read_more()));
    if (scan_cut_) return "more than " + size_text(read_);
    return size_text(read_);
  }

  // Takes every byte up to the end of the file, or of the scan limit, into
  // lines.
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
    if (scan_cut_) {
      add_text("\u2026 stopped reading after " + size_text(read_) + "; the file has at least " + std::to_string(line_) +
               " lines; read further with `offset`\n");
    } else if (end_ < line_) {
      add_text("\u2026 " + std::to_string(line_) + " lines in total; read further with `offset`\n");
    }
    if (!cut_ && out_.empty()) return "(empty file)";
    if (!cut_ && out_.size() <= bound_) {
      note_held();
      return std::move(out_);
    }
    std::string text = cut_ ? cut_->cut() : truncate_middle(out_, bound_);
    note_held(text.capacity());
    return text;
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
      in_line_ = true;
      add_line_bytes(bytes.substr(0, nl));
      if (nl == std::string_view::npos) return;
      end_line();
      bytes.remove_prefix(nl + 1);
    }
  }

  std::size_t answer_size() const { return cut_ ? cut_->size() : out_.size(); }

  void add_text(std::string_view text) {
    if (cut_) cut_->add_text(text);
    else out_.append(text);
  }

  // Bytes of the shown line. A line is kept whole (and decoded at its end)
  // while the answer with it stays within its bound; past that the answer
  // keeps only the ends its cut shows, and the line's bytes are decoded as
  // they come.
  void add_line_bytes(std::string_view piece) {
    if (piece.empty()) return;
    if (!cut_) {
      line_bytes_.append(piece);
      note_held();
      // Decoding never shortens the bytes, so the answer is past its bound.
      if (out_.size() + line_bytes_.size() <= bound_) return;
      cut_.emplace(bound_);
      cut_->add_text(out_);
      std::string().swap(out_);
      start_line();
      std::string held;
      held.swap(line_bytes_);
      add_cut_bytes(held);
      note_held(held.capacity());
      return;
    }
    start_line();
    add_cut_bytes(piece);
    note_held();
  }

  void add_cut_bytes(std::string_view piece) {
    // A "\r" is held back until it is known not to end the line.
    if (pending_cr_) cut_->add("\r");
    pending_cr_ = piece.back() == '\r';
    if (pending_cr_) piece.remove_suffix(1);
    cut_->add(piece);
  }

  // The line's number goes out before its first byte.
  void start_line() {
    if (numbered_) return;
    char number[32];
    std::snprintf(number, sizeof number, "%5llu  ", static_cast<unsigned long long>(line_ + 1));
    add_text(number);
    numbered_ = true;
  }

  void end_line() {
    if (showing()) {
      start_line();
      if (!cut_) {
        std::string_view raw = line_bytes_;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string text = base::utf8::decode_lossy(raw);
        out_ += text;
        note_held(text.capacity());
        line_bytes_.clear();
      }
      add_text("\n");
      if (answer_size() > kPlainReadBudget) {
        add_text("\u2026 truncated; read further with `offset`\n");
        full_ = true;
        // The kept line is of no more use; its room goes back.
        line_bytes_.shrink_to_fit();
      }
      note_held();
    }
    pending_cr_ = false;
    numbered_ = false;
    ++line_;
    in_line_ = false;
  }

  void note_held(std::size_t extra = 0) {
    if (stats_ == nullptr) return;
    stats_->bytes_read = read_;
    const std::size_t answer = cut_ ? cut_->held() : out_.capacity() + line_bytes_.capacity();
    stats_->peak_held = std::max(stats_->peak_held, buffer_.capacity() + answer + extra);
  }

  const int fd_;
  const std::size_t chunk_;
  const std::uint64_t skip_;
  const std::uint64_t end_;  // one past the last line asked for
  const std::uint64_t scan_limit_;
  const std::size_t bound_;  // of the answer
  const std::stop_token stop_;
  PlainReadStats* const stats_;

  std::string buffer_;
  std::uint64_t read_ = 0;
  bool scan_cut_ = false;     // the scan limit ended the read
  std::uint64_t line_ = 0;    // lines ended so far: the index of the current one
  bool in_line_ = false;      // the current line has bytes
  bool full_ = false;         // the budget is spent; lines are only counted
  bool numbered_ = false;     // the current line's number is in the answer
  bool pending_cr_ = false;   // the cut line's last byte so far is a "\r"
  std::string line_bytes_;    // the current line's bytes, while it is shown whole
  std::string out_;           // the answer, while it is within its bound
  std::optional<BoundedText> cut_;  // the answer's ends, once it is not
};

}  // namespace

base::Result<ToolOutput> read_plain_file(int fd, const std::string& shown,
                                         const PlainReadOptions& options) {
  const std::string context = "reading " + shown;
  PLEXA_TRY_CTX(require_regular(fd), context);
  PlainReader reader(fd, options);
  const bool ended = PLEXA_TRY_CTX(reader.read_head(), context);
  if (reader.head_has_nul()) {
    const std::string size = PLEXA_TRY_CTX(reader.binary_size(ended), context);
    return ToolOutput::error(shown + " is a binary file (" + size +
                             "). Use run_command with a converter (e.g. pdftotext) to read it.");
  }
  PLEXA_TRY_CTX(reader.read_lines(), context);
  return ToolOutput::ok(reader.answer());
}

}  // namespace plexa::tools
