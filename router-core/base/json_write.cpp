/*
 * Appends JSON text to a string the caller owns, without clearing it, so pieces can be written one
 * after another. `write_value` walks a value recursively and hands each scalar to the matching
 * writer. Floats of both widths share `format_float`, which takes the shortest digits and then
 * picks a plain or exponent layout from the position of the decimal point.
 */
#include "base/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace plexa::base::json {

namespace {

// The shortest digits of |v| and the decimal exponent of the first digit.
template <class F>
int shortest_digits(F v, char* digits, int& exp10) {
  char buf[64];
  // Without a precision, `to_chars` gives the fewest digits that read back to the same value.
  // 1234.5 becomes `1.2345e+03`, from which come the digits `12345`, the exponent 3 and the count
  // 5.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') ++p;
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int sign = 1;
  if (*p == '-') {
    sign = -1;
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  exp10 = sign * e;
  return n;
}

// Lays the digits out as the writer does; `max_fixed` is 16 for f64 and 13
// for f32, `min_fixed` -5 and -6.
template <class F>
void format_float(std::string& out, F v, int max_fixed, int min_fixed) {
  // `signbit` rather than `v < 0`, so that -0.0 keeps its sign.
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  // A double needs at most 17 digits. They are not zero-terminated, so each use passes a length.
  char d[32];
  int e10 = 0;
  const int length = shortest_digits(v, d, e10);
  const int kk = e10 + 1;       // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;    // v = digits * 10^k
  if (0 <= k && kk <= max_fixed) {
    // 100.0 has the digit `1`, kk = 3 and k = 2: two zeros are added, giving `100.0`.
    out.append(d, length);
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_fixed) {
    // The point falls inside the digits: 1234.5 has kk = 4, so four digits go before it and one
    // after.
    out.append(d, kk);
    out += '.';
    out.append(d + kk, length - kk);
  } else if (min_fixed < kk && kk <= 0) {
    // 0.00001 has kk = -4, so four zeros follow the point before the digit 1.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d, length);
  } else {
    // 1e16 has kk = 17, past the limit of 16, and is written `1e16`: a lone digit gets no point,
    // and a positive exponent no plus sign.
    out += d[0];
    if (length > 1) {
      out += '.';
      out.append(d + 1, length - 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // `start` is the first byte not yet written, so runs of plain bytes are copied in one append.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where `char` is signed, UTF-8 bytes would be negative and pass for control characters
    // without this cast.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

void write_u64(std::string& out, std::uint64_t v) {
  // The longest 64-bit integer text has 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  format_float(out, v, 16, -5);
}

void write_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // `v` stays a float here: widened first, 0.2f would come out as `0.20000000298023224`.
  format_float(out, v, 13, -6);
}

// Has no `null` fallback, so the value must be finite.
std::string format_f64(double v) {
  std::string s;
  format_float(s, v, 16, -5);
  return s;
}

std::string format_f32(float v) {
  std::string s;
  format_float(s, v, 13, -6);
  return s;
}

// Recurses once per level of nesting, so the depth of the value sets the stack use.
void write_value(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case T::number_unsigned:
      write_u64(out, value.get<std::uint64_t>());
      return;
    case T::number_integer:
      write_i64(out, value.get<std::int64_t>());
      return;
    case T::number_float:
      write_f64(out, value.get<double>());
      return;
    case T::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case T::binary: {
      // Bytes are written as the array of their values.
      out += '[';
      bool first = true;
      for (std::uint8_t b : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        // Goes through the integer writer, so bytes 1 and 255 give `[1,255]`, not characters.
        write_u64(out, b);
      }
      out += ']';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_value(out, v);
      }
      out += '}';
      return;
    }
  }
}

std::string to_text(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace plexa::base::json
