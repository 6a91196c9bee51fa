#pragma once
// Wall-clock times as records store them, and the time-based identifiers.

#include <cstdint>
#include <string>

namespace plexa::base {

// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::int64_t now_ms();
// Nanoseconds since the Unix epoch; 0 for a clock set before 1970.
std::uint64_t now_ns();
// A prefix letter followed by the lower-case hexadecimal of now_ns()
// ("c" chats, "r" routines, "a" agents).
std::string make_id(char prefix);
std::string to_hex(std::uint64_t value);

}  // namespace plexa::base
