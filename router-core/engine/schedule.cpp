#include "engine/schedule.hpp"

#include <time.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/utf8.hpp"

namespace plexa::engine {
namespace {

// Parses one or two digits, with white space allowed before them.
bool read_number(std::string_view s, std::size_t& i, int max, int& out) {
  while (i < s.size()) {
    std::size_t j = i;
    char32_t c = base::utf8::next_char(s, j);
    if (!base::utf8::is_white_space(c)) break;
    i = j;
  }
  int digits = 0, value = 0;
  while (i < s.size() && digits < 2 && s[i] >= '0' && s[i] <= '9') {
    value = value * 10 + (s[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || value > max) return false;
  out = value;
  return true;
}

// The instant of a local date-time; when the clock repeats that time, the
// earlier of the two instants; none when the clock skips it.
std::optional<std::int64_t> resolve_local(int year, int month, int day, int hour, int minute) {
  std::optional<time_t> best;
  for (int dst : {0, 1}) {
    struct tm tm {};
    tm.tm_year = year;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = dst;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    struct tm back {};
    if (!localtime_r(&t, &back)) continue;
    if (back.tm_year != year || back.tm_mon != month || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != minute)
      continue;  // this offset does not produce that wall-clock time
    if (!best || t < *best) best = t;
  }
  if (!best) return std::nullopt;
  return static_cast<std::int64_t>(*best) * 1000;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<std::pair<int, int>> parse_clock_time(std::string_view text) {
  std::string_view s = base::utf8::trim(text);
  std::size_t i = 0;
  int hour = 0, minute = 0;
  if (!read_number(s, i, 23, hour)) return std::nullopt;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  ++i;
  if (!read_number(s, i, 59, minute)) return std::nullopt;
  if (i != s.size()) return std::nullopt;
  return std::make_pair(hour, minute);
}

std::optional<std::int64_t> next_after(const store::Schedule& schedule, std::int64_t after_ms) {
  time_t after_s = static_cast<time_t>(floor_div(after_ms, 1000));
  struct tm start {};
  if (!localtime_r(&after_s, &start)) return std::nullopt;

  if (const auto* iv = schedule.as_interval()) {
    if (iv->minutes == 0) return std::nullopt;
    return after_ms + static_cast<std::int64_t>(iv->minutes) * 60'000;
  }
  const auto& daily = *schedule.as_daily();
  auto clock = parse_clock_time(daily.time);
  if (!clock) return std::nullopt;
  std::set<int> days(daily.days.begin(), daily.days.end());

  // Walk local calendar dates rather than 24-hour steps of real time, so a
  // change of the clock can neither repeat nor skip a date: a weekly
  // schedule always finds its day within the eight dates examined.
  for (int i = 0; i <= 7; ++i) {
    struct tm date {};
    date.tm_year = start.tm_year;
    date.tm_mon = start.tm_mon;
    date.tm_mday = start.tm_mday + i;
    date.tm_hour = 12;  // noon exists on every date, so normalising is safe
    date.tm_isdst = -1;
    if (mktime(&date) == static_cast<time_t>(-1)) return std::nullopt;
    if (!days.empty() && !days.count(date.tm_wday)) continue;
    auto at = resolve_local(date.tm_year, date.tm_mon, date.tm_mday, clock->first, clock->second);
    if (!at) continue;
    if (*at > after_ms) return at;
  }
  return std::nullopt;
}

std::string describe(const store::Schedule& schedule) {
  if (const auto* iv = schedule.as_interval()) {
    if (iv->minutes == 60) return "Every hour";
    if (iv->minutes >= 120 && iv->minutes % 60 == 0) return "Every " + std::to_string(iv->minutes / 60) + " hours";
    return "Every " + std::to_string(iv->minutes) + " minutes";
  }
  const auto& daily = *schedule.as_daily();
  std::vector<int> days(daily.days.begin(), daily.days.end());
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  static const char* names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string label;
  if (days.empty() || days == std::vector<int>{0, 1, 2, 3, 4, 5, 6}) {
    label = "Every day";
  } else if (days == std::vector<int>{1, 2, 3, 4, 5}) {
    label = "Weekdays";
  } else if (days == std::vector<int>{0, 6}) {
    label = "Weekends";
  } else {
    for (int d : days) {
      if (d > 6) continue;
      if (!label.empty()) label += ", ";
      label += names[d];
    }
  }
  return label + " at " + daily.time;
}

std::optional<std::int64_t> next_run(const store::Routine& routine) {
  if (!routine.enabled) return std::nullopt;
  return next_after(routine.schedule, routine.last_run.value_or(routine.created_at));
}

std::string format_routine_list(const store::Routine& routine) {
  return "- " + routine.name + " (" + describe(routine.schedule) + (routine.enabled ? "" : ", paused") +
         "): " + routine.prompt;
}

}  // namespace plexa::engine
