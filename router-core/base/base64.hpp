#pragma once
// Base64 in the standard alphabet (with padding) and the URL-safe alphabet.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace plexa::base {

std::string base64_encode(std::string_view bytes);
// Accepts the padded standard form; white space is not allowed.
Result<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes, bool pad = false);
// Accepts the URL-safe form with or without padding.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace plexa::base
