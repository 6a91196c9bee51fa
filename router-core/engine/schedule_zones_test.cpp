// Next runs across the clock changes of three zones: one that moves by an
// hour at 01:00 (London), one at 02:00 (New York) and one that moves by half
// an hour (Lord Howe). Expected instants were worked out independently from
// the zone database.

#include <gtest/gtest.h>

#include "engine/routines_test_support.hpp"
#include "engine/schedule.hpp"

namespace plexa::engine {
namespace {

using store::Schedule;

// Both instants are Unix milliseconds, independent of any zone; only the schedule's clock time is
// read in the zone given to check.
struct Case {
  const char* name;
  Schedule schedule;
  std::int64_t after;
  std::optional<std::int64_t> want;
};

void check(const char* zone, const std::vector<Case>& cases) {
  // Named so that it lives until the loop ends; an unnamed temporary would be destroyed on this
  // line, before next_after reads the zone.
  testing::ScopedZone tz(zone);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(zone) + ": " + c.name);
    EXPECT_EQ(next_after(c.schedule, c.after), c.want);
  }
}

// The run after the first 01:30 is wanted 90,000,000 ms later, which is 25 hours; a result one
// hour later would be the repeated 01:30 of the same date.
TEST(ScheduleZones, London) {
  check("Europe/London",
        {
            {"interval counts real time over the spring change (00:30 GMT + 1 h = 02:30 BST)", Schedule::interval(60),
             1774744200000, 1774747800000},
            {"01:30 does not exist on 29 March: the next date's", Schedule::daily("01:30"), 1774699200000,
             1774830600000},
            {"01:30 twice on 25 October: the first", Schedule::daily("01:30"), 1792839600000, 1792888200000},
            {"after the first 01:30: the next date, not the repeat", Schedule::daily("01:30"), 1792888200000,
             1792978200000},
            {"Saturdays 00:15 across the autumn week", Schedule::daily("00:15", {6}), 1792797300000, 1793405700000},
            {"weekdays from a Friday morning", Schedule::daily("08:00", {1, 2, 3, 4, 5}), 1781251200000,
             1781506800000},
        });
}

// The first two rows share their instants because the date after the gap, 9 March 2026, is a
// Monday, so the weekday filter changes nothing.
TEST(ScheduleZones, NewYork) {
  check("America/New_York",
        {
            {"02:30 does not exist on 8 March: the next date's", Schedule::daily("02:30"), 1772902800000,
             1773037800000},
            {"weekdays 02:30 over the spring weekend", Schedule::daily("02:30", {1, 2, 3, 4, 5}), 1772902800000,
             1773037800000},
            {"08:00 on the 23-hour day", Schedule::daily("08:00"), 1772971140000, 1772971200000},
            {"01:30 twice on 1 November: the first", Schedule::daily("01:30"), 1793462400000, 1793511000000},
            {"Saturdays 00:15 across the autumn week", Schedule::daily("00:15", {6}), 1793420100000, 1794028500000},
        });
}

// The shift is 30 minutes, so the Saturday row spans 606,600,000 ms, or 168.5 hours, and code that
// assumed whole-hour changes would miss it. In the interval row the clock reads 01:50 both before
// and after, though 30 real minutes pass.
TEST(ScheduleZones, LordHowe) {
  check("Australia/Lord_Howe",
        {
            {"02:15 falls in the half-hour gap of 4 October: the next date's", Schedule::daily("02:15"),
             1790991000000, 1791126900000},
            {"01:45 twice on 5 April: the first", Schedule::daily("01:45"), 1775264400000, 1775313900000},
            {"Sundays 01:45 on the change day", Schedule::daily("01:45", {0}), 1775264400000, 1775313900000},
            {"Saturdays 00:15 across the autumn week", Schedule::daily("00:15", {6}), 1775222100000, 1775828700000},
            {"interval counts real time over the fall back", Schedule::interval(30), 1775314200000, 1775316000000},
        });
}

}  // namespace
}  // namespace plexa::engine
