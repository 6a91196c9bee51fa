/*
 * Reads JSON text through a Cursor that moves p towards end, and returns false both for malformed
 * input and for valid input it leaves to the strict reader. After a false, p may stand inside a
 * value and an output may be part filled, so a caller must restart from its own saved position.
 * The second half takes a whole range and tells whether its text is byte for byte what the writer
 * would produce: Cursor checks the grammar first, then escapes, key order and float spelling are
 * compared.
 */
#include "base/record_compact.hpp"

#include "base/utf8.hpp"

namespace plexa::base::record::compact {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

using json::detail::hex_value;

// The strict reader's overflow test for one more digit.
inline bool overflow_u64(std::uint64_t a, std::uint64_t b) {
  // Tests a * 10 + b without computing it, as the product could wrap. With a at
  // 1844674407370955161 a digit of 5 just fits the maximum, 6 does not, and any larger a fails
  // whatever the digit.
  constexpr std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
  return a >= m / 10 && (a > m / 10 || b > m % 10);
}

// Exponents beyond this are left to the strict reader, which clamps and
// saturates them.
constexpr std::int32_t kMaxExponentDigitsValue = 100000;

}  // namespace

// Decodes a quoted string into out by copying runs of plain bytes and translating the escapes
// between them. p moves past the opening quote at once but past the rest only on success.
bool Cursor::string(std::string& out) {
  if (!eat('"')) return false;
  out.clear();
  // Locals, not the members: stores into `out` could otherwise alias them.
  const char* q = p;
  const char* const e = end;
  std::uint64_t seen = 0;  // every plain byte or-ed together: its high bit flags non-ASCII
  const char* seg = q;
  for (;;) {
    // The run has to stop at the end, a quote, a backslash or a control byte: whatever passes the
    // next two tests is taken for a backslash.
    q = plain_run(q, e, seen);
    if (q == e || static_cast<unsigned char>(*q) < 0x20) return false;
    if (*q == '"') {
      out.append(seg, static_cast<std::size_t>(q - seg));
      ++q;
      break;
    }
    // p still marks the first character here, so seg equals it only until one escape has been
    // handled, and the scan and reserve run at most once per string.
    if (seg == p) {
      // The first escape: room for the rest at once, the raw length being
      // an upper bound of the text it stands for.
      const char* r = q;
      while (r < e && *r != '"') r += (*r == '\\' && e - r > 1) ? 2 : 1;
      out.reserve(static_cast<std::size_t>(r - p));
    }
    out.append(seg, static_cast<std::size_t>(q - seg));
    ++q;  // the backslash
    if (q == e) return false;
    const auto esc = static_cast<unsigned char>(*q++);
    if (int plain = json::detail::simple_escape(esc); plain >= 0) {
      out += static_cast<char>(plain);
      seg = q;
      continue;
    }
    switch (esc) {
      case 'u': {
        if (e - q < 4) return false;
        std::uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
          int h = hex_value(q[k]);
          if (h < 0) return false;
          cp = (cp << 4) | static_cast<std::uint32_t>(h);
        }
        q += 4;
        // Surrogates (paired or not) are the strict reader's to judge.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        utf8::append(out, cp);
        break;
      }
      default:
        return false;
    }
    seg = q;
  }
  p = q;
  // The mask picks the high bit of each of the eight bytes gathered in seen. Escapes need no check
  // of their own, since a code point outside the surrogate range encodes to valid UTF-8, so plain
  // ASCII text skips the validation.
  return !(seen & 0x8080808080808080ull) || json::detail::valid_utf8(out);
}

// Avoids a copy when the name has no escape: out then views the input itself. Otherwise it views
// scratch, so it holds only while the input buffer lives and scratch is left unchanged.
bool Cursor::name(std::string& scratch, std::string_view& out) {
  const char* const start = p;
  if (!eat('"')) return false;
  const char* q = p;
  bool ascii = true;
  while (q < end && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) {
    ascii = ascii && static_cast<unsigned char>(*q) < 0x80;
    ++q;
  }
  if (q < end && *q == '"') {
    const std::string_view inside(p, static_cast<std::size_t>(q - p));
    if (!ascii && !json::detail::valid_utf8(inside)) return false;
    out = inside;
    p = q + 1;
    return true;
  }
  // Back to the opening quote, which string() expects to consume. A control byte or a missing
  // closing quote also leads here, and string() then refuses it.
  p = start;
  if (!string(scratch)) return false;
  out = scratch;
  return true;
}

// Gathers all digits into one integer sig and tracks the decimal point in exponent: 1.25e3 gives
// sig 125 and exponent -2 + 3 = 1. Only the field of out that matches kind is set.
bool Cursor::number(Number& out) {
  bool positive = true;
  if (eat('-')) positive = false;
  if (p == end) return false;
  const char first = *p++;
  std::uint64_t sig = 0;
  if (first == '0') {
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (p < end && is_digit(*p)) return false;
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    while (p < end && is_digit(*p)) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      if (overflow_u64(sig, d)) return false;
      sig = sig * 10 + d;
      ++p;
    }
  } else {
    return false;
  }
  std::int32_t exponent = 0;
  bool is_float = false;
  if (at('.')) {
    ++p;
    is_float = true;
    const char* digits = p;
    while (p < end && is_digit(*p)) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      // Fraction digits share the same 64 bits, trailing zeros included, so a long fraction
      // returns false instead of being rounded here.
      if (overflow_u64(sig, d)) return false;
      sig = sig * 10 + d;
      --exponent;
      ++p;
    }
    if (p == digits) return false;
  }
  if (at('e') || at('E')) {
    ++p;
    is_float = true;
    bool positive_exp = true;
    if (eat('+')) {
    } else if (eat('-')) {
      positive_exp = false;
    }
    if (p == end || !is_digit(*p)) return false;
    std::int32_t e = 0;
    while (p < end && is_digit(*p)) {
      e = e * 10 + (*p++ - '0');
      // Checked after each digit, so e is at most 100000 before the next multiplication and cannot
      // overflow an int32.
      if (e > kMaxExponentDigitsValue) return false;
    }
    exponent = positive_exp ? exponent + e : exponent - e;
  }
  if (is_float) {
    double f = 0;
    if (!json::detail::decimal_to_f64(sig, exponent, f)) return false;
    out.kind = json::Kind::F64;
    out.f = positive ? f : -f;
    return true;
  }
  if (positive) {
    out.kind = json::Kind::U64;
    out.u = sig;
    return true;
  }
  // Negates in unsigned arithmetic, where wrapping is defined. A sig of 5 becomes -5 and 2^63
  // becomes the lowest i64, but 2^63 + 1 wraps to a positive value, and 0 stays 0; those last two
  // take the float branch.
  const auto neg = static_cast<std::int64_t>(0 - sig);
  if (neg >= 0) {
    // "-0", and magnitudes beyond i64: floats, as the strict reader has them.
    out.kind = json::Kind::F64;
    out.f = -static_cast<double>(sig);
  } else {
    out.kind = json::Kind::I64;
    out.i = neg;
  }
  return true;
}

// Builds a json value by recursive descent, choosing the case from the first byte. Anything
// without a case of its own goes to number(), which also turns down a stray bracket, as after the
// trailing comma in [1,].
bool Cursor::any(nlohmann::json& out) {
  if (p == end) return false;
  switch (*p) {
    case 'n':
      out = nullptr;
      return null();
    case 't':
    case 'f': {
      bool b = false;
      if (!boolean(b)) return false;
      out = b;
      return true;
    }
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!open_container('[')) return false;
      out = nlohmann::json::array();
      if (close_container(']')) return true;
      for (;;) {
        // The element is parsed in place, inside the array. The reference from back() stays good
        // because this array grows again only after the call has returned.
        out.push_back(nullptr);
        if (!any(out.back())) return false;
        if (eat(',')) continue;
        return close_container(']');
      }
    }
    case '{': {
      if (!open_container('{')) return false;
      out = nlohmann::json::object();
      if (close_container('}')) return true;
      std::string key;
      for (;;) {
        if (!string(key) || !eat(':')) return false;
        // A later duplicate replaces an earlier one, as in the strict reader.
        nlohmann::json& slot = out[key];
        // Clears what an earlier duplicate key left in the slot before the new value is parsed
        // into it.
        slot = nullptr;
        if (!any(slot)) return false;
        if (eat(',')) continue;
        return close_container('}');
      }
    }
    default: {
      Number n;
      if (!number(n)) return false;
      if (n.kind == json::Kind::U64)
        out = n.u;
      else if (n.kind == json::Kind::I64)
        out = n.i;
      else
        out = n.f;
      return true;
    }
  }
}

// Follows the same structure as any() but stores nothing. Numbers still go through number(), so
// one that is out of its range fails here as well.
bool Cursor::skip_any() {
  if (p == end) return false;
  switch (*p) {
    case 'n': return null();
    case 't':
    case 'f': {
      bool b = false;
      return boolean(b);
    }
    case '"': return skip_string();
    case '[': {
      if (!open_container('[')) return false;
      if (close_container(']')) return true;
      for (;;) {
        if (!skip_any()) return false;
        if (eat(',')) continue;
        return close_container(']');
      }
    }
    case '{': {
      if (!open_container('{')) return false;
      if (close_container('}')) return true;
      for (;;) {
        if (!skip_string() || !eat(':') || !skip_any()) return false;
        if (eat(',')) continue;
        return close_container('}');
      }
    }
    default: {
      Number n;
      return number(n);
    }
  }
}

}  // namespace plexa::base::record::compact

namespace plexa::base::record::compact {

// Expects a range that skip_string() has accepted, with start on the opening quote and end just
// past the closing one. It jumps from backslash to backslash and accepts a string without escapes
// at once.
bool string_as_written(const char* start, const char* end) {
  // Raw bytes are the writer's as they are (the check refused control bytes
  // and faulty UTF-8); of the escapes, only the ones it writes.
  const char* q = start + 1;
  const char* const e = end - 1;
  while (q < e) {
    q = static_cast<const char*>(std::memchr(q, '\\', static_cast<std::size_t>(e - q)));
    if (!q) return true;
    // Reading q[1] stays in range even for the last byte of the text, since the closing quote
    // follows it.
    switch (q[1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
        q += 2;
        continue;
      case 'u': {
        // \u00XX, lower-case hex, for a control byte without a short escape.
        if (e - q < 6 || q[2] != '0' || q[3] != '0' || (q[4] != '0' && q[4] != '1')) return false;
        const char lo = q[5];
        const bool hex = (lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f');
        if (!hex) return false;
        const int byte = (q[4] - '0') * 16 + hex_value(static_cast<unsigned char>(lo));
        if (byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') return false;
        q += 6;
        continue;
      }
      default:
        return false;
    }
  }
  return true;
}

namespace {

bool same_bytes(const std::string& written, const char* start, const char* end) {
  return written.size() == static_cast<std::size_t>(end - start) &&
         std::memcmp(written.data(), start, written.size()) == 0;
}

// Parses the text, writes the value again as F and compares the bytes, so another spelling of the
// same number fails. Integer text is converted to F first, because number() reports it as U64 or
// I64.
template <class F>
bool float_as_written(const char* start, const char* end) {
  Cursor c{start, end};
  Number n;
  if (!c.number(n) || c.p != end) return false;
  F v = n.kind == json::Kind::U64 ? static_cast<F>(n.u)
        : n.kind == json::Kind::I64 ? static_cast<F>(n.i)
                                    : static_cast<F>(n.f);
  std::string written;
  if constexpr (std::is_same_v<F, float>)
    json::write_f32(written, v);
  else
    json::write_f64(written, v);
  return same_bytes(written, start, end);
}

// Walks one value as skip_any() does, but also holds each part to the writer's form. nesting
// counts the containers around the value, and a container at depth kWrittenNesting is refused,
// which bounds the recursion.
bool any_written(Cursor& c, std::size_t nesting) {
  if (c.p == c.end) return false;
  switch (*c.p) {
    case 'n': return c.null();
    case 't':
    case 'f': {
      bool b = false;
      return c.boolean(b);
    }
    case '"': {
      const char* s = c.p;
      return c.skip_string() && string_as_written(s, c.p);
    }
    case '[': {
      if (nesting >= kWrittenNesting || !c.open_container('[')) return false;
      if (c.close_container(']')) return true;
      for (;;) {
        if (!any_written(c, nesting + 1)) return false;
        if (c.eat(',')) continue;
        return c.close_container(']');
      }
    }
    case '{': {
      if (nesting >= kWrittenNesting || !c.open_container('{')) return false;
      if (c.close_container('}')) return true;
      // Keys strictly ascending, bytes compared unsigned (std::map order),
      // each as written; a key with an escape is compared decoded.
      std::string previous, key;
      bool first = true;
      for (;;) {
        const char* s = c.p;
        if (!c.skip_string() || !string_as_written(s, c.p)) return false;
        // Drops both quotes: c.p is one past the closing quote, hence the 2.
        const std::string_view raw(s + 1, static_cast<std::size_t>(c.p - s - 2));
        if (raw.find('\\') == std::string_view::npos) {
          key.assign(raw);
        } else {
          // The raw text would sort wrongly: \n starts with a backslash, 0x5c, yet decodes to
          // 0x0a, which comes before a letter such as A, 0x41.
          Cursor k{s, c.p};
          if (!k.string(key)) return false;
        }
        // Strictly less, so a repeated key fails along with one out of order. The first key has
        // nothing to be compared with, and may be empty.
        if (!first && !(std::string_view(previous) < std::string_view(key))) return false;
        previous.swap(key);
        first = false;
        if (!c.eat(':') || !any_written(c, nesting + 1)) return false;
        if (c.eat(',')) continue;
        return c.close_container('}');
      }
    }
    default: {
      const char* s = c.p;
      Number n;
      if (!c.number(n)) return false;
      // Integers are read only from their shortest form; floats (and "-0")
      // are written by write_f64.
      if (n.kind != json::Kind::F64) return true;
      std::string written;
      json::write_f64(written, n.f);
      return same_bytes(written, s, c.p);
    }
  }
}

}  // namespace

bool f32_as_written(const char* start, const char* end) { return float_as_written<float>(start, end); }
bool f64_as_written(const char* start, const char* end) { return float_as_written<double>(start, end); }

bool any_as_written(const char* start, const char* end) {
  Cursor c{start, end};
  // The value must fill the range: bytes left after a complete value make the answer false.
  return any_written(c, 0) && c.p == end;
}

}  // namespace plexa::base::record::compact
