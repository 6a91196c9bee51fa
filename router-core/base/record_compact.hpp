#pragma once
// A second reader for the texts the record writer itself produces: fields in
// declared order, no white space, strings escaped as json::write_string does.
// It walks the text once and fills the record directly, without the node tree
// and positions the strict reader (record::from_text) keeps for its messages.
//
// It accepts only what it fully recognises and then gives exactly the value
// from_text gives; for anything else (other spacing, other key order, a
// missing or unknown key, a duplicate, an escaped key, a surrogate escape, a
// number it would have to round differently, any error) it declines, and
// from_stored_text reads the text again with from_text. So the result is
// always from_text's: the same value or the same error, only faster for the
// writer's own text.
//
//   auto route = PLEXA_TRY(record::from_stored_text<RouteDecision>(column_text));
//
// Types read: those of record.hpp except maps, fixed-size arrays, records in
// array form, enumerations in object form and via<> codecs that do not
// declare `reads_as_member` (their read is the member type's own codec).
// A record holding one of those declines every time and reads strictly.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace plexa::base::record {

namespace compact {

// A number as the strict reader holds it: integers exactly (U64 for the
// non-negative ones, I64 for the others), "-0" and everything with a fraction
// or an exponent as F64.
struct Number {
  json::Kind kind = json::Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Eight bytes at a time (little-endian): the high bit of each byte that ends
// a plain run of a string (a quote, a backslash, a control character). Bits
// above the lowest may be false alarms; the lowest is always a true one.
inline std::uint64_t stop_bytes(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zero_byte = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (w - 0x20 * ones) & ~w & highs;
  return zero_byte(w ^ (0x22 * ones)) | zero_byte(w ^ (0x5C * ones)) | below_space;
}
// The end of the plain run of a string's bytes starting at q (the first
// quote, backslash or control character, or e); `seen` gathers the bytes
// passed, its high bits flagging non-ASCII.
inline const char* plain_run(const char* q, const char* const e, std::uint64_t& seen) {
  while (e - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (const std::uint64_t stops = stop_bytes(w)) {
      const int k = std::countr_zero(stops) >> 3;
      seen |= w & ((std::uint64_t{1} << (8 * k)) - 1);
      return q + k;
    }
    seen |= w;
    q += 8;
  }
  while (q < e) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20) break;
    seen |= c;
    ++q;
  }
  return q;
}

struct Cursor {
  const char* p;
  const char* end;
  std::size_t open = 0;  // containers open around the cursor

  bool at(char c) const { return p < end && *p == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++p;
    return true;
  }
  // The strict reader refuses the container that would nest deeper than
  // json::kMaxDepth; so does this one.
  bool open_container(char c) {
    if (open >= json::kMaxDepth || !eat(c)) return false;
    ++open;
    return true;
  }
  bool close_container(char c) {
    if (!eat(c)) return false;
    --open;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end - p) < w.size() || std::memcmp(p, w.data(), w.size()) != 0) return false;
    p += w.size();
    return true;
  }
  // `"name":` exactly, the key as the writer writes it.
  bool key(std::string_view name) {
    const std::size_t n = name.size();
    if (static_cast<std::size_t>(end - p) < n + 3 || p[0] != '"' || std::memcmp(p + 1, name.data(), n) != 0 ||
        p[n + 1] != '"' || p[n + 2] != ':')
      return false;
    p += n + 3;
    return true;
  }
  bool boolean(bool& out) {
    if (word("true")) {
      out = true;
      return true;
    }
    if (word("false")) {
      out = false;
      return true;
    }
    return false;
  }
  bool null() { return word("null"); }
  bool string(std::string& out);
  bool number(Number& out);
  // Any JSON value, as the strict reader builds an untyped one.
  bool any(nlohmann::json& out);

  // The same walks without building anything: each accepts exactly the
  // texts its counterpart above accepts.
  inline bool skip_string();
  bool skip_any();
  // A string as a view of the text when it holds no escape, else decoded
  // into `scratch`; for names that are only compared.
  bool name(std::string& scratch, std::string_view& out);
};

// As string(), without the copy: the escapes are checked alike, and the
// text between the quotes is valid UTF-8 exactly when the decoded string is,
// since every escape stands for whole characters.
inline bool Cursor::skip_string() {
  if (!eat('"')) return false;
  const char* q = p;
  const char* const e = end;
  std::uint64_t seen = 0;
  for (;;) {
    q = plain_run(q, e, seen);
    if (q == e || static_cast<unsigned char>(*q) < 0x20) return false;
    if (*q == '"') break;
    ++q;  // the backslash
    if (q == e) return false;
    const auto esc = static_cast<unsigned char>(*q++);
    if (json::detail::simple_escape(esc) >= 0) continue;
    if (esc != 'u' || e - q < 4) return false;
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      int h = json::detail::hex_value(q[k]);
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    q += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  }
  const std::string_view inside(p, static_cast<std::size_t>(q - p));
  p = q + 1;
  return !(seen & 0x8080808080808080ull) || json::detail::valid_utf8(inside);
}

template <class T>
bool read_value(Cursor& c, T& out);

// Whether each field's own name leads the strict reader to that field (an
// alias of an earlier field could claim it); otherwise T always declines.
template <class T>
bool names_lead_to_fields() {
  static const bool ok = [] {
    bool r = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((r = r && detail::field_index<T>(std::get<I>(Schema<T>::fields).name) == long(I)), ...);
    }(std::make_index_sequence<detail::field_count<T>>{});
    return r;
  }();
  return ok;
}

template <class F>
using via_codec_t = typename detail::via_in<decltype(F::opts)>::type;

// Reads the fields of T in declared order; `first` when no member precedes
// them in the object. A field named `skip` (a union's tag) declines.
template <class T>
bool read_fields(Cursor& c, T& out, bool first, std::string_view skip) {
  bool ok = names_lead_to_fields<T>();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!ok) return;
          using F = std::decay_t<decltype(fd)>;
          using C = via_codec_t<F>;
          if ((!first && !c.eat(',')) || fd.name == skip || !c.key(fd.name)) {
            ok = false;
            return;
          }
          first = false;
          if constexpr (std::is_void_v<C>) {
            ok = read_value(c, out.*(fd.member));
          } else if constexpr (requires { C::reads_as_member; }) {
            static_assert(C::reads_as_member);
            ok = read_value(c, out.*(fd.member));
          } else {
            ok = false;
          }
        };
        (one(f), ...);
      },
      Schema<T>::fields);
  return ok;
}

template <class U, std::size_t I>
bool read_case(Cursor& c, U& out) {
  const auto& cs = std::get<I>(Schema<U>::cases);
  using C = std::decay_t<decltype(cs)>;
  using V = typename C::Type;
  auto& var = detail::union_variant(out);
  V& v = var.template emplace<V>();
  if constexpr (C::form == CaseForm::Unit) {
    return true;
  } else if constexpr (RecordType<V>) {
    return read_fields(c, v, false, Schema<U>::tag);
  } else {
    return false;
  }
}

template <class T>
bool read_value(Cursor& c, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return c.boolean(out);
  } else if constexpr (std::is_integral_v<T>) {
    Number n;
    if (!c.number(n)) return false;
    if (n.kind == json::Kind::U64) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(n.u);
      return true;
    }
    if constexpr (std::is_signed_v<T>) {
      if (n.kind == json::Kind::I64 && n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(n.i);
        return true;
      }
    }
    return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    Number n;
    if (!c.number(n)) return false;
    if (n.kind == json::Kind::U64)
      out = static_cast<T>(n.u);
    else if (n.kind == json::Kind::I64)
      out = static_cast<T>(n.i);
    else
      out = static_cast<T>(n.f);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return c.string(out);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return c.any(out);
  } else if constexpr (detail::is_instance<std::optional, T>::value) {
    if (c.null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return read_value(c, *out);
  } else if constexpr (detail::is_instance<std::vector, T>::value && !std::is_same_v<T, std::vector<bool>>) {
    if (!c.open_container('[')) return false;
    out.clear();
    if (c.close_container(']')) return true;
    // Short lists are the common case: one allocation instead of one per
    // doubling up to four.
    out.reserve(4);
    for (;;) {
      if (!read_value(c, out.emplace_back())) return false;
      if (c.eat(',')) continue;
      return c.close_container(']');
    }
  } else if constexpr (EnumType<T>) {
    std::string name;
    if (!c.string(name)) return false;
    return detail::enum_from_name(std::string_view(name), out);
  } else if constexpr (UnionType<T>) {
    if (!c.open_container('{') || !c.key(Schema<T>::tag)) return false;
    std::string name;
    if (!c.string(name)) return false;
    bool found = false, ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(Schema<T>::cases).name == name ? (found = true, ok = read_case<T, I>(c, out), true)
                                                          : false) ||
             ...);
    }(std::make_index_sequence<detail::case_count<T>>{});
    return found && ok && c.close_container('}');
  } else if constexpr (RecordType<T>) {
    return c.open_container('{') && read_fields(c, out, true, {}) && c.close_container('}');
  } else {
    return false;
  }
}

// check_value<T> walks what read_value<T> reads and answers what it would,
// without building the value: the store uses it to keep a text whose reading
// can wait. Along the way it hands each leaf token (a number, a string, a
// boolean, an untyped value, an enumeration's name) to `rec`.

// A leaf's check: it reads its own token and at most the byte after it, and
// depends on nothing else but the nesting around it.
using LeafCheck = bool (*)(Cursor&);
// Whether the writer, given the value read from a checked leaf token,
// writes that token back byte for byte.
using LeafWritten = bool (*)(const char* start, const char* end);

struct NoLeaves {
  void leaf(const char*, const char*, std::size_t, LeafCheck, LeafWritten) {}
  void not_as_written() {}
};

// ---- Texts exactly as the writer writes them ----------------------------------------
// A text the compact reader takes may still not be the writer's own: other
// escapes ("\u0041", "\/"), a float with more digits than its shortest form,
// an untyped value with its keys out of order, a field the writer would
// leave out. These tell the writer's own texts from those, token by token.

// A string token (quotes included) holds only the writer's escapes.
bool string_as_written(const char* start, const char* end);
// A number token is what write_f32 / write_f64 gives for the value read.
bool f32_as_written(const char* start, const char* end);
bool f64_as_written(const char* start, const char* end);
// An untyped value is written as json::write_value writes it: keys in
// ascending byte order, each as written, no deeper than kWrittenNesting.
bool any_as_written(const char* start, const char* end);
// StorableInput writes a deeper tool input as its text.
inline constexpr std::size_t kWrittenNesting = 124;

template <class T>
bool leaf_as_written(const char* start, const char* end) {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
    // The reader takes only the shortest integer forms.
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    return f32_as_written(start, end);
  } else if constexpr (std::is_same_v<T, double>) {
    return f64_as_written(start, end);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string_as_written(start, end);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return any_as_written(start, end);
  } else {
    static_assert(EnumType<T>);
    // A name is written as it is; an escape in it is not the writer's.
    return std::memchr(start, '\\', static_cast<std::size_t>(end - start)) == nullptr;
  }
}

// Whether a field may be left out by the writer: present in a text, it may
// then not be as written.
template <class F>
struct may_omit : std::false_type {};
template <class O, class M, class... Opts>
struct may_omit<Field<O, M, Opts...>>
    : std::bool_constant<((std::is_same_v<Opts, OmitEmpty> || detail::is_instance<OmitIf, Opts>::value) || ...)> {};

template <class T>
inline constexpr bool is_leaf = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                                std::is_same_v<T, nlohmann::json> || EnumType<T>;

template <class T>
bool check_leaf(Cursor& c) {
  if constexpr (std::is_same_v<T, bool>) {
    bool b = false;
    return c.boolean(b);
  } else if constexpr (std::is_integral_v<T>) {
    Number n;
    if (!c.number(n)) return false;
    if (n.kind == json::Kind::U64) return n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if constexpr (std::is_signed_v<T>)
      return n.kind == json::Kind::I64 && n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
    return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    Number n;
    return c.number(n);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return c.skip_string();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return c.skip_any();
  } else {
    static_assert(EnumType<T>);
    std::string scratch;
    std::string_view name;
    T out{};
    return c.name(scratch, name) && detail::enum_from_name(name, out);
  }
}

template <class T, class R>
bool check_value(Cursor& c, R& rec);

template <class T, std::size_t I, class R>
bool check_field(Cursor& c, bool& first, std::string_view skip, R& rec) {
  constexpr auto& fd = std::get<I>(Schema<T>::fields);
  using F = std::decay_t<decltype(fd)>;
  using C = via_codec_t<F>;
  if ((!first && !c.eat(',')) || fd.name == skip || !c.key(fd.name)) return false;
  first = false;
  if constexpr (may_omit<F>::value) rec.not_as_written();
  if constexpr (std::is_void_v<C>) {
    return check_value<detail::member_t<F>>(c, rec);
  } else if constexpr (requires { C::reads_as_member; }) {
    static_assert(C::reads_as_member);
    // A codec of its own writes what the member's codec writes only when it
    // says so (for every value a text taken as written can hold).
    if constexpr (!requires { C::writes_as_member; }) rec.not_as_written();
    return check_value<detail::member_t<F>>(c, rec);
  } else {
    return false;
  }
}

template <class T, class R>
bool check_fields(Cursor& c, bool first, std::string_view skip, R& rec) {
  if (!names_lead_to_fields<T>()) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (check_field<T, I>(c, first, skip, rec) && ...);
  }(std::make_index_sequence<detail::field_count<T>>{});
}

template <class U, std::size_t I, class R>
bool check_case(Cursor& c, R& rec) {
  using C = std::decay_t<decltype(std::get<I>(Schema<U>::cases))>;
  using V = typename C::Type;
  if constexpr (C::form == CaseForm::Unit) {
    return true;
  } else if constexpr (RecordType<V>) {
    return check_fields<V>(c, false, Schema<U>::tag, rec);
  } else {
    return false;
  }
}

template <class T, class R>
bool check_value(Cursor& c, R& rec) {
  if constexpr (is_leaf<T>) {
    const char* start = c.p;
    const std::size_t depth = c.open;
    if (!check_leaf<T>(c)) return false;
    rec.leaf(start, c.p, depth, &check_leaf<T>, &leaf_as_written<T>);
    return true;
  } else if constexpr (detail::is_instance<std::optional, T>::value) {
    return c.null() || check_value<typename T::value_type>(c, rec);
  } else if constexpr (detail::is_instance<std::vector, T>::value && !std::is_same_v<T, std::vector<bool>>) {
    if (!c.open_container('[')) return false;
    if (c.close_container(']')) return true;
    for (;;) {
      if (!check_value<typename T::value_type>(c, rec)) return false;
      if (c.eat(',')) continue;
      return c.close_container(']');
    }
  } else if constexpr (UnionType<T>) {
    if (!c.open_container('{') || !c.key(Schema<T>::tag)) return false;
    std::string scratch;
    std::string_view name;
    const char* tag = c.p;
    if (!c.name(scratch, name)) return false;
    if (static_cast<std::size_t>(c.p - tag) != name.size() + 2) rec.not_as_written();
    bool found = false, ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(Schema<T>::cases).name == name ? (found = true, ok = check_case<T, I>(c, rec), true)
                                                          : false) ||
             ...);
    }(std::make_index_sequence<detail::case_count<T>>{});
    return found && ok && c.close_container('}');
  } else if constexpr (RecordType<T>) {
    return c.open_container('{') && check_fields<T>(c, true, {}, rec) && c.close_container('}');
  } else {
    return false;
  }
}

// Where the leaves of a checked text lie, so that a text of the same form
// can be checked by comparing bytes and checking only the leaves that differ.
struct Leaf {
  std::size_t start, end;  // offsets in the text
  std::size_t depth;       // containers open around it
  LeafCheck check;
  LeafWritten written;
  bool as_written;  // its token is the writer's
};

struct LeafList {
  const char* base;
  std::vector<Leaf>* out;
  std::size_t not_written = 0;  // leaves and places that are not the writer's
  void leaf(const char* start, const char* end, std::size_t depth, LeafCheck check, LeafWritten written) {
    const bool as_written = written(start, end);
    not_written += !as_written;
    out->push_back(Leaf{static_cast<std::size_t>(start - base), static_cast<std::size_t>(end - base), depth, check,
                        written, as_written});
  }
  void not_as_written() { ++not_written; }
};

// Whether a checked text is the writer's own, leaf by leaf.
struct WrittenLeaves {
  bool ok = true;
  void leaf(const char* start, const char* end, std::size_t, LeafCheck, LeafWritten written) {
    ok = ok && written(start, end);
  }
  void not_as_written() { ok = false; }
};

// How many leading bytes two texts share.
inline std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  while (n - i >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (const std::uint64_t d = x ^ y) return i + (static_cast<std::size_t>(std::countr_zero(d)) >> 3);
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace compact

// Reads `text` when it is exactly the writer's compact text of a T, and then
// into `out` the value from_text<T> gives; false when it declines (`out` is
// then left in no particular state).
template <class T>
bool read_compact(std::string_view text, T& out) {
  compact::Cursor c{text.data(), text.data() + text.size()};
  return compact::read_value(c, out) && c.p == c.end;
}

// Whether read_compact<T> would read `text`, found without reading it into a
// value: no allocation for the writer's own texts.
template <class T>
bool check_compact(std::string_view text) {
  compact::Cursor c{text.data(), text.data() + text.size()};
  compact::NoLeaves none;
  return compact::check_value<T>(c, none) && c.p == c.end;
}

// Whether `text` is exactly what the writer writes for the T that
// read_compact<T> reads from it (and so could stand for that value's text).
template <class T>
bool written_compact(std::string_view text) {
  compact::Cursor c{text.data(), text.data() + text.size()};
  compact::WrittenLeaves written;
  return compact::check_value<T>(c, written) && c.p == c.end && written.ok;
}

// What is known of a checked text being the writer's own (written_compact).
enum class AsWritten : std::uint8_t { Unknown, Yes, No };

// check_compact<T> for a run of texts that mostly share their form, as the
// rows of one listing do: the last text checked in full is kept with where
// its leaves lie. A new text is compared with it byte by byte; where they
// differ inside a leaf (or just after it, where its end is decided), only
// that leaf is checked, in the new text. Outside the leaves the texts must be
// the same bytes, so the full check would take the same way through both;
// any other difference checks the new text in full, and a later text is
// kept instead. The answer is always check_compact<T>'s. Along the way it
// tells, where that costs next to nothing, whether the text is the writer's
// own (as_written(), for the last text checked): for a text of the kept form
// only the leaves that differ are looked at.
template <class T>
class CompactShape {
 public:
  using Stored = T;

  CompactShape() = default;
  // For a caller that writes every text it checks: the texts checked in full
  // without being kept are told too, in the same walk.
  struct TellAlways {};
  explicit CompactShape(TellAlways) : tell_always_(true) {}

  bool check(std::string_view text) {
    as_written_ = AsWritten::Unknown;
    if (have_) {
      if (matches(text)) {
        misses_ = 0;
        return true;
      }
      // Texts that keep changing their form would pay for the comparison
      // and the keeping on top of the full check: after each miss in a row,
      // twice as many texts are checked in full before the next is kept.
      have_ = false;
      misses_ = std::min(misses_ + 1, 6);
      plain_ = (1 << misses_) - 1;
    }
    if (plain_ > 0) {
      --plain_;
      if (!tell_always_) return check_compact<T>(text);
      compact::Cursor c{text.data(), text.data() + text.size()};
      compact::WrittenLeaves written;
      if (!compact::check_value<T>(c, written) || c.p != c.end) return false;
      as_written_ = written.ok ? AsWritten::Yes : AsWritten::No;
      return true;
    }
    leaves_.clear();
    compact::Cursor c{text.data(), text.data() + text.size()};
    compact::LeafList list{text.data(), &leaves_};
    if (!compact::check_value<T>(c, list) || c.p != c.end) return false;
    ref_.assign(text);
    ref_not_written_ = list.not_written;
    as_written_ = ref_not_written_ == 0 ? AsWritten::Yes : AsWritten::No;
    have_ = true;
    return true;
  }

  AsWritten as_written() const { return as_written_; }

 private:
  // Outside the leaves the texts are the same bytes, so the same places are
  // the writer's or not; of the leaves, those that differ are looked at.
  bool matches(std::string_view text) {
    const char* r = ref_.data();
    const char* n = text.data();
    const std::size_t rn = ref_.size(), nn = text.size();
    std::size_t i = 0, j = 0, li = 0;
    std::size_t not_written = ref_not_written_;
    for (;;) {
      const std::size_t k = compact::common_prefix(r + i, n + j, std::min(rn - i, nn - j));
      i += k;
      j += k;
      if (i == rn && j == nn) {
        as_written_ = not_written == 0 ? AsWritten::Yes : AsWritten::No;
        return true;
      }
      // Leaves that ended before the difference, with the byte after them,
      // read alike in both texts.
      while (li < leaves_.size() && leaves_[li].end < i) ++li;
      if (li == leaves_.size() || leaves_[li].start > i) return false;
      const compact::Leaf& leaf = leaves_[li++];
      const char* start = n + j - (i - leaf.start);
      compact::Cursor c{start, n + nn, leaf.depth};
      if (!leaf.check(c)) return false;
      not_written = not_written - !leaf.as_written + !leaf.written(start, c.p);
      i = leaf.end;
      j = static_cast<std::size_t>(c.p - n);
    }
  }

  std::string ref_;
  std::vector<compact::Leaf> leaves_;
  std::size_t ref_not_written_ = 0;
  AsWritten as_written_ = AsWritten::Unknown;
  bool tell_always_ = false;
  bool have_ = false;
  int misses_ = 0;  // misses in a row
  int plain_ = 0;   // texts still to check in full before one is kept
};

// from_text<T>, through read_compact first: the same value or error for any text.
template <class T>
Result<T> from_stored_text(std::string_view text) {
  {
    T out{};
    if (read_compact(text, out)) return out;
  }
  return from_text<T>(text);
}

}  // namespace plexa::base::record
