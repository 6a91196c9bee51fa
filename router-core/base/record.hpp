#pragma once
// The strict record codec: every record is declared once as a table of its
// fields, and gets from that table its reader (from JSON text, with the
// positions of errors, and from an already parsed nlohmann value, without) and
// its compact writer. Messages are those of the JSON reader the stored records
// were first written against, byte for byte ("missing field `id` at line 1
// column 2", "invalid type: integer `5`, expected a string", ...).
//
// ---- Declaring a record --------------------------------------------------
//
//   struct Agent { std::string id, name; std::vector<std::string> tools;
//                  std::optional<std::string> model; Role role = Role::User; };
//
//   template <> struct plexa::base::record::Schema<Agent> {
//     static constexpr std::string_view name = "Agent";      // "struct Agent"
//     static constexpr auto fields = std::tuple{
//         field("id", &Agent::id),                            // required
//         field("name", &Agent::name, default_value("")),     // missing: ""
//         field("tools", &Agent::tools, with_default, omit_empty),
//         field("model", &Agent::model),                      // missing: none
//         field("role", &Agent::role, default_fn([] { return Role::User; })),
//     };
//   };
//
// Fields are written in this order. A field without a default is required,
// except std::optional fields, which are none when missing from an object
// (like the original reader, an optional without a default is still required
// in the array form). Options, in any order:
//   required                the default; may be written for clarity
//   with_default            missing: the type's default value
//   default_value(v)        missing: M(v) (v a literal: number, "text", enum)
//   default_fn(f)           missing: f()
//   omit_empty              not written when empty (none, "", [], {}, null json)
//   omit_if(pred)           not written when pred(value)
//   alias("old")            also read under this key
//   via<Codec>              read and written by a codec of your own (see below)
// Writing an empty field that is left out does not make it optional to read:
// give such a field a default too.
//
// ---- Declaring an enumeration --------------------------------------------
//
//   template <> struct plexa::base::record::Schema<Role> {
//     static constexpr EnumName<Role> names[] = {
//         {Role::System, "system"}, {Role::User, "user"}, {Role::Assistant, "assistant"}};
//   };
//
// Written as its name; read from the name or from {"name": null}; an unknown
// name fails with "unknown variant `x`, expected one of `system`, ...". A
// std::map keyed by an enumeration is written in the enumeration's value
// order (std::map order) with the names as keys.
//
// ---- Declaring a tagged union --------------------------------------------
//
//   struct ProviderConfig { struct Ollama {...}; struct Anthropic {...}; struct Off {};
//                           std::variant<Ollama, Anthropic, Off> config; };
//   template <> struct plexa::base::record::Schema<ProviderConfig::Ollama> {
//     static constexpr std::string_view name = "ProviderConfig::Ollama";
//     static constexpr auto fields = std::tuple{field("id", &ProviderConfig::Ollama::id), ...};
//   };
//   template <> struct plexa::base::record::Schema<ProviderConfig> {
//     static constexpr std::string_view name = "ProviderConfig";
//     static constexpr std::string_view tag = "kind";
//     static constexpr auto member = &ProviderConfig::config;  // leave out when the
//                                                              // type is the std::variant
//     static constexpr auto cases = std::tuple{
//         tagged<ProviderConfig::Ollama>("ollama"),      // "struct variant ProviderConfig::Ollama"
//         tagged<ProviderConfig::Anthropic>("anthropic"),
//         tagged_unit<ProviderConfig::Off>("off")};      // no fields
//   };
//
// Written {"kind":"ollama",<fields of the case>}. Read from an object with the
// tag anywhere in it, or from an array whose first element is the tag; the
// case's fields are read like those of a record (messages "missing field
// `kind`", "unknown variant `x`, expected ..." listing every tag). As with the
// original reader, which buffered the whole union before reading the case, an
// error in the case's fields has no position of its own: read from text it
// takes the position where the enclosing record's reader stood after the
// union, and none when the union is the whole text. Use
// tagged_newtype<T>("name") for a case that holds a record declared on its own
// ("struct T" in messages rather than "struct variant ...").
//
// ---- Reading and writing -------------------------------------------------
//
//   base::Result<Agent> a = record::from_text<Agent>(stored_text);  // positions
//   base::Result<Agent> b = record::from_value<Agent>(command_arg);  // none
//   base::Result<Agent> c = record::from_node<Agent>(doc.root().find("agent"));
//   std::string text = record::to_text(agent);                       // compact
//   nlohmann::json v = record::to_json_value(agent);                // keys sorted
//
// Any type the codec knows works at the top too: std::vector<Agent>,
// std::map<std::string, int>, nlohmann::json, std::string, ...
// Known types: bool, all integer widths (range checked: "invalid value:
// integer `300`, expected u8"), float (f32: written with 32-bit shortest
// digits; widened to double in to_json_value) and double, std::string (UTF-8),
// nlohmann::json (any value, written compactly with sorted keys),
// std::optional, std::vector, std::array (exactly N elements), std::map keyed
// by std::string or an enumeration (value order; ByName<E> for name order),
// and declared records, enumerations and tagged unions. Declare a Schema
// right after its type, in the type's header, before any use of the codec.
//
// ---- A codec of your own (via<C>) ----------------------------------------
//
//   struct WidenedTemperature {
//     static constexpr std::string_view expecting = "f32";
//     static bool read(const Src& s, float& v, Ctx& c) { return Codec<float>::read(s, v, c); }
//     static void write(std::string& out, float v) { json::write_f64(out, v); }
//     static nlohmann::json to_value(float v) { return double(v); }
//   };

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_write.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace plexa::base::record {

// Specialized once per record, enumeration and tagged union (see above).
template <class T>
struct Schema;

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

// ---- Field options ----------------------------------------------------------

struct Required {};
inline constexpr Required required{};
struct WithDefault {};
inline constexpr WithDefault with_default{};
template <class V>
struct DefaultValue {
  V value;
};
template <class V>
constexpr DefaultValue<V> default_value(V v) {
  return {v};
}
template <class F>
struct DefaultFn {
  F fn;
};
template <class F>
constexpr DefaultFn<F> default_fn(F f) {
  return {f};
}
struct OmitEmpty {};
inline constexpr OmitEmpty omit_empty{};
template <class P>
struct OmitIf {
  P pred;
};
template <class P>
constexpr OmitIf<P> omit_if(P p) {
  return {p};
}
struct Alias {
  std::string_view name;
};
constexpr Alias alias(std::string_view name) { return {name}; }
template <class C>
struct Via {};
template <class C>
inline constexpr Via<C> via{};

template <class O, class M, class... Opts>
struct Field {
  using Owner = O;
  using Member = M;
  std::string_view name;
  M O::*member;
  std::tuple<Opts...> opts;
};

template <class O, class M, class... Opts>
constexpr Field<O, M, Opts...> field(std::string_view name, M O::*member, Opts... opts) {
  return {name, member, std::tuple<Opts...>{opts...}};
}

// ---- Tagged union cases -------------------------------------------------------

enum class CaseForm { Struct, Newtype, Unit };
template <class T, CaseForm F>
struct Case {
  using Type = T;
  static constexpr CaseForm form = F;
  std::string_view name;
};
template <class T>
constexpr Case<T, CaseForm::Struct> tagged(std::string_view name) {
  return {name};
}
template <class T>
constexpr Case<T, CaseForm::Newtype> tagged_newtype(std::string_view name) {
  return {name};
}
template <class T>
constexpr Case<T, CaseForm::Unit> tagged_unit(std::string_view name) {
  return {name};
}

// ---- Reading machinery ----------------------------------------------------------

namespace detail {

// Text: JSON text with positions. Value: an nlohmann value. Content: the body
// of a tagged union, which the original reader buffered before reading the
// case, so errors in it carry no position of their own.
enum class Mode : std::uint8_t { Text, Value, Content };

// Where a value is read from.
struct Src {
  Mode mode = Mode::Value;
  const json::Document* doc = nullptr;  // a text tree (Text, or Content read from text)
  std::uint32_t node = 0;
  const nlohmann::json* value = nullptr;  // otherwise an nlohmann value
  std::string_view skip_key;              // body of a tagged object: the tag member is left out
  bool skip_first = false;                // body of a tagged array: the tag element is left out

  const json::detail::Node& n() const { return doc->nodes()[node]; }
  bool text() const { return mode == Mode::Text; }
};

// The failure being reported: the message and the reader position (an index
// for json::position_of_index), or -1 when it has none (yet).
struct Ctx {
  std::string message;
  long pos = -1;
  const json::Document* doc = nullptr;
};

json::Kind kind(const Src& s);

// Failures; each returns false.
bool fail(Ctx& c, std::string message);
bool fail_at(Ctx& c, std::string message, std::size_t pos);
bool fail_syntax(Ctx& c, const json::SyntaxError& e);
bool fail_type(const Src& s, Ctx& c, std::string_view expected);
bool fail_unsigned_value(const Src& s, Ctx& c, std::uint64_t v, std::string_view expected);
bool fail_signed_value(const Src& s, Ctx& c, std::int64_t v, std::string_view expected);
bool fail_missing(const Src& obj, Ctx& c, std::string_view name);
bool fail_duplicate(const Src& obj, const Src& key, Ctx& c, std::string_view name);
bool fail_unknown_variant(const Src& at, Ctx& c, std::string_view found, const std::string_view* names,
                          std::size_t count);
bool fail_invalid_length(const Src& seq, Ctx& c, std::size_t found, std::string_view expecting);
// The array form read all fields but the array holds more.
bool fail_seq_too_long(const Src& seq, Ctx& c, std::size_t consumed, std::size_t total,
                       const Src* last_consumed);
std::string unknown_variant_message(std::string_view found, const std::string_view* names, std::size_t count);

// After a child's failure that carries no position (from a tagged union's
// body), the position the containing text reader gives it.
void fix_child(const Src& container, const Src& child, Ctx& c, bool in_object);

// Value accessors.
bool get_bool(const Src& s);
struct Number {
  json::Kind kind;
  std::uint64_t u;
  std::int64_t i;
  double f;
};
// Reads a number (false with the error when it is out of range).
bool get_number(const Src& s, Ctx& c, Number& out);
// Reads a string; `out` may view `scratch` or the source.
bool get_string(const Src& s, Ctx& c, std::string& scratch, std::string_view& out);
bool get_json(const Src& s, Ctx& c, nlohmann::json& out);
// Skips a value that the record does not define.
bool skip_value(const Src& s, Ctx& c);
// The first error that reading the whole subtree meets (tagged union bodies).
bool check_read(const Src& s, Ctx& c);

// Containers.
std::size_t element_count(const Src& s);  // after skip_first
bool truncated(const Src& s);
bool fail_truncated(const Src& s, Ctx& c);  // the document's syntax error
Src child_src(const Src& parent, std::uint32_t node);
Src child_src(const Src& parent, const nlohmann::json* value);

template <class F>
bool for_each_element(const Src& s, Ctx& c, F&& f) {
  std::size_t i = 0;
  if (s.doc) {
    const auto& nodes = s.doc->nodes();
    std::size_t left = s.n().count;
    std::uint32_t at = s.node + 1;
    if (s.skip_first && left) {
      at = nodes[at].next;
      --left;
    }
    for (; left; --left, ++i) {
      Src e = child_src(s, at);
      if (!f(e, i)) return false;
      at = nodes[at].next;
    }
    if (truncated(s)) return fail_truncated(s, c);
    return true;
  }
  auto it = s.value->begin();
  if (s.skip_first && it != s.value->end()) ++it;
  for (; it != s.value->end(); ++it, ++i) {
    Src e = child_src(s, &*it);
    if (!f(e, i)) return false;
  }
  return true;
}

// f(std::string_view key, const Src& key_src, const Src& value) -> bool.
template <class F>
bool for_each_member(const Src& s, Ctx& c, F&& f) {
  if (s.doc) {
    const auto& nodes = s.doc->nodes();
    std::size_t left = s.n().count;
    std::uint32_t at = s.node + 1;
    std::string scratch;
    for (; left; --left) {
      Src k = child_src(s, at);
      std::uint32_t vat = nodes[at].next;
      Src v = child_src(s, vat);
      std::string_view key;
      if (!get_string(k, c, scratch, key)) return false;
      if (s.skip_key.empty() || key != s.skip_key) {
        if (!f(key, k, v)) return false;
      }
      at = nodes[vat].next;
    }
    if (truncated(s)) return fail_truncated(s, c);
    return true;
  }
  for (auto it = s.value->begin(); it != s.value->end(); ++it) {
    std::string_view key = it.key();
    if (!s.skip_key.empty() && key == s.skip_key) continue;
    Src v = child_src(s, &*it);
    if (!f(key, v, v)) return false;
  }
  return true;
}

// Nth element (after skip_first); requires n < element_count(s).
Src element_at(const Src& s, std::uint32_t& cursor, std::size_t n);

template <class T>
inline constexpr bool always_false = false;

template <template <class...> class Tmpl, class T>
struct is_instance : std::false_type {};
template <template <class...> class Tmpl, class... A>
struct is_instance<Tmpl, Tmpl<A...>> : std::true_type {};

}  // namespace detail

using detail::Ctx;
using detail::Src;

template <class T>
concept RecordType = requires {
  Schema<T>::name;
  Schema<T>::fields;
};
template <class T>
concept EnumType = requires { Schema<T>::names; } && std::is_enum_v<T>;
template <class T>
concept UnionType = requires {
  Schema<T>::tag;
  Schema<T>::cases;
};

// ---- Codecs -----------------------------------------------------------------------
// Codec<T>: static bool read(const Src&, T&, Ctx&); static void write(std::string&, const T&);
// static nlohmann::json to_value(const T&).

template <class T, class Enable = void>
struct Codec {
  static_assert(detail::always_false<T>, "no codec for this type: declare its Schema");
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static bool read(const Src& s, bool& out, Ctx& c) {
    if (detail::kind(s) != json::Kind::Bool) return detail::fail_type(s, c, expecting);
    out = detail::get_bool(s);
    return true;
  }
  static void write(std::string& o, bool v) { o += v ? "true" : "false"; }
  static nlohmann::json to_value(bool v) { return v; }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view expecting = detail::int_name<T>();
  static bool read(const Src& s, T& out, Ctx& c) {
    detail::Number n;
    switch (detail::kind(s)) {
      case json::Kind::U64:
      case json::Kind::I64:
      case json::Kind::F64:
        if (!detail::get_number(s, c, n)) return false;
        break;
      default:
        return detail::fail_type(s, c, expecting);
    }
    if (n.kind == json::Kind::U64) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return detail::fail_unsigned_value(s, c, n.u, expecting);
      out = static_cast<T>(n.u);
      return true;
    }
    if (n.kind == json::Kind::I64) {
      if constexpr (std::is_unsigned_v<T>) {
        return detail::fail_signed_value(s, c, n.i, expecting);
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return detail::fail_signed_value(s, c, n.i, expecting);
        out = static_cast<T>(n.i);
        return true;
      }
    }
    return detail::fail_type(s, c, expecting);
  }
  static void write(std::string& o, T v) {
    if constexpr (std::is_signed_v<T>)
      json::write_i64(o, v);
    else
      json::write_u64(o, v);
  }
  static nlohmann::json to_value(T v) {
    if constexpr (std::is_signed_v<T>) {
      if (v >= 0) return nlohmann::json(static_cast<std::uint64_t>(v));
      return nlohmann::json(static_cast<std::int64_t>(v));
    } else {
      return nlohmann::json(static_cast<std::uint64_t>(v));
    }
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  static constexpr std::string_view expecting = std::is_same_v<T, float> ? "f32" : "f64";
  static bool read(const Src& s, T& out, Ctx& c) {
    detail::Number n;
    switch (detail::kind(s)) {
      case json::Kind::U64:
      case json::Kind::I64:
      case json::Kind::F64:
        if (!detail::get_number(s, c, n)) return false;
        break;
      default:
        return detail::fail_type(s, c, expecting);
    }
    if (n.kind == json::Kind::U64)
      out = static_cast<T>(n.u);
    else if (n.kind == json::Kind::I64)
      out = static_cast<T>(n.i);
    else
      out = static_cast<T>(n.f);
    return true;
  }
  static void write(std::string& o, T v) {
    if constexpr (std::is_same_v<T, float>)
      json::write_f32(o, v);
    else
      json::write_f64(o, v);
  }
  static nlohmann::json to_value(T v) {
    double d = static_cast<double>(v);
    if (!std::isfinite(d)) return nullptr;
    return d;
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static bool read(const Src& s, std::string& out, Ctx& c) {
    if (detail::kind(s) != json::Kind::String) return detail::fail_type(s, c, expecting);
    std::string scratch;
    std::string_view v;
    if (!detail::get_string(s, c, scratch, v)) return false;
    if (v.data() == scratch.data())
      out = std::move(scratch);
    else
      out.assign(v);
    return true;
  }
  static void write(std::string& o, const std::string& v) { json::write_string(o, v); }
  static nlohmann::json to_value(const std::string& v) { return v; }
};

template <>
struct Codec<nlohmann::json> {
  static bool read(const Src& s, nlohmann::json& out, Ctx& c) { return detail::get_json(s, c, out); }
  static void write(std::string& o, const nlohmann::json& v) { json::write_value(o, v); }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Src& s, std::optional<T>& out, Ctx& c) {
    if (detail::kind(s) == json::Kind::Null) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Codec<T>::read(s, *out, c);
  }
  static void write(std::string& o, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(o, *v);
    else
      o += "null";
  }
  static nlohmann::json to_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    return Codec<T>::to_value(*v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(const Src& s, std::vector<T>& out, Ctx& c) {
    if (detail::kind(s) != json::Kind::Array) return detail::fail_type(s, c, expecting);
    out.clear();
    out.reserve(detail::element_count(s));
    return detail::for_each_element(s, c, [&](const Src& e, std::size_t) {
      out.emplace_back();
      if (Codec<T>::read(e, out.back(), c)) return true;
      detail::fix_child(s, e, c, false);
      return false;
    });
  }
  static void write(std::string& o, const std::vector<T>& v) {
    o += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) o += ',';
      first = false;
      Codec<T>::write(o, e);
    }
    o += ']';
  }
  static nlohmann::json to_value(const std::vector<T>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return a;
  }
};

// A fixed-size array reads exactly N elements ("invalid length 1, expected
// an array of length 3"), like a record in array form.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static_assert(N > 0, "arrays of length 0 are not supported");
  static bool read(const Src& s, std::array<T, N>& out, Ctx& c) {
    static const std::string expecting = "an array of length " + std::to_string(N);
    if (detail::kind(s) != json::Kind::Array) return detail::fail_type(s, c, expecting);
    const std::size_t total = detail::element_count(s);
    std::uint32_t cursor = 0;
    Src last;
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= total) {
        if (detail::truncated(s)) return detail::fail_truncated(s, c);
        return detail::fail_invalid_length(s, c, i, expecting);
      }
      last = detail::element_at(s, cursor, i);
      if (!Codec<T>::read(last, out[i], c)) {
        detail::fix_child(s, last, c, false);
        return false;
      }
    }
    if (total > N || detail::truncated(s)) return detail::fail_seq_too_long(s, c, N, total, &last);
    return true;
  }
  static void write(std::string& o, const std::array<T, N>& v) {
    o += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i) o += ',';
      Codec<T>::write(o, v[i]);
    }
    o += ']';
  }
  static nlohmann::json to_value(const std::array<T, N>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return a;
  }
};

namespace detail {
template <class E>
constexpr std::size_t enum_count() {
  return std::size(Schema<E>::names);
}
template <class E>
struct EnumNameList {
  std::string_view names[enum_count<E>()];
};
template <class E>
constexpr EnumNameList<E> enum_name_list() {
  EnumNameList<E> l{};
  for (std::size_t i = 0; i < enum_count<E>(); ++i) l.names[i] = Schema<E>::names[i].name;
  return l;
}
template <class E>
inline constexpr EnumNameList<E> enum_names_v = enum_name_list<E>();

template <class E>
std::string_view enum_to_name(E v) {
  for (const auto& n : Schema<E>::names)
    if (n.value == v) return n.name;
  return {};
}
template <class E>
bool enum_from_name(std::string_view name, E& out) {
  for (const auto& n : Schema<E>::names)
    if (n.name == name) {
      out = n.value;
      return true;
    }
  return false;
}

// Reads the enumeration's name from `s`; index into `names` or -1 (error set).
// Shared by enumerations (form: string, or an object of one null member) and
// by the tags of tagged unions (form: string only).
long read_variant_name(const Src& s, Ctx& c, const std::string_view* names, std::size_t count, bool unit_enum);
long find_name(std::string_view name, const std::string_view* names, std::size_t count);
}  // namespace detail

// The name of an enumeration value, as written.
template <EnumType E>
std::string_view name_of(E v) {
  return detail::enum_to_name(v);
}

// Orders an enumeration by its names: std::map<E, V, ByName<E>> is written
// with its keys in ascending byte order of the names, not in value order.
template <EnumType E>
struct ByName {
  bool operator()(E a, E b) const { return detail::enum_to_name(a) < detail::enum_to_name(b); }
};

template <EnumType E>
struct Codec<E> {
  static bool read(const Src& s, E& out, Ctx& c) {
    const auto& l = detail::enum_names_v<E>;
    long i = detail::read_variant_name(s, c, l.names, detail::enum_count<E>(), true);
    if (i < 0) return false;
    out = Schema<E>::names[i].value;
    return true;
  }
  static void write(std::string& o, E v) { json::write_string(o, detail::enum_to_name(v)); }
  static nlohmann::json to_value(E v) { return std::string(detail::enum_to_name(v)); }
};

namespace detail {
template <class K>
bool read_key(std::string_view key, const Src& key_src, K& out, Ctx& c) {
  if constexpr (std::is_same_v<K, std::string>) {
    out.assign(key);
    return true;
  } else if constexpr (EnumType<K>) {
    if (enum_from_name(key, out)) return true;
    const auto& l = enum_names_v<K>;
    return fail_unknown_variant(key_src, c, key, l.names, enum_count<K>());
  } else {
    static_assert(always_false<K>, "map keys are strings or enumerations");
  }
}
template <class K>
std::string_view key_text(const K& k) {
  if constexpr (std::is_same_v<K, std::string>)
    return k;
  else
    return enum_to_name(k);
}
}  // namespace detail

template <class K, class V, class Cmp, class A>
struct Codec<std::map<K, V, Cmp, A>> {
  using Map = std::map<K, V, Cmp, A>;
  static constexpr std::string_view expecting = "a map";
  static bool read(const Src& s, Map& out, Ctx& c) {
    if (detail::kind(s) != json::Kind::Object) return detail::fail_type(s, c, expecting);
    out.clear();
    return detail::for_each_member(s, c, [&](std::string_view key, const Src& ks, const Src& vs) {
      K k{};
      if (!detail::read_key(key, ks, k, c)) return false;
      V v{};
      if (!Codec<V>::read(vs, v, c)) {
        detail::fix_child(s, vs, c, true);
        return false;
      }
      out.insert_or_assign(std::move(k), std::move(v));
      return true;
    });
  }
  static void write(std::string& o, const Map& m) {
    o += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) o += ',';
      first = false;
      json::write_string(o, detail::key_text(k));
      o += ':';
      Codec<V>::write(o, v);
    }
    o += '}';
  }
  static nlohmann::json to_value(const Map& m) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : m) j[std::string(detail::key_text(k))] = Codec<V>::to_value(v);
    return j;
  }
};

// ---- Records ------------------------------------------------------------------------

namespace detail {

template <class F>
using member_t = typename F::Member;

template <class... O>
struct via_of;
template <>
struct via_of<> {
  using type = void;
};
template <class First, class... Rest>
struct via_of<First, Rest...> {
  using type = typename via_of<Rest...>::type;
};
template <class C, class... Rest>
struct via_of<Via<C>, Rest...> {
  using type = C;
};
template <class Tuple>
struct via_in;
template <class... O>
struct via_in<std::tuple<O...>> {
  using type = typename via_of<O...>::type;
};

// The codec of a field: its via<> codec, or the member type's own.
template <class F, class C = typename via_in<decltype(F::opts)>::type>
struct field_codec {
  using type = C;
};
template <class F>
struct field_codec<F, void> {
  using type = Codec<member_t<F>>;
};
template <class F>
using field_codec_t = typename field_codec<F>::type;

template <class M, class F>
bool set_default(const F& f, M& m) {
  bool done = false;
  std::apply(
      [&](const auto&... o) {
        [[maybe_unused]] auto one = [&](const auto& opt) {
          using O = std::decay_t<decltype(opt)>;
          if (done) return;
          if constexpr (std::is_same_v<O, WithDefault>) {
            m = M{};
            done = true;
          } else if constexpr (is_instance<DefaultValue, O>::value) {
            m = M(opt.value);
            done = true;
          } else if constexpr (is_instance<DefaultFn, O>::value) {
            m = opt.fn();
            done = true;
          }
        };
        (one(o), ...);
      },
      f.opts);
  return done;
}

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (is_instance<std::optional, M>::value)
    return !v.has_value();
  else if constexpr (std::is_same_v<M, nlohmann::json>)
    return v.is_null();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    static_assert(always_false<M>, "omit_empty needs a type that can be empty");
}

template <class F>
bool omitted(const F& f, const member_t<F>& v) {
  bool out = false;
  std::apply(
      [&](const auto&... o) {
        [[maybe_unused]] auto one = [&](const auto& opt) {
          using O = std::decay_t<decltype(opt)>;
          if constexpr (std::is_same_v<O, OmitEmpty>)
            out = out || is_empty_value(v);
          else if constexpr (is_instance<OmitIf, O>::value)
            out = out || static_cast<bool>(opt.pred(v));
        };
        (one(o), ...);
      },
      f.opts);
  return out;
}

template <class F>
bool field_named(const F& f, std::string_view key) {
  if (f.name == key) return true;
  bool hit = false;
  std::apply(
      [&](const auto&... o) {
        [[maybe_unused]] auto one = [&](const auto& opt) {
          if constexpr (std::is_same_v<std::decay_t<decltype(opt)>, Alias>) hit = hit || opt.name == key;
        };
        (one(o), ...);
      },
      f.opts);
  return hit;
}

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Schema<T>::fields)>>;

template <class T>
long field_index(std::string_view key) {
  long idx = -1;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((void)(idx < 0 && field_named(std::get<I>(Schema<T>::fields), key) ? (idx = long(I), true) : false), ...);
  }(std::make_index_sequence<field_count<T>>{});
  return idx;
}

template <class T, std::size_t I>
bool read_field(const Src& s, T& out, Ctx& c) {
  const auto& f = std::get<I>(Schema<T>::fields);
  using F = std::decay_t<decltype(f)>;
  return field_codec_t<F>::read(s, out.*(f.member), c);
}

template <class T>
bool read_field_at(long idx, const Src& s, T& out, Ctx& c) {
  bool r = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((idx == long(I) ? (r = read_field<T, I>(s, out, c), true) : false) || ...);
  }(std::make_index_sequence<field_count<T>>{});
  return r;
}

// How a record is named in messages: "struct Agent", "struct variant ProviderConfig::Ollama".
struct Expect {
  std::string_view prefix;
  std::string_view name;
  std::string text() const { return std::string(prefix) + std::string(name); }
};

template <class T>
bool read_record_map(const Src& s, T& out, Ctx& c) {
  constexpr std::size_t N = field_count<T>;
  std::bitset<N> seen;
  bool ok = for_each_member(s, c, [&](std::string_view key, const Src& ks, const Src& vs) {
    long idx = field_index<T>(key);
    if (idx < 0) return skip_value(vs, c);
    if (seen[idx]) {
      std::string_view name;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((idx == long(I) ? (name = std::get<I>(Schema<T>::fields).name, true) : false) || ...);
      }(std::make_index_sequence<N>{});
      return fail_duplicate(s, ks, c, name);
    }
    seen[idx] = true;
    if (read_field_at(idx, vs, out, c)) return true;
    fix_child(s, vs, c, true);
    return false;
  });
  if (!ok) return false;
  bool missing_ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](auto ic) {
      constexpr std::size_t i = decltype(ic)::value;
      if (!missing_ok || seen[i]) return;
      const auto& f = std::get<i>(Schema<T>::fields);
      using M = member_t<std::decay_t<decltype(f)>>;
      if (set_default(f, out.*(f.member))) return;
      if constexpr (is_instance<std::optional, M>::value) {
        (out.*(f.member)).reset();
      } else {
        missing_ok = fail_missing(s, c, f.name);
      }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<N>{});
  return missing_ok;
}

template <class T>
bool read_record_seq(const Src& s, T& out, Ctx& c, const Expect& ex) {
  constexpr std::size_t N = field_count<T>;
  const std::size_t total = element_count(s);
  std::uint32_t cursor = 0;
  Src last{};
  bool have_last = false;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](auto ic) {
      constexpr std::size_t i = decltype(ic)::value;
      if (!ok) return;
      const auto& f = std::get<i>(Schema<T>::fields);
      if (i < total) {
        Src e = element_at(s, cursor, i);
        if (!read_field<T, i>(e, out, c)) {
          fix_child(s, e, c, false);
          ok = false;
          return;
        }
        last = e;
        have_last = true;
        return;
      }
      if (truncated(s)) {
        ok = fail_truncated(s, c);
        return;
      }
      if (set_default(f, out.*(f.member))) return;
      std::string exp = ex.text() + (N == 1 ? " with 1 element" : " with " + std::to_string(N) + " elements");
      ok = fail_invalid_length(s, c, i, exp);
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<N>{});
  if (!ok) return false;
  if (total > N || (s.doc && truncated(s) && total >= N))
    return fail_seq_too_long(s, c, N, total, have_last ? &last : nullptr);
  return true;
}

template <class T>
bool read_record(const Src& s, T& out, Ctx& c, const Expect& ex) {
  switch (kind(s)) {
    case json::Kind::Object: return read_record_map(s, out, c);
    case json::Kind::Array: return read_record_seq(s, out, c, ex);
    default: return fail_type(s, c, ex.text());
  }
}

template <class T>
void write_fields(std::string& o, const T& v, bool& first) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using F = std::decay_t<decltype(fd)>;
          const auto& m = v.*(fd.member);
          if (omitted(fd, m)) return;
          if (!first) o += ',';
          first = false;
          json::write_string(o, fd.name);
          o += ':';
          field_codec_t<F>::write(o, m);
        };
        (one(f), ...);
      },
      Schema<T>::fields);
}

template <class T>
void fields_to_value(nlohmann::json& j, const T& v) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using F = std::decay_t<decltype(fd)>;
          const auto& m = v.*(fd.member);
          if (omitted(fd, m)) return;
          j[std::string(fd.name)] = field_codec_t<F>::to_value(m);
        };
        (one(f), ...);
      },
      Schema<T>::fields);
}

}  // namespace detail

template <RecordType T>
struct Codec<T> {
  static bool read(const Src& s, T& out, Ctx& c) {
    return detail::read_record(s, out, c, detail::Expect{"struct ", Schema<T>::name});
  }
  static void write(std::string& o, const T& v) {
    o += '{';
    bool first = true;
    detail::write_fields(o, v, first);
    o += '}';
  }
  static nlohmann::json to_value(const T& v) {
    nlohmann::json j = nlohmann::json::object();
    detail::fields_to_value(j, v);
    return j;
  }
};

// ---- Tagged unions -------------------------------------------------------------------

namespace detail {

template <class U>
auto& union_variant(U& u) {
  if constexpr (requires { Schema<U>::member; })
    return u.*(Schema<U>::member);
  else
    return u;
}
template <class U>
const auto& union_variant(const U& u) {
  if constexpr (requires { Schema<U>::member; })
    return u.*(Schema<U>::member);
  else
    return u;
}

template <class U>
inline constexpr std::size_t case_count = std::tuple_size_v<std::decay_t<decltype(Schema<U>::cases)>>;

template <class U>
struct CaseNameList {
  std::string_view names[case_count<U>];
};
template <class U>
constexpr CaseNameList<U> case_name_list() {
  CaseNameList<U> l{};
  std::size_t i = 0;
  std::apply([&](const auto&... cs) { ((l.names[i++] = cs.name), ...); }, Schema<U>::cases);
  return l;
}
template <class U>
inline constexpr CaseNameList<U> case_names_v = case_name_list<U>();

// Reads the outer part of a tagged union (the tag, and in text the check of
// everything the original reader buffered); gives the case index and the body.
long read_union_head(const Src& s, Ctx& c, std::string_view tag, std::string_view expecting,
                     const std::string_view* names, std::size_t count, Src& body);
bool read_unit_body(const Src& body, Ctx& c);

template <class U, std::size_t I>
bool read_case(const Src& body, U& out, Ctx& c) {
  const auto& cs = std::get<I>(Schema<U>::cases);
  using C = std::decay_t<decltype(cs)>;
  using V = typename C::Type;
  auto& var = union_variant(out);
  V& v = var.template emplace<V>();
  if constexpr (C::form == CaseForm::Unit)
    return read_unit_body(body, c);
  else if constexpr (C::form == CaseForm::Newtype)
    return Codec<V>::read(body, v, c);
  else
    return read_record(body, v, c, Expect{"struct variant ", Schema<V>::name});
}

template <class U, class V, std::size_t I = 0>
constexpr std::size_t case_index_of() {
  if constexpr (I >= case_count<U>) {
    static_assert(always_false<V>, "a variant alternative has no case");
    return 0;
  } else if constexpr (std::is_same_v<typename std::tuple_element_t<I, std::decay_t<decltype(Schema<U>::cases)>>::Type,
                                      V>) {
    return I;
  } else {
    return case_index_of<U, V, I + 1>();
  }
}

template <class V>
void write_case_body(std::string& o, const V& v) {
  if constexpr (RecordType<V>) {
    bool first = false;
    write_fields(o, v, first);
  }
}

}  // namespace detail

template <UnionType U>
struct Codec<U> {
  static bool read(const Src& s, U& out, Ctx& c) {
    static const std::string expecting = "internally tagged enum " + std::string(Schema<U>::name);
    const auto& l = detail::case_names_v<U>;
    Src body;
    long idx = detail::read_union_head(s, c, Schema<U>::tag, expecting, l.names, detail::case_count<U>, body);
    if (idx < 0) return false;
    bool r = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((idx == long(I) ? (r = detail::read_case<U, I>(body, out, c), true) : false) || ...);
    }(std::make_index_sequence<detail::case_count<U>>{});
    return r;
  }
  static void write(std::string& o, const U& u) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          constexpr std::size_t i = detail::case_index_of<U, V>();
          o += '{';
          json::write_string(o, Schema<U>::tag);
          o += ':';
          json::write_string(o, std::get<i>(Schema<U>::cases).name);
          detail::write_case_body(o, v);
          o += '}';
        },
        detail::union_variant(u));
  }
  static nlohmann::json to_value(const U& u) {
    nlohmann::json j = nlohmann::json::object();
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          constexpr std::size_t i = detail::case_index_of<U, V>();
          if constexpr (RecordType<V>) detail::fields_to_value(j, v);
          j[std::string(Schema<U>::tag)] = std::string(std::get<i>(Schema<U>::cases).name);
        },
        detail::union_variant(u));
    return j;
  }
};

// The tag of a union value, as written.
template <UnionType U>
std::string_view tag_of(const U& u) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        return std::get<detail::case_index_of<U, V>()>(Schema<U>::cases).name;
      },
      detail::union_variant(u));
}

// ---- Entry points -----------------------------------------------------------------------

namespace detail {
Error to_error(const Ctx& c);
Src text_root(const json::Document& doc);
Src value_root(const nlohmann::json& v);
bool finish_text(const json::Document& doc, Ctx& c);
}  // namespace detail

// Reads JSON text: one value with only white space around it. Errors carry
// " at line L column C" where the reader found them.
template <class T>
Result<T> from_text(std::string_view text) {
  json::Document doc = json::parse_partial(text);
  Ctx c;
  c.doc = &doc;
  T out{};
  if (!Codec<T>::read(detail::text_root(doc), out, c) || !detail::finish_text(doc, c)) return detail::to_error(c);
  return out;
}

// Reads one value of a document parsed with json::parse (a part of a larger
// text read once); errors carry their positions in the whole text.
template <class T>
Result<T> from_node(const json::Value& node) {
  Ctx c;
  c.doc = node.document();
  Src s = detail::text_root(*node.document());
  s.node = node.index();
  T out{};
  if (!Codec<T>::read(s, out, c)) return detail::to_error(c);
  return out;
}

// Reads an already parsed value; errors carry no position.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  Ctx c;
  T out{};
  if (!Codec<T>::read(detail::value_root(value), out, c)) return detail::to_error(c);
  return out;
}

// The compact JSON text: fields in declared order.
template <class T>
std::string to_text(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

// Appends the compact JSON text to `out`.
template <class T>
void append_text(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}

// The value as nlohmann json, for embedding in request bodies (object keys
// sorted, 32-bit floats widened to double, non-finite floats null).
template <class T>
nlohmann::json to_json_value(const T& value) {
  return Codec<T>::to_value(value);
}

}  // namespace plexa::base::record
