#pragma once
// When a routine runs next, and how its schedule reads to users and models.
// Pure functions of their arguments, the instant passed in and the machine's
// local time zone.

#include <cstdint>
#include <optional>
#include <string>

#include "store/routine.hpp"

namespace plexa::engine {

// The first run strictly after `after_ms` (Unix milliseconds), or none.
std::optional<std::int64_t> next_after(const store::Schedule& schedule, std::int64_t after_ms);
// "Every hour", "Weekdays at 08:00", "Mon, Wed, Fri at 9:30", …
std::string describe(const store::Schedule& schedule);
// None for a paused routine; otherwise the next run after its last run, or
// after its creation when it never ran.
std::optional<std::int64_t> next_run(const store::Routine& routine);
// "- <name> (<schedule>[, paused]): <prompt>"
std::string format_routine_list(const store::Routine& routine);

// Reads "H:MM"/"HH:MM" (24-hour clock) after trimming; none otherwise.
std::optional<std::pair<int, int>> parse_clock_time(std::string_view text);

}  // namespace plexa::engine
