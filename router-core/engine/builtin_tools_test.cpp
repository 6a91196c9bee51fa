/*
 * Tests the built-in tools against a real engine and store: the exact definitions the model is
 * sent, the wording of each handler's answers, and the rule that run_builtin answers only what the
 * turn offered. Chats, chunks and routines are written straight to the store, then the handlers
 * are called directly and their whole outputs compared. The texts are matched word for word
 * because the model reads them, so rewording a tool means changing its expectation here.
 */
#include "engine/builtin_tools.hpp"

#include <gtest/gtest.h>

#include "engine/prompt.hpp"
#include "engine/routines.hpp"
#include "engine/routines_test_support.hpp"

namespace plexa::engine {
namespace {

using nlohmann::json;
using store::Schedule;
using testing::RoutineEngineTest;
using tools::ToolOutput;

// Adds chats and chunks to the routine fixture, which supplies the engine, the stored agent "a1"
// and the helpers that build and store routines.
class BuiltinTools : public RoutineEngineTest {
 protected:
  void SetUp() override {
    RoutineEngineTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // next line could use an engine that was never opened.
    if (HasFatalFailure()) return;
    agent_ = engine_->with_store([](store::Store& s) { return *s.get_agent("a1").value(); });
  }

  // A chat whose messages are "m1" … "m<count>", in that order.
  std::vector<std::int64_t> chat_with_messages(const std::string& chat_id, int count) {
    // The store assigns the ids; they are collected so that tests can give a chunk its range
    // without assuming their values.
    std::vector<std::int64_t> ids;
    engine_->with_store([&](store::Store& s) {
      EXPECT_TRUE(s.create_chat(chat_id, "Chat", "a1").ok());
      for (int i = 1; i <= count; ++i) {
        auto role = i % 2 ? store::Role::User : store::Role::Assistant;
        ids.push_back(s.add_message(chat_id, role, "m" + std::to_string(i), {}, std::nullopt, std::nullopt, {}).value());
      }
    });
    return ids;
  }
  void add_chunk(const std::string& chat_id, std::int64_t first, std::int64_t last, const std::string& title) {
    engine_->with_store([&](store::Store& s) {
      EXPECT_TRUE(s.add_chunk(chat_id, first, last, 2, title, "summary").ok());
    });
  }

  store::Agent agent_;
};

// dump() writes keys in alphabetical order whatever order the code adds them in, which is why
// "properties" comes before "required" and "type" in the expected texts.
TEST_F(BuiltinTools, DefinitionsAsTheModelSeesThem) {
  auto routines = routine_tool_specs();
  ASSERT_EQ(routines.size(), 2u);
  EXPECT_EQ(routines[0].name, "create_routine");
  EXPECT_EQ(routines[0].description,
            "Schedule a recurring task for yourself. At each run you receive `prompt` as a new message in a "
            "conversation named after the routine. Use for briefings, reminders, monitoring and reports.");
  EXPECT_EQ(routines[0].input_schema.dump(),
            R"({"properties":{"name":{"description":"Short name, e.g. \"Morning briefing\"","type":"string"},)"
            R"("prompt":{"description":"The instruction you will receive at each run","type":"string"},)"
            R"("schedule":{"description":"Either {\"kind\":\"daily\",\"time\":\"08:00\",\"days\":[1,2,3,4,5]} )"
            R"((local time; days 0=Sunday..6=Saturday, empty = every day) or {\"kind\":\"interval\",\"minutes\":60}",)"
            R"("properties":{"days":{"items":{"type":"integer"},"type":"array"},)"
            R"("kind":{"enum":["daily","interval"],"type":"string"},"minutes":{"type":"integer"},)"
            R"("time":{"type":"string"}},"required":["kind"],"type":"object"}},)"
            R"("required":["name","prompt","schedule"],"type":"object"})");
  EXPECT_EQ(routines[1].name, "list_routines");
  EXPECT_EQ(routines[1].description, "List your scheduled routines and when they last ran.");
  EXPECT_EQ(routines[1].input_schema.dump(), R"({"properties":{},"type":"object"})");

  auto chunk = open_chunk_spec();
  EXPECT_EQ(chunk.name, "open_chunk");
  EXPECT_EQ(chunk.description,
            "Read a compressed chunk of this conversation in full. Earlier messages are summarised in your "
            "instructions as numbered chunks; open one when you need its exact details.");
  EXPECT_EQ(chunk.input_schema.dump(),
            R"({"properties":{"chunk":{"description":"Chunk number","type":"integer"}},"required":["chunk"],)"
            R"("type":"object"})");
}

// Six messages make three chunks of two, so chunk 2 holds the third and fourth, m3 and m4.
TEST_F(BuiltinTools, OpenChunk) {
  auto ids = chat_with_messages("c1", 6);
  add_chunk("c1", ids[0], ids[1], "First");
  add_chunk("c1", ids[2], ids[3], "Second");
  add_chunk("c1", ids[4], ids[5], "Third");
  auto all = engine_->with_store([](store::Store& s) { return s.list_messages("c1").value(); });
  // Built with the same transcript function the tool uses, so this fixes the heading and the
  // choice of messages but not the transcript's own form.
  const std::string chunk2 =
      "Chunk 2 (Second), 2 messages in full:\n\n" + transcript({all.begin() + 2, all.begin() + 4});
  const std::string pass = "pass the chunk number, e.g. {\"chunk\": 2}";

  // The inputs fall into three groups: those read as 2, those that aren't a usable number and get
  // the hint, and those that are numbers but name no chunk. The last two groups meet at 64 bits:
  // 18446744073709551615 is the largest value that fits and is looked up in vain, while one more
  // can't be read at all.
  struct Case {
    const char* name;
    json input;
    ToolOutput want;
  } cases[] = {
      {"number", {{"chunk", 2}}, ToolOutput::ok(chunk2)},
      {"text", {{"chunk", "2"}}, ToolOutput::ok(chunk2)},
      {"text with a plus and spaces", {{"chunk", " +2\t"}}, ToolOutput::ok(chunk2)},
      {"fraction", {{"chunk", 2.0}}, ToolOutput::error(pass)},
      {"negative", {{"chunk", -1}}, ToolOutput::error(pass)},
      {"empty text", {{"chunk", ""}}, ToolOutput::error(pass)},
      {"plus alone", {{"chunk", "+"}}, ToolOutput::error(pass)},
      {"not digits", {{"chunk", "two"}}, ToolOutput::error(pass)},
      {"beyond 64 bits", {{"chunk", "18446744073709551616"}}, ToolOutput::error(pass)},
      {"flag", {{"chunk", true}}, ToolOutput::error(pass)},
      {"no key", json::object(), ToolOutput::error(pass)},
      {"not an object", json::array({2}), ToolOutput::error(pass)},
      {"past the last", {{"chunk", 4}}, ToolOutput::error("there is no chunk 4; chunks are numbered 1 to 3")},
      {"zero", {{"chunk", "0"}}, ToolOutput::error("there is no chunk 0; chunks are numbered 1 to 3")},
      {"largest number", {{"chunk", "18446744073709551615"}},
       ToolOutput::error("there is no chunk 18446744073709551615; chunks are numbered 1 to 3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_chunk(*engine_, "c1", c.input), c.want);
  }
  // Looks for the messages by their own text, so a mistake shared by the tool and the expected
  // value above would still show.
  auto out = open_chunk(*engine_, "c1", {{"chunk", 2}});
  EXPECT_NE(out.text.find("m3"), std::string::npos);
  EXPECT_NE(out.text.find("m4"), std::string::npos);
  EXPECT_EQ(out.text.find("m5"), std::string::npos);
}

// The heading counts the messages actually found, so a chunk whose range matches nothing is a
// success with 0 messages. A chat without chunks gives an error whose range reads "1 to 0".
TEST_F(BuiltinTools, OpenChunkCountsTheMessagesFound) {
  chat_with_messages("c2", 1);
  add_chunk("c2", 1000, 2000, "Gone");  // nothing stored in that range
  EXPECT_EQ(open_chunk(*engine_, "c2", {{"chunk", 1}}), ToolOutput::ok("Chunk 1 (Gone), 0 messages in full:\n\n"));
  chat_with_messages("c3", 1);
  EXPECT_EQ(open_chunk(*engine_, "c3", {{"chunk", 1}}),
            ToolOutput::error("there is no chunk 1; chunks are numbered 1 to 0"));
}

// The days are given out of order and still read as "Weekdays", and 120 minutes read as 2 hours.
// The third routine belongs to agent "default" and must not appear in the list for a1.
TEST_F(BuiltinTools, ListRoutines) {
  EXPECT_EQ(list_routines_tool(*engine_, agent_), ToolOutput::ok("No routines yet."));
  put(routine("r1", Schedule::daily("08:00", {5, 1, 2, 3, 4}), 1));
  store::Routine paused = routine("r2", Schedule::interval(120), 2);
  paused.name = "Inbox";
  paused.prompt = "Check mail";
  paused.enabled = false;
  put(paused);
  store::Routine other = routine("r3", Schedule::interval(5), 3);
  other.agent_id = "default";
  put(other);
  EXPECT_EQ(list_routines_tool(*engine_, agent_),
            ToolOutput::ok("- Morning briefing (Weekdays at 08:00): Summarise the news\n"
                           "- Inbox (Every 2 hours, paused): Check mail"));
}

// Several inputs are wrong in more than one way, and the expected error shows which check comes
// first: without schedule and name, the schedule is reported. The last two cases pass the argument
// checks and are refused by save_routine, which is why the error for 25:00 lacks the "invalid
// schedule: " prefix that the tool adds to errors from from_value.
TEST_F(BuiltinTools, CreateRoutineChecksInOrder) {
  const json weekdays = {{"kind", "daily"}, {"time", "08:00"}, {"days", {1, 2, 3, 4, 5}}};
  struct Case {
    const char* name;
    json input;
    std::string error;
  } cases[] = {
      {"no schedule and no name", {{"prompt", "p"}},
       "invalid schedule: invalid type: null, expected internally tagged enum Schedule"},
      {"unknown kind", {{"schedule", {{"kind", "weekly"}}}, {"name", 3}},
       "invalid schedule: unknown variant `weekly`, expected `daily` or `interval`"},
      {"name not a string", {{"schedule", weekdays}, {"name", 3}, {"prompt", "p"}}, "missing string argument `name`"},
      {"no prompt", {{"schedule", weekdays}, {"name", "n"}}, "missing string argument `prompt`"},
      {"name of spaces", {{"schedule", weekdays}, {"name", "   "}, {"prompt", "p"}},
       "a routine needs a name and a prompt"},
      {"time that does not read",
       {{"schedule", {{"kind", "daily"}, {"time", "25:00"}}}, {"name", "n"}, {"prompt", "p"}},
       "invalid schedule; use a time like 08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create_routine_tool(*engine_, agent_, c.input), ToolOutput::error(c.error));
  }
  // Asked without an agent, so a routine saved under any owner by a refused call would show up.
  EXPECT_TRUE(list_routines(*engine_, std::nullopt)->empty());

  // The arguments are fine here; only the agent's id is missing from the store, and the error
  // comes from saving.
  store::Agent ghost = agent_;
  ghost.id = "ghost";
  EXPECT_EQ(create_routine_tool(*engine_, ghost, {{"schedule", weekdays}, {"name", "n"}, {"prompt", "p"}}),
            ToolOutput::error("unknown agent ghost"));

  // The spaces around the prompt must survive: blank text is refused, but accepted text isn't
  // trimmed. Saving also enables the routine and works out its next run.
  auto out = create_routine_tool(
      *engine_, agent_, {{"schedule", weekdays}, {"name", "Morning briefing"}, {"prompt", " Summarise the news "}});
  EXPECT_EQ(out, ToolOutput::ok("Scheduled \"Morning briefing\": Weekdays at 08:00."));
  auto saved = list_routines(*engine_, "a1").value();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].prompt, " Summarise the news ") << "kept as given";
  EXPECT_TRUE(saved[0].enabled);
  EXPECT_TRUE(saved[0].next_run);
}

TEST_F(BuiltinTools, RunsOnlyWhatTheTurnOffered) {
  chat_with_messages("c1", 2);
  // Written with literal ids: in a fresh store the two messages just added have ids 1 and 2, and
  // the "2 messages" expected below depends on it.
  add_chunk("c1", 1, 2, "First");
  const store::ToolCall list{"t1", "list_routines", json::object()};
  const store::ToolCall create{"t2", "create_routine",
                               {{"schedule", {{"kind", "interval"}, {"minutes", 60}}}, {"name", "n"}, {"prompt", "p"}}};
  const store::ToolCall chunk{"t3", "open_chunk", {{"chunk", 1}}};
  const store::ToolCall other{"t4", "read_file", {{"path", "a.txt"}}};
  auto with_routines = routine_tool_specs();
  auto with_chunks = std::vector<store::ToolDef>{open_chunk_spec()};

  // A built-in name is refused when nothing was offered and also when only the other group of
  // tools was, in both directions.
  EXPECT_EQ(run_builtin(*engine_, "c1", agent_, create, {}), std::nullopt);
  EXPECT_EQ(run_builtin(*engine_, "c1", agent_, create, with_chunks), std::nullopt);
  EXPECT_EQ(run_builtin(*engine_, "c1", agent_, chunk, with_routines), std::nullopt);
  EXPECT_TRUE(list_routines(*engine_, std::nullopt)->empty()) << "nothing was created";

  // Listing has to come before the creation below, or the answer would no longer be "No routines
  // yet."
  EXPECT_EQ(run_builtin(*engine_, "c1", agent_, list, with_routines), ToolOutput::ok("No routines yet."));
  EXPECT_EQ(run_builtin(*engine_, "c1", agent_, create, with_routines), ToolOutput::ok("Scheduled \"n\": Every hour."));
  auto opened = run_builtin(*engine_, "c1", agent_, chunk, with_chunks);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text.rfind("Chunk 1 (First), 2 messages in full:", 0), 0u) << opened->text;
  // Being offered isn't enough: read_file is in the list but isn't one of the engine's own names,
  // so the call is left to the turn's tool set.
  store::ToolDef read_file{"read_file", "", json::object()};
  EXPECT_EQ(run_builtin(*engine_, "c1", agent_, other, {read_file}), std::nullopt) << "not a built-in";
}

}  // namespace
}  // namespace plexa::engine
