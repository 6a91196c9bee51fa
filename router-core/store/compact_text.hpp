#pragma once
// The compact JSON of a record, written into one buffer that starts at 128
// bytes: the size most route decisions, steps and events fit in.

#include "base/record.hpp"

#include <string>

namespace plexa::store {

template <class T>
std::string compact_text(const T& value) {
  std::string out;
  out.reserve(128);
  base::record::append_text(out, value);
  return out;
}

}  // namespace plexa::store
