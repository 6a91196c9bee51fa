/*
 * Inspects JSON values, reads their primitives and records failures for the record templates in
 * the header. A Src points either at a node of a parsed text document or at an nlohmann value, and
 * the accessors branch on which one is set. Failures go into the shared Ctx as a message plus a
 * reader position, and come back as false or -1 so that callers can return at once. Tagged unions
 * take two passes: read_union_head finds the tag, then hands out a Content body whose errors have
 * no position until fix_child takes one from the enclosing text container.
 */
#include "base/record.hpp"

#include <unicode/uchar.h>

namespace plexa::base::record::detail {

using json::Kind;

namespace {

// Needs a Src with a document; callers check text() or doc first.
std::string_view doc_text(const Src& s) { return s.doc->text(); }

// The reader position of a failure found after the value at `s` was read
// (scalars) or when only its first byte was looked at (containers).
std::size_t found_pos(const Src& s) {
  const auto& n = s.n();
  if (n.kind == Kind::Array || n.kind == Kind::Object) return n.start;
  return n.end;
}

// The position after looking at the byte at `offset`, clamped to the text size: in a 5-byte text,
// offset 2 gives 3 and offset 5 stays 5.
std::size_t peek_pos(const Src& s, std::size_t offset) { return std::min(doc_text(s).size(), offset + 1); }

// How the original messages show a text: Rust's debug form of a string.
std::string debug_string(std::string_view text) {
  std::string out = "\"";
  auto hex = [&](std::uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* e = p + text.size();
  while (p < e) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7F)
            hex(c);
          else
            out += static_cast<char>(c);
      }
      continue;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text, or a stray continuation byte, is copied as one
    // raw byte. This keeps the loop moving and keeps the decoding below from reading past `e`.
    if (e - p < len || len == 1) {
      out += static_cast<char>(*p++);
      continue;
    }
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds its low 6 bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    const auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
    bool printable = !(type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                       type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR ||
                       type == U_PARAGRAPH_SEPARATOR || type == U_SPACE_SEPARATOR);
    if (!printable || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND))
      hex(cp);
    else
      out.append(reinterpret_cast<const char*>(p), len);
    p += len;
  }
  out += '"';
  return out;
}

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  return json::format_f64(f);
}

// The description of the value found, as in "invalid type: <found>, ...".
// False when reading the value itself fails first (the error is set).
bool describe_found(const Src& s, Ctx& c, std::string& found) {
  if (s.doc) {
    const auto& n = s.n();
    switch (n.kind) {
      // Nothing readable was found here, so the document's syntax error replaces the type error.
      case Kind::Broken: return fail_syntax(c, *s.doc->error());
      case Kind::Null: found = "null"; return true;
      case Kind::Bool: found = n.b ? "boolean `true`" : "boolean `false`"; return true;
      case Kind::U64: found = "integer `" + std::to_string(n.u) + "`"; return true;
      case Kind::I64: found = "integer `" + std::to_string(n.i) + "`"; return true;
      case Kind::F64: {
        Number num;
        // Called only for its range check: a number out of range must fail as such before its type
        // is complained about.
        if (!get_number(s, c, num)) return false;
        found = "floating point `" + float_text(n.f) + "`";
        return true;
      }
      case Kind::String: {
        std::string scratch;
        std::string_view v;
        // Decoding can fail by itself, and then that syntax error is reported instead of the type
        // mismatch.
        if (!get_string(s, c, scratch, v)) return false;
        found = "string " + debug_string(v);
        return true;
      }
      case Kind::Array: found = "sequence"; return true;
      case Kind::Object: found = "map"; return true;
    }
    return true;
  }
  const nlohmann::json& v = *s.value;
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: found = v.get<bool>() ? "boolean `true`" : "boolean `false`"; break;
    case T::number_unsigned: found = "integer `" + std::to_string(v.get<std::uint64_t>()) + "`"; break;
    case T::number_integer: found = "integer `" + std::to_string(v.get<std::int64_t>()) + "`"; break;
    case T::number_float: found = "floating point `" + float_text(v.get<double>()) + "`"; break;
    case T::string: found = "string " + debug_string(v.get_ref<const std::string&>()); break;
    case T::array: found = "sequence"; break;
    case T::object: found = "map"; break;
    default: found = "null"; break;
  }
  return true;
}

const std::string_view kExpectedValue = json::message(json::Syntax::ExpectedSomeValue);

}  // namespace

Kind kind(const Src& s) {
  if (s.doc) return s.n().kind;
  using T = nlohmann::json::value_t;
  switch (s.value->type()) {
    case T::boolean: return Kind::Bool;
    case T::number_unsigned: return Kind::U64;
    // A non-negative signed integer counts as U64, so a 5 held as int64 is accepted by unsigned
    // fields just like one held as uint64. get_number relies on this choice when it picks the
    // member to fill.
    case T::number_integer: return s.value->get<std::int64_t>() >= 0 ? Kind::U64 : Kind::I64;
    case T::number_float: return Kind::F64;
    case T::string: return Kind::String;
    case T::array: return Kind::Array;
    case T::object: return Kind::Object;
    default: return Kind::Null;
  }
}

bool fail(Ctx& c, std::string message) {
  c.message = std::move(message);
  // -1 marks the position as open; fix_child may still fill it in further out.
  c.pos = -1;
  return false;
}

bool fail_at(Ctx& c, std::string message, std::size_t pos) {
  c.message = std::move(message);
  c.pos = static_cast<long>(pos);
  return false;
}

bool fail_syntax(Ctx& c, const json::SyntaxError& e) {
  return fail_at(c, std::string(json::message(e.code)), e.index);
}

bool fail_type(const Src& s, Ctx& c, std::string_view expected) {
  std::string found;
  // False here means reading the value failed first; its error is already in `c` and must not be
  // overwritten.
  if (!describe_found(s, c, found)) return false;
  std::string msg = "invalid type: " + found + ", expected " + std::string(expected);
  // Tests the mode, not `doc`: a union body read from text has a document too, but its errors must
  // stay without a position.
  if (s.text()) return fail_at(c, std::move(msg), found_pos(s));
  return fail(c, std::move(msg));
}

bool fail_unsigned_value(const Src& s, Ctx& c, std::uint64_t v, std::string_view expected) {
  std::string msg = "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected);
  // The number was read whole before its range was checked, so the position is its end.
  if (s.text()) return fail_at(c, std::move(msg), s.n().end);
  return fail(c, std::move(msg));
}

bool fail_signed_value(const Src& s, Ctx& c, std::int64_t v, std::string_view expected) {
  std::string msg = "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected);
  if (s.text()) return fail_at(c, std::move(msg), s.n().end);
  return fail(c, std::move(msg));
}

bool fail_missing(const Src& obj, Ctx& c, std::string_view name) {
  std::string msg = "missing field `" + std::string(name) + "`";
  // Found at the closing bracket, which the reader then consumes.
  if (obj.text()) return fail_at(c, std::move(msg), obj.n().end);
  return fail(c, std::move(msg));
}

bool fail_duplicate(const Src& obj, const Src& key, Ctx& c, std::string_view name) {
  std::string msg = "duplicate field `" + std::string(name) + "`";
  if (!obj.text()) return fail(c, std::move(msg));
  // Found after the key; the reader then skips white space looking for the end.
  std::string_view t = doc_text(obj);
  // In {"a":1,"a":2} the second key ends at index 10, where the colon stands, so 10 is reported.
  // White space before the colon would move the position further.
  std::size_t p = json::skip_white_space(t, key.n().end);
  if (p < t.size() && t[p] == '}') ++p;
  return fail_at(c, std::move(msg), p);
}

std::string unknown_variant_message(std::string_view found, const std::string_view* names, std::size_t count) {
  std::string msg = "unknown variant `" + std::string(found) + "`, ";
  // The wording depends on the count: one name gives "expected `a`", two give "expected `a` or
  // `b`", three give "expected one of `a`, `b`, `c`".
  if (count == 0) return msg + "there are no variants";
  msg += "expected ";
  if (count == 1) return msg + "`" + std::string(names[0]) + "`";
  if (count == 2) return msg + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  msg += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) msg += ", ";
    msg += "`" + std::string(names[i]) + "`";
  }
  return msg;
}

bool fail_unknown_variant(const Src& at, Ctx& c, std::string_view found, const std::string_view* names,
                          std::size_t count) {
  std::string msg = unknown_variant_message(found, names, count);
  if (at.text()) return fail_at(c, std::move(msg), at.n().end);
  return fail(c, std::move(msg));
}

bool fail_invalid_length(const Src& seq, Ctx& c, std::size_t found, std::string_view expecting) {
  std::string msg = "invalid length " + std::to_string(found) + ", expected " + std::string(expecting);
  if (seq.text()) return fail_at(c, std::move(msg), seq.n().end);
  return fail(c, std::move(msg));
}

bool fail_seq_too_long(const Src& seq, Ctx& c, std::size_t consumed, std::size_t total, const Src* last) {
  // The three modes differ in wording: an nlohmann value names only the total, a union body also
  // names how many elements were wanted, and text gets a syntax error at the first surplus byte.
  if (seq.mode == Mode::Value)
    return fail(c, "invalid length " + std::to_string(total) + ", expected fewer elements in array");
  if (seq.mode == Mode::Content) {
    std::string n = consumed == 1 ? "1 element" : std::to_string(consumed) + " elements";
    return fail(c, "invalid length " + std::to_string(total) + ", expected " + n + " in sequence");
  }
  // The text reader looks for the closing bracket after the last field.
  std::string_view t = doc_text(seq);
  // Starts after the last element read, or just inside the opening bracket when none was read.
  std::size_t p = json::skip_white_space(t, last ? last->n().end : seq.n().start + 1);
  if (p == t.size()) return fail_syntax(c, {json::Syntax::EofWhileParsingList, t.size()});
  if (t[p] == ',') {
    p = json::skip_white_space(t, p + 1);
    // For [1,2,3] read into two fields, the comma is at 4 and the next byte at 5 is not a bracket,
    // so the result is TrailingCharacters at 6. For [1,2,] it is TrailingComma at 6.
    if (p < t.size() && t[p] == ']') return fail_syntax(c, {json::Syntax::TrailingComma, peek_pos(seq, p)});
  }
  return fail_syntax(c, {json::Syntax::TrailingCharacters, peek_pos(seq, p)});
}

void fix_child(const Src& container, const Src& child, Ctx& c, bool in_object) {
  // A position set further in wins, so the innermost text container decides. Containers inside a
  // union body are not in Text mode and pass the failure on unchanged.
  if (c.pos >= 0 || !container.text() || !child.doc) return;
  // The child was read whole; the container's reader then looks for its end.
  std::string_view t = doc_text(container);
  std::size_t p = json::skip_white_space(t, child.n().end);
  if (in_object) {
    if (p < t.size() && t[p] == '}') ++p;
  } else if (p < t.size() && t[p] == ']') {
    ++p;
  } else if (p < t.size() && t[p] == ',') {
    // The array reader has moved on to the next element: with the child ending at 9 and followed
    // by ", 5", the position is 11.
    p = json::skip_white_space(t, p + 1);
  }
  c.pos = static_cast<long>(p);
}

// Requires kind(s) to be Bool; nlohmann throws on another type.
bool get_bool(const Src& s) { return s.doc ? s.n().b : s.value->get<bool>(); }

bool get_number(const Src& s, Ctx& c, Number& out) {
  // Zeroes the three values, so for an nlohmann source the members that do not match `kind` read
  // as 0.
  out = Number{kind(s), 0, 0, 0};
  if (s.doc) {
    const auto& n = s.n();
    // With this flag set, `u` holds the text index of the error, not a value, so it must be tested
    // before the copies below.
    if (n.flags & json::detail::kOutOfRange)
      return fail_syntax(c, {json::Syntax::NumberOutOfRange, static_cast<std::size_t>(n.u)});
    out.u = n.u;
    out.i = n.i;
    out.f = n.f;
    return true;
  }
  const auto& v = *s.value;
  if (v.is_number_float())
    out.f = v.get<double>();
  else if (v.is_number_unsigned())
    out.u = v.get<std::uint64_t>();
  else if (out.kind == Kind::U64)
    out.u = static_cast<std::uint64_t>(v.get<std::int64_t>());
  else
    out.i = v.get<std::int64_t>();
  return true;
}

bool get_string(const Src& s, Ctx& c, std::string& scratch, std::string_view& out) {
  if (s.doc) {
    if (auto e = json::read_string(json::Value(s.doc, s.node), scratch, out)) return fail_syntax(c, *e);
    return true;
  }
  // Views the string inside the nlohmann value without copying and leaves `scratch` untouched; the
  // view is valid only while that value lives unchanged.
  out = s.value->get_ref<const std::string&>();
  return true;
}

bool get_json(const Src& s, Ctx& c, nlohmann::json& out) {
  if (s.doc) {
    if (auto e = json::to_nlohmann(json::Value(s.doc, s.node), out)) return fail_syntax(c, *e);
    return true;
  }
  out = *s.value;
  return true;
}

bool skip_value(const Src& s, Ctx& c) {
  // Only Text mode needs the check: an nlohmann value is already parsed, and read_union_head has
  // run check_read over a text union's members before its body is read.
  if (!s.text()) return true;
  if (auto e = json::check_skip(json::Value(s.doc, s.node))) return fail_syntax(c, *e);
  return true;
}

bool check_read(const Src& s, Ctx& c) {
  if (!s.doc) return true;
  if (auto e = json::check_read(json::Value(s.doc, s.node))) return fail_syntax(c, *e);
  return true;
}

std::size_t element_count(const Src& s) {
  std::size_t n = s.doc ? s.n().count : s.value->size();
  // The test on `n` keeps an empty array from wrapping below zero. With the tag left out, 3
  // elements count as 2.
  if (s.skip_first && n) --n;
  return n;
}

bool truncated(const Src& s) { return s.doc && (s.n().flags & json::detail::kTruncated); }

// Call only after truncated(s) returned true, because the document's error is dereferenced without
// a test.
bool fail_truncated(const Src& s, Ctx& c) { return fail_syntax(c, *s.doc->error()); }

// The mode is inherited, so whatever lies inside a union body also fails without a position.
// skip_key and skip_first are not: they belong to the body itself, and a nested object may have a
// member named like the tag.
Src child_src(const Src& parent, std::uint32_t node) {
  Src s;
  s.mode = parent.mode;
  s.doc = parent.doc;
  s.node = node;
  return s;
}

Src child_src(const Src& parent, const nlohmann::json* value) {
  Src s;
  s.mode = parent.mode;
  s.value = value;
  return s;
}

// For a document, call with n = 0, 1, 2 and so on without gaps and with the same cursor: each step
// follows the sibling link of the node reached before, and n is only compared with 0.
Src element_at(const Src& s, std::uint32_t& cursor, std::size_t n) {
  if (s.doc) {
    const auto& nodes = s.doc->nodes();
    if (n == 0) {
      cursor = s.node + 1;
      // The first child directly follows its container in the node list; its `next` leads past the
      // tag element to the first one wanted.
      if (s.skip_first) cursor = nodes[cursor].next;
    } else {
      cursor = nodes[cursor].next;
    }
    return child_src(s, cursor);
  }
  // The const operator[] does not check bounds, so n must be below element_count(s). With the tag
  // skipped, n = 0 reads index 1.
  return child_src(s, &(*s.value)[n + (s.skip_first ? 1 : 0)]);
}

long find_name(std::string_view name, const std::string_view* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (names[i] == name) return static_cast<long>(i);
  return -1;
}

namespace {

// An enumeration written as an object, read from text: the original reader
// walks the text itself here, so its messages differ from those of objects.
long read_enum_object_text(const Src& s, Ctx& c, const std::string_view* names, std::size_t count) {
  std::string_view t = doc_text(s);
  const std::size_t n = t.size();
  std::size_t p = json::skip_white_space(t, s.n().start + 1);
  // The comma operator drops the false from the failure call and returns -1, the error value of
  // functions that give an index.
  if (p == n) return fail_syntax(c, {json::Syntax::EofWhileParsingValue, n}), -1;
  const char c0 = t[p];
  // An empty object fails after its closing bracket: {} gives position 2.
  if (c0 == '}') return fail_at(c, std::string(kExpectedValue), p + 1), -1;
  if (c0 == '[' || c0 == '{') {
    // A container used as a key is judged by its first byte, so the position is that byte and its
    // contents are not read.
    fail_at(c, std::string("invalid type: ") + (c0 == '[' ? "sequence" : "map") + ", expected variant identifier", p);
    return -1;
  }
  if (c0 != '"') {
    // A key that is not a string: the reader reads the value there first.
    json::Document sub = json::parse_partial(t, p);
    Src v;
    v.mode = Mode::Text;
    v.doc = &sub;
    fail_type(v, c, "variant identifier");
    return -1;
  }
  Src key = child_src(s, s.node + 1);
  std::string scratch;
  std::string_view name;
  if (!get_string(key, c, scratch, name)) return -1;
  long idx = find_name(name, names, count);
  if (idx < 0) return fail_unknown_variant(key, c, name, names, count), -1;
  // A member is stored as its key node followed by its value, which the key's sibling link
  // reaches.
  Src val = child_src(s, s.doc->nodes()[key.node].next);
  // A broken value also comes through here; describe_found then reports the document's syntax
  // error.
  if (kind(val) != Kind::Null) return fail_type(val, c, "unit"), -1;
  std::size_t q = json::skip_white_space(t, val.n().end);
  if (q == n) return fail_syntax(c, {json::Syntax::EofWhileParsingObject, q}), -1;
  // Exactly one member is allowed. In {"user":null} the bracket is at 12 and the name is accepted;
  // in {"user":null,"a":1} the comma at 12 is the error.
  if (t[q] != '}') return fail_at(c, std::string(kExpectedValue), q), -1;
  return idx;
}

}  // namespace

long read_variant_name(const Src& s, Ctx& c, const std::string_view* names, std::size_t count, bool unit_enum) {
  const Kind k = kind(s);
  if (k == Kind::String) {
    std::string scratch;
    std::string_view name;
    if (!get_string(s, c, scratch, name)) return -1;
    long idx = find_name(name, names, count);
    if (idx < 0) fail_unknown_variant(s, c, name, names, count);
    return idx;
  }
  if (!unit_enum) {
    // A tag read from a tagged union's buffered body may also be a case index.
    if (s.mode == Mode::Content && k == Kind::U64) {
      Number num;
      if (!get_number(s, c, num)) return -1;
      // With 3 cases, 2 selects the last one, while 3 fails with "expected variant index 0 <= i <
      // 3".
      if (num.u < count) return static_cast<long>(num.u);
      fail(c, "invalid value: integer `" + std::to_string(num.u) + "`, expected variant index 0 <= i < " +
                  std::to_string(count));
      return -1;
    }
    fail_type(s, c, "variant identifier");
    return -1;
  }
  if (s.text()) {
    if (k == Kind::Object) return read_enum_object_text(s, c, names, count);
    if (k == Kind::Broken) return fail_syntax(c, *s.doc->error()), -1;
    return fail_at(c, std::string(kExpectedValue), peek_pos(s, s.n().start)), -1;
  }
  if (k != Kind::Object) return fail_type(s, c, "string or map"), -1;
  long idx = -1;
  std::size_t members = 0;
  Src first_value;
  std::string first_key;
  bool ok = for_each_member(s, c, [&](std::string_view key, const Src&, const Src& v) {
    if (members++ == 0) {
      // The key is copied because it may view a buffer that for_each_member reuses for the next
      // key. The walk goes on past the first member so that the count is right.
      first_key.assign(key);
      first_value = v;
    }
    return true;
  });
  if (!ok) return -1;
  // Also catches the empty object, which leaves first_value without a source; kind() below would
  // dereference null.
  if (members != 1) return fail(c, "invalid value: map, expected map with a single key"), -1;
  idx = find_name(first_key, names, count);
  if (idx < 0) return fail_unknown_variant(s, c, first_key, names, count), -1;
  const Kind vk = kind(first_value);
  if (vk == Kind::Null) return idx;
  // Inside a union body an empty object passes for null as the unit's content; elsewhere it is a
  // type error.
  if (s.mode == Mode::Content && vk == Kind::Object && element_count(first_value) == 0) return idx;
  return fail_type(first_value, c, "unit"), -1;
}

long read_union_head(const Src& s, Ctx& c, std::string_view tag, std::string_view expecting,
                     const std::string_view* names, std::size_t count, Src& body) {
  const Kind k = kind(s);
  if (k == Kind::Object) {
    long idx = -1;
    bool seen = false;
    bool ok = for_each_member(s, c, [&](std::string_view key, const Src& ks, const Src& vs) {
      if (key == tag) {
        if (seen) return fail_duplicate(s, ks, c, tag);
        seen = true;
        idx = read_variant_name(vs, c, names, count, false);
        return idx >= 0;
      }
      // Checks the other members while the mode is still Text, so that their syntax errors keep a
      // position. Once the body is in Content mode, skip_value no longer looks.
      return s.text() ? check_read(vs, c) : true;
    });
    if (!ok) return -1;
    if (!seen) return fail_missing(s, c, tag), -1;
    body = s;
    body.mode = Mode::Content;
    // Hides the tag from the case's reader, which would otherwise see it as a member of the
    // record.
    body.skip_key = tag;
    return idx;
  }
  if (k == Kind::Array) {
    if (element_count(s) == 0) {
      // Truncation comes first, since a tag absent from a cut-off array is a syntax error, not a
      // missing field.
      if (truncated(s)) return fail_truncated(s, c), -1;
      return fail_missing(s, c, tag), -1;
    }
    long idx = -1;
    bool ok = for_each_element(s, c, [&](const Src& e, std::size_t i) {
      if (i == 0) {
        idx = read_variant_name(e, c, names, count, false);
        return idx >= 0;
      }
      return s.text() ? check_read(e, c) : true;
    });
    if (!ok) return -1;
    body = s;
    body.mode = Mode::Content;
    // The case's fields now count from the element after the tag: for ["ollama","x"], element 0 of
    // the body is "x" and element_count is 1.
    body.skip_first = true;
    return idx;
  }
  return fail_type(s, c, expecting), -1;
}

bool read_unit_body(const Src& body, Ctx& c) {
  // In object form extra members are ignored. In array form nothing may follow the tag, so
  // ["off",1] fails with length 1.
  if (kind(body) != Kind::Array) return true;
  std::size_t n = element_count(body);
  if (n == 0) return true;
  return fail(c, "invalid length " + std::to_string(n) + ", expected 0 elements in sequence");
}

Error to_error(const Ctx& c) {
  // Both are needed: a position is an index into the text, and from_value leaves `doc` null.
  if (c.pos >= 0 && c.doc) return Error(c.message + json::position_suffix(c.doc->text(), c.pos));
  return Error(c.message);
}

// `node` stays 0, the root; from_node overwrites it to start at another value. The Src only points
// at `doc`, which must outlive it.
Src text_root(const json::Document& doc) {
  Src s;
  s.mode = Mode::Text;
  s.doc = &doc;
  return s;
}

Src value_root(const nlohmann::json& v) {
  Src s;
  s.mode = Mode::Value;
  s.value = &v;
  return s;
}

bool finish_text(const json::Document& doc, Ctx& c) {
  // Reading the root can succeed although the document holds an error, such as one after the
  // value, so from_text calls this last and rejects the text.
  if (doc.error()) return fail_syntax(c, *doc.error());
  return true;
}

}  // namespace plexa::base::record::detail
