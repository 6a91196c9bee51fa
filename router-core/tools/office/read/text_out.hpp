#pragma once
// The text an office read gives, kept as read_file shows it: the first and
// last bytes that truncate_middle to kMaxTextBytes keeps, and the length, so
// a long document costs a fixed amount of memory.

#include "tools/bounded_text.hpp"
#include "tools/office/read/office_reader.hpp"

#include <string>
#include <string_view>

namespace plexa::tools::office::read {

class TextOut {
 public:
  explicit TextOut(ReadContext& context) : context_(context), text_(kMaxTextBytes) {}

  // Valid UTF-8 text, appended.
  void add(std::string_view text) {
    context_.stats.built += text.size();
    text_.add_text(text);
  }
  // A line that ends the text after a blank line, its trailing white space
  // dropped first (what was not read).
  void set_note(std::string note) { note_ = std::move(note); }

  // Without trailing white space, cut with truncate_middle to kMaxTextBytes.
  std::string result() const;

 private:
  ReadContext& context_;
  BoundedText text_;
  std::string note_;
};

}  // namespace plexa::tools::office::read
