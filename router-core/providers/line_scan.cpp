#include "providers/line_scan.hpp"

namespace plexa::providers::line_scan {

namespace {

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence starting at text[i] (lead byte
// 0x80 or above), or 0: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned b0 = at(0);
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t n = 0;
  if (b0 == 0xE0) lo = 0xA0, n = 3;
  else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) n = 3;
  else if (b0 == 0xED) hi = 0x9F, n = 3;
  else if (b0 == 0xF0) lo = 0x90, n = 4;
  else if (in(b0, 0xF1, 0xF3)) n = 4;
  else if (b0 == 0xF4) hi = 0x8F, n = 4;
  else return 0;
  if (!in(at(1), lo, hi)) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (!in(at(k), 0x80, 0xBF)) return 0;
  return n;
}

}  // namespace

void Scanner::skip_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool Scanner::take(char c) {
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool Scanner::word(std::string_view literal) {
  skip_space();
  if (text_.substr(pos_, literal.size()) != literal) return false;
  pos_ += literal.size();
  return true;
}

bool Scanner::integer() {
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) return false;
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  } else {
    return false;
  }
  // A fraction or exponent is left to the JSON path.
  return pos_ >= text_.size() || (text_[pos_] != '.' && text_[pos_] != 'e' && text_[pos_] != 'E' &&
                                   !(text_[pos_] >= '0' && text_[pos_] <= '9'));
}

bool Scanner::hex4(unsigned& out) {
  if (pos_ + 4 > text_.size()) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    char c = text_[pos_++];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    out = out * 16 + d;
  }
  return true;
}

std::optional<std::string> Scanner::string() {
  if (!take('"')) return std::nullopt;
  std::string out;
  while (true) {
    // The plain stretch up to the next quote, escape or byte that needs a look.
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    out.append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return out;
    }
    if (b < 0x20) return std::nullopt;
    if (b >= 0x80) {
      std::size_t n = utf8_sequence(text_, pos_);
      if (n == 0) return std::nullopt;
      out.append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // An escape.
    if (++pos_ >= text_.size()) return std::nullopt;
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned cp;
        if (!hex4(cp)) return std::nullopt;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (text_.substr(pos_, 2) != "\\u") return std::nullopt;
          pos_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return std::nullopt;
    }
  }
}

namespace {

// A string or null: none on a fault, an empty optional inside for null.
bool text_or_null(Scanner& s, std::optional<std::string>& out) {
  if (s.null()) return true;
  out = s.string();
  return out.has_value();
}

// Walks an object's members, giving each decoded key to `member`, which reads
// the value and returns false to decline. Keys come as a bit each in `seen`
// so a repeated key declines.
template <typename Member>
bool object(Scanner& s, Member&& member) {
  if (!s.take('{')) return false;
  if (s.take('}')) return true;
  unsigned seen = 0;
  do {
    auto key = s.string();
    if (!key || !s.take(':')) return false;
    unsigned bit = 0;
    if (!member(*key, bit)) return false;
    if (bit == 0 || (seen & bit)) return false;
    seen |= bit;
  } while (s.take(','));
  return s.take('}');
}

}  // namespace

std::optional<OpenAiText> openai_text_chunk(std::string_view payload) {
  Scanner s(payload);
  OpenAiText out;
  bool saw_choice = false;
  auto delta = [&](const std::string& key, unsigned& bit) -> bool {
    if (key == "content") return bit = 1, text_or_null(s, out.content);
    if (key == "reasoning") return bit = 2, text_or_null(s, out.reasoning);
    if (key == "reasoning_content") return bit = 4, text_or_null(s, out.reasoning_content);
    if (key == "role") return bit = 8, s.string().has_value();
    if (key == "refusal") return bit = 16, s.null();
    return false;
  };
  auto choice = [&](const std::string& key, unsigned& bit) -> bool {
    if (key == "index") return bit = 1, s.integer();
    if (key == "delta") return bit = 2, object(s, delta);
    if (key == "logprobs") return bit = 4, s.null();
    // A finish reason ends the stream: such a line takes the JSON path.
    if (key == "finish_reason") return bit = 8, s.null();
    return false;
  };
  auto top = [&](const std::string& key, unsigned& bit) -> bool {
    if (key == "choices") {
      bit = 1;
      if (!s.take('[') || !object(s, choice)) return false;
      saw_choice = true;
      return s.take(']');
    }
    if (key == "id") return bit = 2, s.string().has_value();
    if (key == "object") return bit = 4, s.string().has_value();
    if (key == "created") return bit = 8, s.integer();
    if (key == "model") return bit = 16, s.string().has_value();
    if (key == "system_fingerprint") return bit = 32, s.null() || s.string().has_value();
    return false;
  };
  if (!object(s, top) || !saw_choice || !s.at_end()) return std::nullopt;
  return out;
}

std::optional<OllamaText> ollama_text_line(std::string_view line) {
  Scanner s(line);
  OllamaText out;
  auto message = [&](const std::string& key, unsigned& bit) -> bool {
    if (key == "content") return bit = 1, text_or_null(s, out.content);
    if (key == "thinking") return bit = 2, text_or_null(s, out.thinking);
    if (key == "role") return bit = 4, s.string().has_value();
    return false;
  };
  auto top = [&](const std::string& key, unsigned& bit) -> bool {
    if (key == "model") return bit = 1, s.string().has_value();
    if (key == "created_at") return bit = 2, s.string().has_value();
    if (key == "message") return bit = 4, object(s, message);
    // The last line (done: true) carries the counts: the JSON path reads it.
    if (key == "done") return bit = 8, s.word("false");
    return false;
  };
  if (!object(s, top) || !s.at_end()) return std::nullopt;
  return out;
}

std::optional<AnthropicText> anthropic_text_delta(std::string_view payload) {
  Scanner s(payload);
  std::optional<std::string> type, delta_type, text, thinking;
  auto delta = [&](const std::string& key, unsigned& bit) -> bool {
    if (key == "type") return bit = 1, (delta_type = s.string()).has_value();
    if (key == "text") return bit = 2, (text = s.string()).has_value();
    if (key == "thinking") return bit = 4, (thinking = s.string()).has_value();
    return false;
  };
  auto top = [&](const std::string& key, unsigned& bit) -> bool {
    if (key == "type") return bit = 1, (type = s.string()).has_value();
    if (key == "index") return bit = 2, s.integer();
    if (key == "delta") return bit = 4, object(s, delta);
    return false;
  };
  if (!object(s, top) || !s.at_end() || type != "content_block_delta") return std::nullopt;
  if (delta_type == "text_delta" && text && !thinking) return AnthropicText{false, std::move(*text)};
  if (delta_type == "thinking_delta" && thinking && !text) return AnthropicText{true, std::move(*thinking)};
  return std::nullopt;
}

}  // namespace plexa::providers::line_scan
