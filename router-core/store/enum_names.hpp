#pragma once
// Name tables of the unit-only enumerations: the value at index i has the i-th
// name, and an unknown name fails with the reader's unknown-variant message.

#include "base/error.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace plexa::store {

// "unknown variant `x`, expected `a`", "… expected `a` or `b`",
// "… expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names);

base::Result<std::size_t> name_index(std::string_view found, std::span<const std::string_view> names);

template <class E>
base::Result<E> enum_from_name(std::string_view found, std::span<const std::string_view> names) {
  const std::size_t i = PLEXA_TRY(name_index(found, names));
  return static_cast<E>(i);
}

}  // namespace plexa::store
