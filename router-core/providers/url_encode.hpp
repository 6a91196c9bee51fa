#pragma once
// Percent-encoding of URL query values, byte by byte over UTF-8.

#include <string>
#include <string_view>

namespace plexa::providers {

// Unreserved bytes (ASCII letters, digits, "-", ".", "_", "~") stay; every
// other byte becomes %XX with upper-case hex digits.
std::string percent_encode_component(std::string_view text);

// As percent_encode_component, except that a space becomes "+"; so "+" itself
// must be encoded.
std::string form_urlencode(std::string_view text);

}  // namespace plexa::providers
