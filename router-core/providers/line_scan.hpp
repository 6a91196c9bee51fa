#pragma once
// A strict reader for the few line shapes that make up almost every line of an
// answer stream (a chunk that carries only text). Building a whole JSON value
// for each of those lines cost more than the rest of the stream together; the
// reader here either recognises the line completely and gives exactly what
// the JSON path would have read from it, or declines, and the line goes
// through the JSON path unchanged. It declines on anything it is not sure of:
// an unknown or repeated key, a value of another type, an escape or byte the
// JSON parser would refuse, trailing text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::providers::line_scan {

// The form of the last line a reader below took: its bytes, and where its
// string values lie. The lines of one stream differ almost only in those
// values (the text, a time stamp), so a line equal to the form byte for byte
// outside them is read by decoding just its values. That gives exactly what
// the full reading gives: the reading's every step before, between and after
// the values depends only on the bytes there, which are the form's, and each
// value is read as the full reading reads it. Any other line is read in full
// and, when taken, becomes the form. One per stream; the readers work without.
class Shape {
 public:
  // How many lines were read by the form so far.
  std::size_t replays() const { return replays_; }

  struct Value {
    std::uint32_t start, end;  // the string's quotes, in the form's bytes
    std::uint8_t field;        // 0: checked only; else which text it is
  };

 private:
  friend struct ShapeAccess;
  std::string line_;
  std::vector<Value> values_;
  std::vector<Value> scratch_;  // those of the line being read in full
  bool valid_ = false;
  std::size_t replays_ = 0;
};

// The text of a chunk whose only content is text: an OpenAI-compatible
// chunk {"choices":[{"delta":{...}}]} whose delta holds only "content",
// "reasoning", "reasoning_content" (each a string or null), "role" and
// "refusal": null, beside what hosted services add to every chunk
// ("service_tier", "system_fingerprint", "obfuscation", "usage": null).
// Absent or null texts are none.
struct OpenAiText {
  std::optional<std::string> reasoning_content, reasoning, content;
};
std::optional<OpenAiText> openai_text_chunk(std::string_view payload, Shape* shape = nullptr);

// The text of an Ollama line that is not the last: {"model":..,
// "created_at":.., "message":{"role":.., "content":.., "thinking":..},
// "done":false}, texts a string or null.
struct OllamaText {
  std::optional<std::string> thinking, content;
};
std::optional<OllamaText> ollama_text_line(std::string_view line, Shape* shape = nullptr);

// The text of an Anthropic {"type":"content_block_delta","index":..,
// "delta":{"type":"text_delta","text":..}} (or a "thinking_delta" with its
// "thinking"): the text, sent even when empty, as the JSON path sends it.
struct AnthropicText {
  bool thinking = false;
  std::string text;
};
std::optional<AnthropicText> anthropic_text_delta(std::string_view payload, Shape* shape = nullptr);

// Low-level pieces, open for the differential tests.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  // Consumes `c` after whitespace; false (nothing consumed) when another byte follows.
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A JSON string decoded as the JSON parser decodes it; none on any fault.
  std::optional<std::string> string();
  // The same as a view: into the text when the string has no escape and is
  // plain ASCII (no copy), else into `scratch`, which holds the decoding.
  std::optional<std::string_view> view(std::string& scratch);
  // An object's key, as a view valid until the next key.
  std::optional<std::string_view> key() { return view(key_); }
  // A string checked as string() checks it, its text not kept.
  bool skip_string();
  // Whether the next token is the literal `null` (consumed when it is).
  bool null() { return word("null"); }
  // Whether the next token is exactly `literal` (consumed when it is).
  bool word(std::string_view literal) {
    skip_space();
    if (text_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }
  // An integer in strict JSON syntax (value unused by the callers).
  bool integer();
  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }
  bool peek(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  std::size_t pos() const { return pos_; }
  // Whether `bytes` come next, exactly (consumed when they do).
  bool literal(std::string_view bytes) {
    if (text_.substr(pos_, bytes.size()) != bytes) return false;
    pos_ += bytes.size();
    return true;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // Decodes the rest of a string whose opening quote is consumed, appending
  // to `out` unless it is null; false on any fault.
  bool string_body(std::string* out);
  bool hex4(unsigned& out);
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string key_;  // the last key that had to be decoded
};

}  // namespace plexa::providers::line_scan
