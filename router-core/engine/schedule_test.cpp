/*
 * Checks the schedule functions against fixed instants and exact strings. Tests of clock times run
 * under a fixture that forces one time zone on the whole process, because next_after reads the
 * local zone. The wording and next-run tests use text and intervals alone, so they need no zone.
 */
#include "engine/schedule.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace plexa::engine {
namespace {

using store::Schedule;

// TZ belongs to the whole process, so a test that left Berlin set would shift local times in
// whatever runs after it.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. An empty optional means
    // TZ was unset, which TearDown must tell apart from an empty string.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    // The C library may keep using the old zone until tzset reads TZ again.
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, NextAfter) {
  // Berlin is at UTC+2 in June, so 08:00 on 10 June 2026 is 06:00 UTC.
  constexpr std::int64_t kJun10_0759 = 1781071140000, kJun10_0800 = 1781071200000, kJun11_0800 = 1781157600000,
                         kFri12_0900 = 1781247600000, kMon15_0800 = 1781503200000, kJun10_0805 = 1781071500000;
  struct Case {
    const char* name;
    Schedule schedule;
    std::int64_t after;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"interval adds minutes", Schedule::interval(30), kJun10_0759, kJun10_0759 + 30 * 60'000},
      {"interval of zero never runs", Schedule::interval(0), kJun10_0759, std::nullopt},
      {"later today", Schedule::daily("08:00"), kJun10_0759, kJun10_0800},
      {"exactly at the run time gives the next day", Schedule::daily("08:00"), kJun10_0800, kJun11_0800},
      {"weekdays skip the weekend", Schedule::daily("08:00", {1, 2, 3, 4, 5}), kFri12_0900, kMon15_0800},
      {"spaces around the time", Schedule::daily(" 8:05 "), kJun10_0759, kJun10_0805},
      {"single-digit minute", Schedule::daily("8:5"), kJun10_0759, kJun10_0805},
      {"hour out of range", Schedule::daily("25:00"), kJun10_0759, std::nullopt},
      {"dot instead of colon", Schedule::daily("8.00"), kJun10_0759, std::nullopt},
      {"seconds are not read", Schedule::daily("08:00:00"), kJun10_0759, std::nullopt},
      {"only a day number above six", Schedule::daily("08:00", {7}), kJun10_0759, std::nullopt},
      {"skipped spring hour moves to the next date", Schedule::daily("02:30"), 1774695600000, 1774830600000},
      {"repeated autumn hour takes the first instant", Schedule::daily("02:30"), 1792836000000, 1792888200000},
      // Saturday 00:15 from one Saturday run: seven 24-hour steps would end on
      // Friday evening after the clock falls back and miss the next Saturday.
      {"weekly across the autumn change", Schedule::daily("00:15", {6}), 1792793700000, 1793402100000},
  };
  // In the last row the wanted gap is 608,400,000 ms, or 169 hours: seven days plus the hour
  // gained in autumn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_after(c.schedule, c.after), c.want);
  }
}

// Order and repeats in the day list don't matter: {5, 1, 3, 3} reads as Mon, Wed, Fri. A 7 adds no
// name, so {7} leaves nothing before " at 08:00", while {} means every day.
TEST(Schedule, Describe) {
  struct Case {
    Schedule schedule;
    const char* want;
  } cases[] = {
      {Schedule::interval(60), "Every hour"},
      {Schedule::interval(90), "Every 90 minutes"},
      {Schedule::interval(120), "Every 2 hours"},
      {Schedule::interval(1), "Every 1 minutes"},
      {Schedule::interval(0), "Every 0 minutes"},
      {Schedule::daily("08:00", {5, 1, 3, 3}), "Mon, Wed, Fri at 08:00"},
      {Schedule::daily("08:00", {6, 0}), "Weekends at 08:00"},
      {Schedule::daily("08:00", {1, 2, 3, 4, 5, 5}), "Weekdays at 08:00"},
      {Schedule::daily("08:00", {}), "Every day at 08:00"},
      {Schedule::daily("08:00", {0, 1, 2, 3, 4, 5, 6}), "Every day at 08:00"},
      {Schedule::daily("08:00", {7}), " at 08:00"},
      {Schedule::daily("08:00", {0, 7}), "Sun at 08:00"},
      {Schedule::daily(" 8:05 "), "Every day at  8:05 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe(c.schedule), c.want);
  }
}

TEST(Schedule, RoutineNextRunAndListLine) {
  store::Routine r;
  r.name = "Digest";
  r.prompt = "Summarise\nthe news";
  r.schedule = Schedule::interval(60);
  r.created_at = 0;
  EXPECT_EQ(next_run(r), 3'600'000) << "never run: counted from creation, so due at once";
  r.last_run = 1'000'000;
  EXPECT_EQ(next_run(r), 1'000'000 + 3'600'000);
  EXPECT_EQ(format_routine_list(r), "- Digest (Every hour): Summarise\nthe news");
  // last_run is still set, so the empty result comes from the pause alone.
  r.enabled = false;
  EXPECT_EQ(next_run(r), std::nullopt);
  EXPECT_EQ(format_routine_list(r), "- Digest (Every hour, paused): Summarise\nthe news");
}

}  // namespace
}  // namespace plexa::engine
