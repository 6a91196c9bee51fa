/*
 * Reads an error chain out as its innermost message or as one joined line.
 */
#include "base/error.hpp"

namespace plexa::base {

const std::string& Error::root() const {
  // Static, because the returned reference must outlive the call.
  static const std::string empty;
  return chain_.empty() ? empty : chain_.back();
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace plexa::base
