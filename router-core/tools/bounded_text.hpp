#pragma once
// Output of a child kept only as far as a middle cut will show it: the first
// and last bytes of the decoded text and its length, so a command that prints
// without end costs a fixed amount of memory.

#include <cstddef>
#include <string>
#include <string_view>

namespace plexa::tools {

class BoundedText {
 public:
  // Keeps what truncate_middle to `budget` bytes can show of the text.
  explicit BoundedText(std::size_t budget)
      : budget_(budget), head_keep_((2 * budget) / 3 + 1), tail_keep_(budget / 3) {}

  // Raw bytes as read. They are decoded as UTF-8 on the way in (invalid
  // sequences become U+FFFD), with a sequence split between reads held back.
  void add(std::string_view raw);
  // End of the stream: a held-back partial sequence becomes U+FFFD.
  void finish();
  // Text already valid UTF-8, not decoded again; of a long piece only the
  // bytes the cut can still show are copied.
  void add_text(std::string_view text);

  // A text known by its first min(size, head_keep) and last
  // min(size, tail_keep) bytes. When size <= head_keep + tail_keep the two
  // together cover it completely.
  struct View {
    std::string_view head;
    std::string_view tail;
    std::size_t size = 0;
  };
  View text() const { return {head_, tail_view(tail_), size_}; }
  // The text without its trailing white space.
  View trimmed() const;

  // The whole text as truncate_middle to the budget shows it.
  std::string cut() const;
  // Bytes of memory its strings take.
  std::size_t held() const {
    return carry_.capacity() + head_.capacity() + tail_.capacity() + trimmed_tail_.capacity();
  }
  std::size_t size() const { return size_; }

  bool ends_with_newline() const { return size_ > 0 && last_ == '\n'; }
  bool has_content() const { return trimmed_size_ > 0; }
  std::size_t budget() const { return budget_; }

 private:
  void append_decoded(std::string_view s);
  std::string_view tail_view(const std::string& tail) const;
  // The last tail_keep_ bytes before the trimmed end, from `tail`.
  std::string_view trimmed_in(const std::string& tail) const;

  std::size_t budget_;
  std::size_t head_keep_;
  std::size_t tail_keep_;
  std::string carry_;
  std::string head_;
  std::string tail_;  // ends with the text's last bytes; trimmed lazily
  std::size_t size_ = 0;
  std::string trimmed_tail_;
  bool trimmed_in_tail_ = false;  // the trimmed tail is still inside tail_
  std::size_t trimmed_size_ = 0;
  char last_ = 0;
};

// A command's answer text: standard output, then standard error when it
// holds more than white space (on a line of its own), trailing white space
// removed, cut with truncate_middle to the budget both were made with.
std::string merged_output(const BoundedText& out, const BoundedText& err);

}  // namespace plexa::tools
