#pragma once
// Standard reason phrases of HTTP status codes. The table is the one the
// reference implementation's HTTP stack uses (the `http` crate's canonical
// reasons), so "404 Not Found", "429 Too Many Requests" and
// "203 Non Authoritative Information" read as the Parts expect.

#include <optional>
#include <string>
#include <string_view>

namespace plexa::base {

// The reason phrase of `code`, or none for a code without a standard phrase
// (for example 299 or 103).
std::optional<std::string_view> http_reason_phrase(int code);

// "404 Not Found"; a code without a phrase gives "299 <unknown status code>".
std::string http_status_text(int code);

}  // namespace plexa::base
