/*
 * Defines the stored values and the tables that drive their JSON form. A Routine embeds a
 * Schedule, which holds one of two kinds in a variant. The Schema specialisations at the end serve
 * reading and writing alike, so a new member is stored only once it has an entry there. Ranges are
 * not checked here beyond what the integer types can hold.
 */
#pragma once
// A prompt an agent receives on a schedule, and the schedule itself. Working
// out start times lives with the routines, not here.

#include "base/error.hpp"
#include "base/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plexa::store {

struct Schedule {
  struct Daily {
    std::string time;                 // local "HH:MM", read by the scheduler
    std::vector<std::uint8_t> days;   // 0 Sunday … 6 Saturday; empty: every day
    bool operator==(const Daily&) const = default;
  };
  struct Interval {
    std::uint32_t minutes = 0;
    bool operator==(const Interval&) const = default;
  };

  // A default-constructed Schedule holds the first alternative, a Daily with an empty time, so the
  // order of the types matters.
  std::variant<Daily, Interval> kind;

  static Schedule daily(std::string time, std::vector<std::uint8_t> days = {}) {
    return Schedule{Daily{std::move(time), std::move(days)}};
  }
  static Schedule interval(std::uint32_t minutes) { return Schedule{Interval{minutes}}; }
  // Null when the other kind is held. The pointer refers into this Schedule and must not be used
  // after kind changes its alternative or the object is gone.
  const Daily* as_daily() const { return std::get_if<Daily>(&kind); }
  const Interval* as_interval() const { return std::get_if<Interval>(&kind); }

  std::string serialize() const;
  static base::Result<Schedule> from_json(std::string_view text);
  static base::Result<Schedule> from_value(const nlohmann::json& value);

  // Same kind and fields; days compare in order.
  bool operator==(const Schedule&) const = default;
};

struct Routine {
  std::string id;
  std::string agent_id;
  std::string name;
  std::string prompt;
  Schedule schedule;
  // Keep in step with default_value(true) in the Schema, which applies when the key is absent.
  bool enabled = true;
  std::optional<std::string> chat_id;
  // Unset is written as null and stays distinct from 0.
  std::optional<std::int64_t> last_run;
  std::optional<std::string> last_status;
  std::optional<std::int64_t> next_run;
  std::int64_t created_at = 0;

  std::string serialize() const;
  // The answer of the routine commands: the same JSON.
  std::string to_response() const { return serialize(); }
  static base::Result<Routine> from_json(std::string_view text);
  static base::Result<Routine> from_value(const nlohmann::json& value);
  static std::string serialize_list(const std::vector<Routine>& routines);

  bool operator==(const Routine&) const = default;
};

}  // namespace plexa::store

namespace plexa::base::record {

template <>
struct Schema<store::Schedule::Daily> {
  using T = store::Schedule::Daily;
  static constexpr std::string_view name = "Schedule::Daily";
  // Only days may be left out; it then reads as an empty list, which means every day.
  static constexpr auto fields = std::tuple{field("time", &T::time), field("days", &T::days, with_default)};
};

template <>
struct Schema<store::Schedule::Interval> {
  using T = store::Schedule::Interval;
  static constexpr std::string_view name = "Schedule::Interval";
  // Required when reading, despite the member's initialiser of 0.
  static constexpr auto fields = std::tuple{field("minutes", &T::minutes)};
};

template <>
struct Schema<store::Schedule> {
  using T = store::Schedule;
  static constexpr std::string_view name = "Schedule";
  static constexpr std::string_view tag = "kind";
  static constexpr auto member = &T::kind;
  // These strings are the stored values of "kind". Renaming one makes existing texts fail with an
  // unknown variant error.
  static constexpr auto cases = std::tuple{tagged<T::Daily>("daily"), tagged<T::Interval>("interval")};
};

template <>
struct Schema<store::Routine> {
  using T = store::Routine;
  static constexpr std::string_view name = "Routine";
  // The order sets both the order of written keys and the positions in the array form, so
  // inserting an entry in the middle shifts the meaning of stored arrays. Entries without a
  // default are required: agent_id, name, prompt and schedule.
  static constexpr auto fields = std::tuple{
      field("id", &T::id, with_default),
      field("agent_id", &T::agent_id),
      field("name", &T::name),
      field("prompt", &T::prompt),
      field("schedule", &T::schedule),
      field("enabled", &T::enabled, default_value(true)),
      field("chat_id", &T::chat_id, with_default),
      field("last_run", &T::last_run, with_default),
      field("last_status", &T::last_status, with_default),
      field("next_run", &T::next_run, with_default),
      field("created_at", &T::created_at, with_default)};
};

}  // namespace plexa::base::record
