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
};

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

}  // namespace compact

// Reads `text` when it is exactly the writer's compact text of a T, and then
// into `out` the value from_text<T> gives; false when it declines (`out` is
// then left in no particular state).
template <class T>
bool read_compact(std::string_view text, T& out) {
  compact::Cursor c{text.data(), text.data() + text.size()};
  return compact::read_value(c, out) && c.p == c.end;
}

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
