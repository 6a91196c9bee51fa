/*
 * Both public functions share one loop that copies unreserved bytes and escapes the others; they
 * differ only in the flag that turns a space into a plus.
 */
#include "providers/url_encode.hpp"

namespace plexa::providers {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string encode(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: the UTF-8 byte 0xC3 gives index 12 and so %C3, where a negative
  // char would index outside kHex.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode_component(std::string_view text) { return encode(text, false); }

std::string form_urlencode(std::string_view text) { return encode(text, true); }

}  // namespace plexa::providers
