#include "providers/line_scan.hpp"

#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace plexa::providers::line_scan {

namespace {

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

// The length of the run at the start of `text` that needs no look inside a
// string: no quote, backslash, control byte or byte of a longer sequence.
// Eight bytes at a time while none of them is one of those.
std::size_t plain_run(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  std::size_t i = 0;
  while (i + 8 <= text.size()) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // Each test is exact for "some byte is such": a high bit, a quote, a
    // backslash, a byte below 0x20 (which, without a high bit, borrows).
    if ((w & highs) != 0 || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\')) ||
        (((w - ones * 0x20) & ~w & highs) != 0))
      break;
    i += 8;
  }
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
    ++i;
  }
  return i;
}

}  // namespace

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
  std::optional<std::string> out(std::in_place);
  if (!string_body(&*out)) return std::nullopt;
  return out;
}

bool Scanner::skip_string() { return take('"') && string_body(nullptr); }

std::optional<std::string_view> Scanner::view(std::string& scratch) {
  if (!take('"')) return std::nullopt;
  std::size_t start = pos_;
  pos_ += plain_run(text_.substr(pos_));
  if (pos_ < text_.size() && text_[pos_] == '"') return text_.substr(start, pos_++ - start);
  // Anything but plain ASCII is decoded in full from the start.
  pos_ = start;
  scratch.clear();
  if (!string_body(&scratch)) return std::nullopt;
  return std::string_view(scratch);
}

bool Scanner::string_body(std::string* out) {
  while (true) {
    // The plain stretch up to the next quote, escape or byte that needs a look.
    std::size_t start = pos_;
    pos_ += plain_run(text_.substr(pos_));
    if (out) out->append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return false;
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return true;
    }
    if (b < 0x20) return false;
    if (b >= 0x80) {
      std::size_t n = utf8_sequence(text_, pos_);
      if (n == 0) return false;
      if (out) out->append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // An escape.
    if (++pos_ >= text_.size()) return false;
    char e = text_[pos_++];
    switch (e) {
      case '"': if (out) out->push_back('"'); break;
      case '\\': if (out) out->push_back('\\'); break;
      case '/': if (out) out->push_back('/'); break;
      case 'b': if (out) out->push_back('\b'); break;
      case 'f': if (out) out->push_back('\f'); break;
      case 'n': if (out) out->push_back('\n'); break;
      case 'r': if (out) out->push_back('\r'); break;
      case 't': if (out) out->push_back('\t'); break;
      case 'u': {
        unsigned cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (text_.substr(pos_, 2) != "\\u") return false;
          pos_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) base::utf8::append(*out, cp);
        break;
      }
      default: return false;
    }
  }
}

struct ShapeAccess {
  // The string values a full reading met, for the form it leaves.
  struct Recorder {
    std::vector<Shape::Value>* values;  // none: no form is kept
    void add(std::size_t start, std::size_t end, std::uint8_t field) {
      if (values) values->push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), field});
    }
  };

  static Recorder start(Shape* shape) {
    if (!shape) return {nullptr};
    shape->scratch_.clear();
    return {&shape->scratch_};
  }

  // A taken line becomes the form.
  static void keep(Shape* shape, std::string_view line) {
    if (!shape || line.size() > UINT32_MAX) return;
    shape->line_.assign(line);
    shape->values_.swap(shape->scratch_);
    shape->valid_ = true;
  }

  // Reads `line` by the form: its texts go to `fields` (by field, from 1).
  // False, with every field left empty, when the line does not have the
  // form or a value is faulty.
  template <std::size_t N>
  static bool replay(Shape* shape, std::string_view line, std::optional<std::string>* const (&fields)[N]) {
    if (!shape || !shape->valid_) return false;
    if (read_by_form(*shape, line, fields, N)) {
      ++shape->replays_;
      return true;
    }
    for (auto* field : fields) field->reset();
    return false;
  }

  static bool read_by_form(const Shape& shape, std::string_view line, std::optional<std::string>* const* fields,
                           std::size_t count) {
    std::string_view form = shape.line_;
    Scanner s(line);
    std::size_t from = 0;
    for (const auto& v : shape.values_) {
      if (!s.literal(form.substr(from, v.start - from))) return false;
      if (v.field == 0) {
        if (!s.skip_string()) return false;
      } else {
        auto text = s.string();
        if (!text || v.field > count) return false;
        *fields[v.field - 1] = std::move(text);
      }
      from = v.end;
    }
    return s.literal(form.substr(from)) && s.pos() == line.size();
  }
};

namespace {

using Recorder = ShapeAccess::Recorder;

bool text(Scanner& s, std::optional<std::string>& out, Recorder& rec, std::uint8_t field) {
  s.skip_space();
  std::size_t start = s.pos();
  out = s.string();
  if (!out) return false;
  rec.add(start, s.pos(), field);
  return true;
}

// A string or null: none on a fault, an empty optional inside for null.
bool text_or_null(Scanner& s, std::optional<std::string>& out, Recorder& rec, std::uint8_t field) {
  return s.null() || text(s, out, rec, field);
}

// A string whose value does not matter (an id, a time stamp).
bool checked(Scanner& s, Recorder& rec) {
  s.skip_space();
  std::size_t start = s.pos();
  if (!s.skip_string()) return false;
  rec.add(start, s.pos(), 0);
  return true;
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
    auto key = s.key();
    if (!key || !s.take(':')) return false;
    unsigned bit = 0;
    if (!member(*key, bit)) return false;
    if (bit == 0 || (seen & bit)) return false;
    seen |= bit;
  } while (s.take(','));
  return s.take('}');
}

}  // namespace

std::optional<OpenAiText> openai_text_chunk(std::string_view payload, Shape* shape) {
  OpenAiText out;
  if (ShapeAccess::replay(shape, payload, {&out.content, &out.reasoning, &out.reasoning_content})) return out;
  Scanner s(payload);
  Recorder rec = ShapeAccess::start(shape);
  bool saw_choice = false;
  auto delta = [&](std::string_view key, unsigned& bit) -> bool {
    if (key == "content") return bit = 1, text_or_null(s, out.content, rec, 1);
    if (key == "reasoning") return bit = 2, text_or_null(s, out.reasoning, rec, 2);
    if (key == "reasoning_content") return bit = 4, text_or_null(s, out.reasoning_content, rec, 3);
    if (key == "role") return bit = 8, checked(s, rec);
    if (key == "refusal") return bit = 16, s.null();
    return false;
  };
  auto choice = [&](std::string_view key, unsigned& bit) -> bool {
    if (key == "index") return bit = 1, s.integer();
    if (key == "delta") return bit = 2, object(s, delta);
    if (key == "logprobs") return bit = 4, s.null();
    // A finish reason ends the stream: such a line takes the JSON path.
    if (key == "finish_reason") return bit = 8, s.null();
    return false;
  };
  auto top = [&](std::string_view key, unsigned& bit) -> bool {
    if (key == "choices") {
      bit = 1;
      if (!s.take('[') || !object(s, choice)) return false;
      saw_choice = true;
      return s.take(']');
    }
    if (key == "id") return bit = 2, checked(s, rec);
    if (key == "object") return bit = 4, checked(s, rec);
    if (key == "created") return bit = 8, s.integer();
    if (key == "model") return bit = 16, checked(s, rec);
    if (key == "system_fingerprint") return bit = 32, s.null() || checked(s, rec);
    // Hosted services send these on every chunk; a usage that is not null
    // carries the counts, and that line takes the JSON path.
    if (key == "service_tier") return bit = 64, s.null() || checked(s, rec);
    if (key == "usage") return bit = 128, s.null();
    if (key == "obfuscation") return bit = 256, checked(s, rec);
    return false;
  };
  if (!object(s, top) || !saw_choice || !s.at_end()) return std::nullopt;
  ShapeAccess::keep(shape, payload);
  return out;
}

std::optional<OllamaText> ollama_text_line(std::string_view line, Shape* shape) {
  OllamaText out;
  if (ShapeAccess::replay(shape, line, {&out.content, &out.thinking})) return out;
  Scanner s(line);
  Recorder rec = ShapeAccess::start(shape);
  auto message = [&](std::string_view key, unsigned& bit) -> bool {
    if (key == "content") return bit = 1, text_or_null(s, out.content, rec, 1);
    if (key == "thinking") return bit = 2, text_or_null(s, out.thinking, rec, 2);
    if (key == "role") return bit = 4, checked(s, rec);
    return false;
  };
  auto top = [&](std::string_view key, unsigned& bit) -> bool {
    if (key == "model") return bit = 1, checked(s, rec);
    if (key == "created_at") return bit = 2, checked(s, rec);
    if (key == "message") return bit = 4, object(s, message);
    // The last line (done: true) carries the counts: the JSON path reads it.
    if (key == "done") return bit = 8, s.word("false");
    return false;
  };
  if (!object(s, top) || !s.at_end()) return std::nullopt;
  ShapeAccess::keep(shape, line);
  return out;
}

std::optional<AnthropicText> anthropic_text_delta(std::string_view payload, Shape* shape) {
  std::optional<std::string> text, thinking;
  // The form's line was taken, so it holds exactly one of the two.
  if (ShapeAccess::replay(shape, payload, {&text, &thinking}))
    return text ? AnthropicText{false, std::move(*text)} : AnthropicText{true, std::move(*thinking)};
  Scanner s(payload);
  Recorder rec = ShapeAccess::start(shape);
  // The two tags are only compared: views, into the line or these.
  std::string type_scratch, delta_type_scratch;
  std::optional<std::string_view> type, delta_type;
  auto delta = [&](std::string_view key, unsigned& bit) -> bool {
    if (key == "type") return bit = 1, (delta_type = s.view(delta_type_scratch)).has_value();
    if (key == "text") return bit = 2, line_scan::text(s, text, rec, 1);
    if (key == "thinking") return bit = 4, line_scan::text(s, thinking, rec, 2);
    return false;
  };
  auto top = [&](std::string_view key, unsigned& bit) -> bool {
    if (key == "type") return bit = 1, (type = s.view(type_scratch)).has_value();
    if (key == "index") return bit = 2, s.integer();
    if (key == "delta") return bit = 4, object(s, delta);
    return false;
  };
  if (!object(s, top) || !s.at_end() || type != "content_block_delta") return std::nullopt;
  if (delta_type == "text_delta" && text && !thinking) {
    ShapeAccess::keep(shape, payload);
    return AnthropicText{false, std::move(*text)};
  }
  if (delta_type == "thinking_delta" && thinking && !text) {
    ShapeAccess::keep(shape, payload);
    return AnthropicText{true, std::move(*thinking)};
  }
  return std::nullopt;
}

}  // namespace plexa::providers::line_scan
