#pragma once
// A strict reader for the few line shapes that make up almost every line of an
// answer stream (a chunk that carries only text). Building a whole JSON value
// for each of those lines cost more than the rest of the stream together; the
// reader here either recognises the line completely and gives exactly what
// the JSON path would have read from it, or declines, and the line goes
// through the JSON path unchanged. It declines on anything it is not sure of:
// an unknown or repeated key, a value of another type, an escape or byte the
// JSON parser would refuse, trailing text.

#include <optional>
#include <string>
#include <string_view>

namespace plexa::providers::line_scan {

// The text of a chunk whose only content is text: an OpenAI-compatible
// chunk {"choices":[{"delta":{...}}]} whose delta holds only "content",
// "reasoning", "reasoning_content" (each a string or null), "role" and
// "refusal": null. Absent or null texts are none.
struct OpenAiText {
  std::optional<std::string> reasoning_content, reasoning, content;
};
std::optional<OpenAiText> openai_text_chunk(std::string_view payload);

// The text of an Ollama line that is not the last: {"model":..,
// "created_at":.., "message":{"role":.., "content":.., "thinking":..},
// "done":false}, texts a string or null.
struct OllamaText {
  std::optional<std::string> thinking, content;
};
std::optional<OllamaText> ollama_text_line(std::string_view line);

// The text of an Anthropic {"type":"content_block_delta","index":..,
// "delta":{"type":"text_delta","text":..}} (or a "thinking_delta" with its
// "thinking"): the text, sent even when empty, as the JSON path sends it.
struct AnthropicText {
  bool thinking = false;
  std::string text;
};
std::optional<AnthropicText> anthropic_text_delta(std::string_view payload);

// Low-level pieces, open for the differential tests.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  void skip_space();
  // Consumes `c` after whitespace; false (nothing consumed) when another byte follows.
  bool take(char c);
  // A JSON string decoded as the JSON parser decodes it; none on any fault.
  std::optional<std::string> string();
  // Whether the next token is the literal `null` (consumed when it is).
  bool null() { return word("null"); }
  // Whether the next token is exactly `literal` (consumed when it is).
  bool word(std::string_view literal);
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

 private:
  bool hex4(unsigned& out);
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace plexa::providers::line_scan
