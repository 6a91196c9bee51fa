/*
 * Pins the JSON text of routines and schedules and the messages their readers give. basic() builds
 * a routine with just the required fields set, so comparing a read result against it also checks
 * the defaults of the rest. The read tests are tables run through test::check_reads, which gets
 * the text reader, the value reader and the writer of the type. Schedules are tested alone and
 * then inside a routine, where their errors gain a position.
 */
#include "store/routine.hpp"
#include "store/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

// Sets the four fields that have no default in the Schema; the others keep their member
// initialisers.
Routine basic(Schedule s) {
  Routine r;
  r.agent_id = "a";
  r.name = "n";
  r.prompt = "p";
  r.schedule = std::move(s);
  return r;
}

TEST(Routine, WritesElevenKeysAndTheScheduleKindFirst) {
  // Unset optionals are written as null and an empty day list as [], so the set of keys does not
  // depend on the values.
  EXPECT_EQ(basic(Schedule::daily("08:00")).serialize(),
            R"({"id":"","agent_id":"a","name":"n","prompt":"p","schedule":{"kind":"daily","time":"08:00","days":[]},)"
            R"("enabled":true,"chat_id":null,"last_run":null,"last_status":null,"next_run":null,"created_at":0})");
  // Every field now differs from its default, with a negative last_run to show that the sign is
  // kept.
  Routine full = basic(Schedule::interval(30));
  full.id = "r1";
  full.enabled = false;
  full.chat_id = "c1";
  full.last_run = -1;
  full.last_status = "ok";
  full.next_run = 5;
  full.created_at = 9;
  EXPECT_EQ(full.serialize(),
            R"({"id":"r1","agent_id":"a","name":"n","prompt":"p","schedule":{"kind":"interval","minutes":30},)"
            R"("enabled":false,"chat_id":"c1","last_run":-1,"last_status":"ok","next_run":5,"created_at":9})");
  // Neither the time nor the days are normalised: "9:00" gets no leading zero and 5 stays ahead of
  // 1.
  EXPECT_EQ(Schedule::daily("9:00", {5, 1}).serialize(), R"({"kind":"daily","time":"9:00","days":[5,1]})");
  EXPECT_NE(Schedule::daily("08:00", {5, 1}), Schedule::daily("08:00", {1, 5}));
}

TEST(Routine, ReadsWithTheReadersMessages) {
  // In the array form, the length in an error is the index of the first absent element without a
  // default. For [] the id at index 0 can be defaulted but agent_id at index 1 cannot, hence
  // "invalid length 1"; four elements stop at the schedule, index 4. Five elements are enough, as
  // the six after them have defaults. When several keys are missing from an object, the first in
  // Schema order is named.
  const std::vector<test::ReadCase<Routine>> cases = {
      {"required keys only", R"({"agent_id":"a","name":"n","prompt":"p","schedule":{"kind":"daily","time":"08:00"}})", "",
       basic(Schedule::daily("08:00"))},
      {"array form", R"(["","a","n","p",["interval",30]])", "", basic(Schedule::interval(30))},
      {"nothing validated", R"({"agent_id":"a","name":"n","prompt":"p","schedule":{"kind":"interval","minutes":0}})", "",
       basic(Schedule::interval(0))},
      {"no schedule", R"({"agent_id":"a","name":"n","prompt":"p"})", "missing field `schedule` at line 1 column 40"},
      {"no agent and no name", R"({"prompt":"p"})", "missing field `agent_id` at line 1 column 14"},
      {"short array", R"(["","a","n","p"])", "invalid length 4, expected struct Routine with 11 elements at line 1 column 16"},
      {"empty array", "[]", "invalid length 1, expected struct Routine with 11 elements at line 1 column 2"},
      {"enabled as 1", R"({"enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {"enabled as text", R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {"last_run fractional", R"({"last_run":2.5})", "invalid type: floating point `2.5`, expected i64 at line 1 column 15"},
      {"duplicate", R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18", {}, "-"},
      {"not a record", R"("r")", "invalid type: string \"r\", expected struct Routine at line 1 column 3"},
  };
  test::check_reads(cases, [](std::string_view t) { return Routine::from_json(t); },
                    [](const nlohmann::json& v) { return Routine::from_value(v); },
                    [](const Routine& r) { return r.serialize(); });
}

TEST(Schedule, ReadsBothKindsWithTheReadersMessages) {
  // The kind may stand anywhere in an object but must come first in an array, and it is not
  // counted in array lengths: ["daily"] has length 0. Keys belonging to the other kind are ignored
  // like unknown ones. Errors about the kind itself carry a position, while those about the fields
  // behind it have none when a schedule is read alone. Days need only fit in eight bits, so 7 is
  // accepted and 256 refused; 4294967296 is one more than 32 bits can hold.
  const std::vector<test::ReadCase<Schedule>> cases = {
      {"kind in the middle", R"({"time":"08:00","kind":"daily","days":[1,7]})", "", Schedule::daily("08:00", {1, 7})},
      {"daily ignores minutes", R"({"kind":"daily","time":"x","minutes":5})", "", Schedule::daily("x")},
      {"interval ignores time", R"({"kind":"interval","minutes":30,"time":"08:00"})", "", Schedule::interval(30)},
      {"interval array", R"(["interval",30])", "", Schedule::interval(30)},
      {"daily array", R"(["daily","08:00",[0,6]])", "", Schedule::daily("08:00", {0, 6})},
      {"daily array without days", R"(["daily","08:00"])", "", Schedule::daily("08:00")},
      {"unknown kind", R"({"kind":"weekly"})", "unknown variant `weekly`, expected `daily` or `interval` at line 1 column 16"},
      {"no kind", R"({"time":"08:00"})", "missing field `kind` at line 1 column 16"},
      {"empty array", "[]", "missing field `kind` at line 1 column 2"},
      {"two kinds", R"({"kind":"daily","kind":"daily"})", "duplicate field `kind` at line 1 column 22", {}, "-"},
      {"no time", R"({"kind":"daily"})", "missing field `time`"},
      {"no minutes", R"({"kind":"interval"})", "missing field `minutes`"},
      {"daily array without time", R"(["daily"])", "invalid length 0, expected struct variant Schedule::Daily with 2 elements"},
      {"interval array without minutes", R"(["interval"])",
       "invalid length 0, expected struct variant Schedule::Interval with 1 element"},
      {"interval array too long", R"(["interval",1,2])", "invalid length 2, expected 1 element in sequence"},
      {"day 256", R"({"kind":"daily","time":"t","days":[256]})", "invalid value: integer `256`, expected u8"},
      {"day -1", R"({"kind":"daily","time":"t","days":[-1]})", "invalid value: integer `-1`, expected u8"},
      {"minutes too large", R"({"kind":"interval","minutes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"time as number", R"({"kind":"daily","time":8})", "invalid type: integer `8`, expected a string"},
      {"duplicate time", R"({"kind":"daily","time":"a","time":"b"})", "duplicate field `time`", {}, "-"},
      {"a string", R"("daily")", "invalid type: string \"daily\", expected internally tagged enum Schedule at line 1 column 7"},
  };
  test::check_reads(cases, [](std::string_view t) { return Schedule::from_json(t); },
                    [](const nlohmann::json& v) { return Schedule::from_value(v); },
                    [](const Schedule& s) { return s.serialize(); });
  // Inside a routine the schedule's errors carry the position of the routine reader.
  EXPECT_EQ(Routine::from_json(R"({"agent_id":"a","name":"n","prompt":"p","schedule":{"kind":"daily"}})").error().to_string(),
            "missing field `time` at line 1 column 68");
}

}  // namespace
}  // namespace plexa::store
