/*
 * Exercises saving, listing, chat creation, running and scheduling of routines against a real
 * store and a model that replies from a queue. Most tests write a routine straight into the store
 * with put, queue the replies the run will consume, call the engine function, then read the row
 * and the chat's messages back. Time comes from a clock passed in wherever an exact last_run or
 * next_run is checked. Replies are handed out in the order they were pushed, whichever run asks,
 * so tests with several runs must control which one reaches the model first. Scheduler tests pass
 * their own start_run, so they can join the runs or just note which were started.
 */
#include "engine/routines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/trace.hpp"
#include "engine/routines_test_support.hpp"
#include "engine/schedule.hpp"

namespace plexa::engine {
namespace {

using store::Routine;
using store::Schedule;
using store::StreamEvent;
using testing::Hold;
using testing::RoutineEngineTest;
using testing::ScriptedReply;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kT0 = 1'781'071'200'000;  // a Wednesday in June 2026

// A clock that stands still, so a last_run taken from it can be compared exactly instead of within
// a tolerance.
MillisClock fixed(std::int64_t at) {
  return [at] { return at; };
}

// A clock the test moves.
struct TestClock {
  // Shared and atomic: clocks already handed out see a later store, and run threads may read while
  // the test writes.
  std::shared_ptr<std::atomic<std::int64_t>> at = std::make_shared<std::atomic<std::int64_t>>(kT0);
  MillisClock fn() const {
    // Copies the shared pointer, not `this`, so the returned clock stays valid after the TestClock
    // is gone.
    return [at = at] { return at->load(); };
  }
};

StreamEvent text(const std::string& t) { return StreamEvent::delta(t); }

class Routines : public RoutineEngineTest {};

TEST_F(Routines, SaveRefusesAndStoresNothing) {
  struct Case {
    const char* name;
    Routine routine;
    std::string error;
  };
  // Starts from a routine that is valid in every field and applies one change, so the refusal can
  // only come from that change.
  auto with = [](auto change) {
    Routine r = RoutineEngineTest::routine("", Schedule::daily("08:00"));
    change(r);
    return r;
  };
  // The three schedule cases are ones for which next_after finds no instant: hour 25 is above 23,
  // an interval of zero has no next step, and the list {7, 9} is not empty yet matches no weekday
  // from 0 to 6. An empty list would have meant every day.
  const Case cases[] = {
      {"blank name", with([](Routine& r) { r.name = " \t "; }), "a routine needs a name and a prompt"},
      {"blank prompt", with([](Routine& r) { r.prompt = "\n"; }), "a routine needs a name and a prompt"},
      {"hour out of range", with([](Routine& r) { r.schedule = Schedule::daily("25:00"); }),
       "invalid schedule; use a time like 08:00"},
      {"interval of zero", with([](Routine& r) { r.schedule = Schedule::interval(0); }),
       "invalid schedule; use a time like 08:00"},
      {"no weekday in the list", with([](Routine& r) { r.schedule = Schedule::daily("08:00", {7, 9}); }),
       "invalid schedule; use a time like 08:00"},
      {"blank name before a bad schedule",
       with([](Routine& r) {
         // Both the name and the schedule are wrong here. Expecting the name's message fixes the
         // order of the checks.
         r.name = "";
         r.schedule = Schedule::interval(0);
       }),
       "a routine needs a name and a prompt"},
      {"unknown agent", with([](Routine& r) { r.agent_id = "ghost"; }), "unknown agent ghost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_routine(*engine_, c.routine, fixed(kT0));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().to_string(), c.error);
  }
  // One look after the loop covers every case: a refused save must not leave a row behind.
  EXPECT_TRUE(list_routines(*engine_, std::nullopt)->empty());
}

TEST_F(Routines, SaveCreatesAndUpdates) {
  // Created: a new id, created now, the next run counted from creation; the
  // stored row holds no next run.
  auto created = save_routine(*engine_, routine("", Schedule::interval(30)), fixed(kT0));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  // rfind with position 0 is a prefix test: the new id starts with "r".
  EXPECT_EQ(created->id.rfind("r", 0), 0u);
  EXPECT_EQ(created->created_at, kT0);
  EXPECT_EQ(created->next_run, kT0 + 30 * kMinute);
  // next_run is derived from the schedule and last_run or created_at, so storing it would leave a
  // value that goes stale when either changes.
  EXPECT_EQ(stored(created->id)->next_run, std::nullopt);

  // An id no stored routine has is not used.
  auto fresh = save_routine(*engine_, routine("r-made-up", Schedule::interval(30)), fixed(kT0));
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->id, "r-made-up");
  EXPECT_FALSE(stored("r-made-up"));

  // What runs wrote is kept whatever the caller sends for it.
  Routine ran = *stored(created->id);
  // Stands in for a finished run by writing its fields directly; the edits below must not disturb
  // them.
  ran.chat_id = "c-routine";
  ran.last_run = kT0 + 5 * kMinute;
  ran.last_status = "ok";
  put(ran);

  // The cases build on each other, since each edits what the one before left stored. In minutes
  // after kT0: a rename keeps last_run 5, so the next run is 5 + 30 = 35. The new interval moves
  // last_run to the save at 20, giving 20 + 60 = 80. Switching off keeps 20 and has no next run.
  // Switching on at 40 moves last_run to 40, giving 40 + 60 = 100; counted from the old 20 it
  // would have been 80.
  struct Case {
    const char* name;
    std::function<void(Routine&)> change;
    std::int64_t now;
    std::optional<std::int64_t> last_run;
    std::optional<std::int64_t> next_run;
  } cases[] = {
      {"renamed only: last run kept", [](Routine& r) { r.name = "Evening briefing"; }, kT0 + 10 * kMinute,
       kT0 + 5 * kMinute, kT0 + 35 * kMinute},
      {"new interval: counted from the save", [](Routine& r) { r.schedule = Schedule::interval(60); },
       kT0 + 20 * kMinute, kT0 + 20 * kMinute, kT0 + 80 * kMinute},
      {"switched off: no next run", [](Routine& r) { r.enabled = false; }, kT0 + 30 * kMinute, kT0 + 20 * kMinute,
       std::nullopt},
      {"switched on: counted from the switch", [](Routine& r) { r.enabled = true; }, kT0 + 40 * kMinute,
       kT0 + 40 * kMinute, kT0 + 100 * kMinute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routine edit = *stored(created->id);
    // These four values are deliberately wrong. The save must drop them and take the stored ones,
    // or a page holding an old copy could erase the chat link and the run history.
    edit.created_at = 1;
    edit.chat_id.reset();
    edit.last_run = 2;
    edit.last_status = "from the page";
    c.change(edit);
    auto saved = save_routine(*engine_, edit, fixed(c.now));
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    EXPECT_EQ(saved->created_at, kT0);
    EXPECT_EQ(saved->chat_id, "c-routine");
    EXPECT_EQ(saved->last_status, "ok");
    EXPECT_EQ(saved->last_run, c.last_run);
    EXPECT_EQ(saved->next_run, c.next_run);
    // The list works next_run out again from the stored row, so agreement here shows that the
    // moved last_run was really written and not just returned.
    EXPECT_EQ(list_routines(*engine_, "a1")->front().next_run, c.next_run);
  }
}

TEST_F(Routines, ListWorksOutNextRunsAndFiltersByAgent) {
  // r1 is written first but created a minute later than r2, so the order of insertion and the
  // order by age differ.
  put(routine("r1", Schedule::interval(10), kT0));
  Routine paused = routine("r2", Schedule::interval(10), kT0 - kMinute);
  paused.enabled = false;
  paused.next_run = kT0;  // a stored value plays no part
  put(paused);
  auto all = list_routines(*engine_, std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "r2") << "oldest first";
  EXPECT_EQ((*all)[0].next_run, std::nullopt);
  EXPECT_EQ((*all)[1].next_run, kT0 + 10 * kMinute);
  EXPECT_TRUE(list_routines(*engine_, "someone-else")->empty());
}

TEST_F(Routines, ChatIsMadeOnceAndRemadeWhenDeleted) {
  put(routine("r1", Schedule::interval(10)));
  auto first = routine_chat(*engine_, *stored("r1"));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // The new chat's id must be written into the routine, or the next run would open another chat.
  EXPECT_EQ(stored("r1")->chat_id, first.value());
  // A stale copy still finds the chat through the stored routine.
  EXPECT_EQ(routine_chat(*engine_, routine("r1", Schedule::interval(10))).value(), first.value());

  auto chats = engine_->with_store([](store::Store& s) { return s.list_chats().value(); });
  // Two calls were made, the second with a copy that had no chat_id, and still only one chat
  // exists.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].title, "Morning briefing");
  EXPECT_EQ(engine_->with_store([&](store::Store& s) { return s.chat_agent_id(first.value()).value(); }), "a1");

  // The chat is deleted behind the routine's back, so the chat_id it was given no longer leads to
  // a chat.
  ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.delete_chat(first.value()); }).ok());
  std::this_thread::sleep_for(std::chrono::microseconds(10));  // ids are nanosecond stamps
  auto second = routine_chat(*engine_, *stored("r1"));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value(), first.value());
  EXPECT_EQ(stored("r1")->chat_id, second.value());
}

TEST_F(Routines, RunRecordsItsOutcome) {
  // An answered run leaves two messages, the prompt and the answer. A failed one leaves just the
  // prompt, and the model's error text becomes the status unchanged.
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::string status;
    std::size_t stored_messages;
  } cases[] = {
      {"answered", {ScriptedReply{{text("Here is the news.")}}}, "ok", 2},
      {"model fails", {ScriptedReply{{}, "HTTP 503: overloaded"}}, "HTTP 503: overloaded", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the row of the previous case, clearing its chat_id, last_run and last_status, so
    // nothing asserted below can be left over from it.
    put(routine("r1", Schedule::interval(10)));
    for (auto& r : c.replies) provider_->push(std::move(r));
    run_routine(*engine_, *stored("r1"), fixed(kT0 + 7));
    auto after = stored("r1");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->last_status, c.status);
    // The odd 7 ms offset shows that the time came from the clock passed in.
    EXPECT_EQ(after->last_run, kT0 + 7);
    ASSERT_TRUE(after->chat_id);
    auto stored_messages = messages(*after->chat_id);
    ASSERT_EQ(stored_messages.size(), c.stored_messages);
    EXPECT_EQ(stored_messages[0].content, "Summarise the news");
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.delete_chat(*after->chat_id); }).ok());
  }
}

TEST_F(Routines, AgentPinnedToAMissingModelFailsTheRunWithoutAnAnswer) {
  store::Agent agent = engine_->with_store([](store::Store& s) { return *s.get_agent("a1").value(); });
  // Provider "p" offers only "big", so this pin cannot be met.
  agent.model = store::ModelRef{"p", "gone"};
  ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.save_agent(agent); }).ok());
  put(routine("r1", Schedule::interval(10)));
  run_routine(*engine_, *stored("r1"));
  auto after = stored("r1");
  EXPECT_EQ(after->last_status, "gone is pinned, but it's offline or recently failed");
  auto stored_messages = messages(*after->chat_id);
  ASSERT_EQ(stored_messages.size(), 1u);
  EXPECT_EQ(stored_messages[0].role, store::Role::User);
  // The failure comes before any request. Had the model been asked, the empty reply queue would
  // have answered "model offline" instead.
  EXPECT_EQ(provider_->requests(), 0u);
}

TEST_F(Routines, ChangeToolIsRefusedWhenNobodyWatches) {
  put(routine("r1", Schedule::interval(10)));
  store::ToolCall call{"t1", "write_file", {{"path", "notes.txt"}, {"content", "hello"}}};
  // Two replies are needed: the first asks for the tool, and the second is the model's answer once
  // it has been told of the refusal.
  provider_->push(ScriptedReply{{StreamEvent::tool_call(call)}});
  provider_->push(ScriptedReply{{text("I could not write the file.")}});
  run_routine(*engine_, *stored("r1"));

  auto after = stored("r1");
  // A refused tool does not fail the run; the model still finished its turn.
  EXPECT_EQ(after->last_status, "ok");
  auto stored_messages = messages(*after->chat_id);
  // The whole turn is one assistant message after the prompt. Its two steps are the refused call
  // and the closing text.
  ASSERT_EQ(stored_messages.size(), 2u);
  const auto& steps = stored_messages[1].steps();
  ASSERT_EQ(steps.size(), 2u);
  const auto* tool = steps[0].as_tool();
  ASSERT_TRUE(tool);
  EXPECT_TRUE(tool->is_error);
  EXPECT_TRUE(tool->denied);
  EXPECT_EQ(tool->output.rfind("Not run: this action needs the user's approval and this run is unattended", 0), 0u)
      << tool->output;
  EXPECT_NE(tool->output.find("`write_file`"), std::string::npos);
  // Nothing may be left waiting for approval, since nobody is there to give it and the run would
  // hang.
  EXPECT_EQ(engine_->pending_approvals(), 0u);
  // Searches the whole agents folder by file name, so the check does not depend on where an
  // agent's own files are kept.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "Agents"))
    EXPECT_NE(entry.path().filename(), "notes.txt");
}

TEST_F(Routines, RunExcludesASecondRunAndRespectsChangesMadeMeanwhile) {
  put(routine("r1", Schedule::interval(10)));
  put(routine("r2", Schedule::interval(10)));
  auto hold1 = std::make_shared<Hold>();
  auto hold2 = std::make_shared<Hold>();
  // The first request takes this reply. That is why r2 is started only after r1 is known to have
  // reached the model.
  provider_->push(ScriptedReply{{text("one")}, std::nullopt, hold1});
  provider_->push(ScriptedReply{{text("two")}, std::nullopt, hold2});

  std::jthread run1([&] { run_routine(*engine_, *stored("r1"), fixed(kT0)); });
  // Once this returns, r1 is registered as running and blocked inside the model call, so the steps
  // below happen in the middle of its run.
  hold1->entered.get_future().wait();
  std::jthread run2([&] { run_routine(*engine_, *stored("r2"), fixed(kT0)); });
  hold2->entered.get_future().wait();

  EXPECT_TRUE(routine_running(*engine_, "r1"));
  // A second run of r1 ends at once and writes nothing.
  run_routine(*engine_, *stored("r1"), fixed(kT0 + 1));
  // Still empty, because the first run has not ended and the second wrote nothing. A second run
  // that went ahead would have found the queue empty and recorded an error.
  EXPECT_EQ(stored("r1")->last_status, std::nullopt);
  EXPECT_EQ(provider_->requests(), 2u);

  // Meanwhile the user renames r1 and deletes r2.
  Routine renamed = *stored("r1");
  renamed.name = "Renamed";
  put(renamed);
  // The run of r2 still holds its own copy of the routine. Writing that copy back at the end would
  // undo this deletion, just as it would undo the rename of r1.
  ASSERT_TRUE(delete_routine(*engine_, "r2").ok());

  hold1->release.set_value();
  hold2->release.set_value();
  // Outcomes are written at the end of a run, so both threads must finish before the rows are
  // read.
  run1.join();
  run2.join();
  EXPECT_FALSE(routine_running(*engine_, "r1"));
  auto r1 = stored("r1");
  EXPECT_EQ(r1->name, "Renamed");
  EXPECT_EQ(r1->last_status, "ok");
  EXPECT_EQ(r1->last_run, kT0);
  EXPECT_FALSE(stored("r2")) << "a deleted routine does not come back";
}

// A routine deleted while a run of it starts (the scheduler's run, or the
// run-now command's chat) never comes back.
TEST_F(Routines, ARoutineDeletedWhileItsRunStartsStaysDeleted) {
  // The threads interleave differently each time, so the race is repeated with a new id per round.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "r" + std::to_string(i);
    put(routine(id, Schedule::interval(10)));
    // If the deletion wins, this reply may stay in the queue. That does no harm, as each round
    // queues the same text.
    provider_->push(ScriptedReply{{text("done")}});
    // Taken before the race, so the run and the chat call both work from a copy that knows nothing
    // of the deletion.
    const Routine copy = *stored(id);
    // A starting gate: the threads spin until it opens, which makes their store calls overlap more
    // often than thread start-up alone would.
    std::atomic<bool> go{false};
    auto when_go = [&go] {
      while (!go.load()) std::this_thread::yield();
    };
    std::jthread run([&] {
      when_go();
      run_routine(*engine_, copy);
    });
    std::jthread chat([&] {
      when_go();
      (void)routine_chat(*engine_, copy);
    });
    std::jthread remove([&] {
      when_go();
      EXPECT_TRUE(delete_routine(*engine_, id).ok());
    });
    go = true;
    run.join();
    chat.join();
    remove.join();
    // Whichever order the three threads took, the row must be gone. Updates may change a row that
    // exists but must not insert one.
    EXPECT_FALSE(stored(id)) << "a deleted routine came back";
  }
  // The same rule without a race: this id was never stored, so making a chat for it must fail
  // rather than create the routine.
  auto late = routine_chat(*engine_, routine("gone", Schedule::interval(10)));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), kRoutineDeletedText);
}

// A run whose model never answers is stopped by its limit, or by shutdown,
// and its status says which; after shutdown no run starts.
TEST_F(Routines, AHangingRunIsStoppedByItsLimitAndByShutdownAndSaysSo) {
  put(routine("r1", Schedule::interval(10)));
  // The scripted model waits on the hold without watching for a stop. The run therefore has to end
  // while the model call is still blocked.
  auto hold = std::make_shared<Hold>();
  provider_->push(ScriptedReply{{text("late")}, std::nullopt, hold});
  run_routine(*engine_, *stored("r1"), fixed(kT0), std::chrono::milliseconds(300));
  EXPECT_EQ(stored("r1")->last_status, "stopped: the run passed its time limit of 300 ms");
  EXPECT_EQ(stored("r1")->last_run, kT0);
  EXPECT_FALSE(routine_running(*engine_, "r1"));

  auto hold2 = std::make_shared<Hold>();
  provider_->push(ScriptedReply{{text("late")}, std::nullopt, hold2});
  start_routine_run(engine_, *stored("r1"));
  // Shutdown must find a run in progress. Without this wait it could come before the run started,
  // and no stop would be recorded.
  ASSERT_EQ(hold2->entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto asked = std::chrono::steady_clock::now();
  const auto left = engine_->shutdown(asked + std::chrono::seconds(3));
  EXPECT_TRUE(left.clean()) << left.routine_runs << " runs still going";
  // Finishing before the deadline shows that the run was stopped, not that shutdown gave up
  // waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(stored("r1")->last_status, "stopped: the application was closing");
  EXPECT_FALSE(routine_running(*engine_, "r1"));

  // start_routine_run used the system clock, so this is not kT0. A run after shutdown would
  // replace it with kT0 + 1.
  const auto stopped_run = stored("r1")->last_run;
  run_routine(*engine_, *stored("r1"), fixed(kT0 + 1));
  EXPECT_EQ(stored("r1")->last_run, stopped_run) << "no run after shutdown";
  EXPECT_EQ(provider_->requests(), 2u);
  // Frees the two model calls still blocked on their holds; being stopped did not open them.
  hold->release.set_value();
  hold2->release.set_value();
}

// Keeps the runs a pass starts so the test can wait for them.
struct Runs {
  TestClock clock;
  std::mutex mu;
  std::vector<std::jthread> threads;
  // Called on the pass's own thread before the run's thread is made, so a test can change the
  // store between two starts of one pass.
  std::function<void(const Routine&)> on_start;
  SchedulerOptions options() {
    SchedulerOptions o;
    o.now = clock.fn();
    // Captures `this`, so the Runs object must outlive any pass that uses these options.
    o.start_run = [this](std::shared_ptr<Engine> engine, Routine r) {
      if (on_start) on_start(r);
      std::lock_guard lock(mu);
      // The thread copies the engine pointer and the routine, and reads the same movable clock as
      // the pass.
      threads.emplace_back([engine, r, now = clock.fn()] { run_routine(*engine, r, now); });
    };
    return o;
  }
  // Joining under the mutex cannot deadlock, because the run threads never take it. The list is
  // then cleared so that a test can start and join another round.
  void join() {
    std::lock_guard lock(mu);
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
};

TEST_F(Routines, PassRunsADueRoutineOnce) {
  Runs runs;
  // Created 6 minutes ago with an interval of 5 and never run, so it has been due for a minute.
  put(routine("r1", Schedule::interval(5), kT0 - 6 * kMinute));
  auto hold = std::make_shared<Hold>();
  provider_->push(ScriptedReply{{text("done")}, std::nullopt, hold});
  provider_->push(ScriptedReply{{text("again")}});

  EXPECT_EQ(scheduler_pass(engine_, runs.options()), std::vector<std::string>{"r1"});
  // Waits until the run is inside the model call, so the later passes meet a run that is certainly
  // in progress.
  hold->entered.get_future().wait();
  auto stamped = stored("r1");
  // The pass stamped the start before the run ended; the stamp is what keeps the next pass from
  // starting it again.
  EXPECT_EQ(stamped->last_run, kT0);
  EXPECT_EQ(stamped->next_run, std::nullopt);
  EXPECT_TRUE(scheduler_pass(engine_, runs.options()).empty()) << "stamped, so not due again yet";

  // The run outlasts the interval: the pass leaves it to end, starting no
  // second run and keeping last_run where the dispatch put it.
  runs.clock.at->store(kT0 + 6 * kMinute);
  EXPECT_TRUE(scheduler_pass(engine_, runs.options()).empty());
  EXPECT_EQ(stored("r1")->last_run, kT0);
  EXPECT_EQ(provider_->requests(), 1u);

  // By now the clock reads kT0 + 6 minutes, yet last_run must stay at the time the run began.
  hold->release.set_value();
  runs.join();
  auto after = stored("r1");
  EXPECT_EQ(after->last_status, "ok");
  EXPECT_EQ(after->last_run, kT0) << "the long run's own start time";
  auto chats = engine_->with_store([](store::Store& s) { return s.list_chats().value(); });
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].title, "Morning briefing");
  EXPECT_EQ(messages(*after->chat_id).size(), 2u);
  // Counted from that start, it is due again at once.
  EXPECT_EQ(scheduler_pass(engine_, runs.options()), std::vector<std::string>{"r1"});
  runs.join();
  // The second run adds its prompt and answer to the same chat, making 2 + 2 messages.
  EXPECT_EQ(messages(*after->chat_id).size(), 4u);
}

TEST_F(Routines, PassSkipsWhatIsNotDueAndWhatChangedSinceTheListing) {
  Runs runs;
  // Routines are listed oldest first, so this one starts first and its hook acts before the pass
  // reaches the deleted and edited ones.
  put(routine("r-first", Schedule::interval(5), kT0 - 60 * kMinute));
  put(routine("r-deleted", Schedule::interval(5), kT0 - 50 * kMinute));
  put(routine("r-edited", Schedule::interval(5), kT0 - 40 * kMinute));
  Routine off = routine("r-off", Schedule::interval(5), kT0 - 30 * kMinute);
  off.enabled = false;
  put(off);
  // Due at kT0 - 4 + 5, one minute after the pass, so it is left alone.
  put(routine("r-later", Schedule::interval(5), kT0 - 4 * kMinute));
  put(routine("r-last", Schedule::interval(5), kT0 - 20 * kMinute));
  // The user acts while the pass is under way.
  runs.on_start = [&](const Routine& r) {
    // Acts once, on the first start; later starts must not repeat the deletion and the edit.
    if (r.id != "r-first") return;
    ASSERT_TRUE(delete_routine(*engine_, "r-deleted").ok());
    Routine edited = *stored("r-edited");
    edited.prompt = "A new prompt";
    put(edited);
  };
  for (int i = 0; i < 4; ++i) provider_->push(ScriptedReply{{text("ok")}});

  // r-last still starts, so skipping a changed routine does not end the pass. r-edited is left out
  // because its row no longer matches the one listed.
  EXPECT_EQ(scheduler_pass(engine_, runs.options()), (std::vector<std::string>{"r-first", "r-last"}));
  runs.join();
  EXPECT_FALSE(stored("r-deleted")) << "the stamp must not bring it back";
  auto edited = stored("r-edited");
  EXPECT_EQ(edited->prompt, "A new prompt");
  // Not stamped either. A stamp without a run would have put the edited routine off by a whole
  // interval.
  EXPECT_EQ(edited->last_run, std::nullopt);
  EXPECT_EQ(stored("r-off")->last_run, std::nullopt);
  EXPECT_EQ(stored("r-later")->last_run, std::nullopt);

  // The edited routine is still due and runs at the next pass, as edited.
  EXPECT_EQ(scheduler_pass(engine_, runs.options()), std::vector<std::string>{"r-edited"});
  runs.join();
  EXPECT_EQ(messages(*stored("r-edited")->chat_id).front().content, "A new prompt");
}

TEST_F(Routines, PassSkipsAnUnreadableRoutineWithAWarning) {
  Runs runs;
  // Set up before the pass so that the warning is caught.
  base::trace::Capture trace;
  put(routine("r1", Schedule::interval(5), kT0 - 6 * kMinute));
  // Inserted with plain SQL, because save_routine writes complete routines. The data holds just an
  // id, which is not enough to read back as one.
  ASSERT_TRUE(engine_
                  ->with_store([](store::Store& s) {
                    return s.connection().exec(
                        "INSERT INTO routines (id, agent_id, data) VALUES ('r-bad', 'a1', '{\"id\":\"r-bad\"}')");
                  })
                  .ok());
  provider_->push(ScriptedReply{{text("ok")}});
  EXPECT_EQ(scheduler_pass(engine_, runs.options()), std::vector<std::string>{"r1"});
  runs.join();
  EXPECT_EQ(stored("r1")->last_status, "ok");
  ASSERT_TRUE(trace.saw("skipping a stored routine that does not read"));
  // The warning has to name the row, or nobody could tell which routine is being passed over.
  for (const auto& ev : trace.events())
    if (ev.message.rfind("skipping", 0) == 0) {
      EXPECT_EQ(ev.field("id"), "r-bad");
    }
}

TEST_F(Routines, SchedulerPassesAtOnceAndStopsWhenDropped) {
  put(routine("r1", Schedule::interval(5), kT0 - 6 * kMinute));
  std::promise<std::string> started;
  SchedulerOptions options;
  // With an hour between passes, a start within seconds can only come from the first pass, and a
  // prompt end of the scope shows that the wait was cut short.
  options.period = std::chrono::hours(1);
  options.now = fixed(kT0);
  // Only reports the id and runs nothing. A promise can be set once, which suffices because a
  // single pass happens here.
  options.start_run = [&](std::shared_ptr<Engine>, Routine r) { started.set_value(r.id); };
  auto begun = std::chrono::steady_clock::now();
  {
    base::Task scheduler = start_scheduler(engine_, options);
    auto first = started.get_future();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.get(), "r1");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10))
      << "dropping the task ends its wait";
}


TEST_F(Routines, WiredBuiltinsInAnUnattendedTurn) {
  put(routine("r1", Schedule::interval(10)));
  store::ToolCall list{"t1", "list_routines", nlohmann::json::object()};
  store::ToolCall create{"t2", "create_routine",
                         {{"schedule", {{"kind", "interval"}, {"minutes", 60}}}, {"name", "n"}, {"prompt", "p"}}};
  // Both calls come in one reply, so they become the first two steps of the same answer and the
  // closing text becomes the third.
  provider_->push(ScriptedReply{{StreamEvent::tool_call(list), StreamEvent::tool_call(create)}});
  provider_->push(ScriptedReply{{text("done")}});
  run_routine(*engine_, *stored("r1"));
  auto steps = messages(*stored("r1")->chat_id)[1].steps();
  ASSERT_EQ(steps.size(), 3u);
  // Listing changes nothing and runs unattended, while creating a routine needs approval and is
  // denied.
  EXPECT_EQ(steps[0].as_tool()->output, "- Morning briefing (Every 10 minutes): Summarise the news");
  EXPECT_TRUE(steps[1].as_tool()->denied);

  // Without the group the names are unknown.
  store::Agent agent = engine_->with_store([](store::Store& s) { return *s.get_agent("a1").value(); });
  // Drops the "routines" group that the fixture gave this agent.
  agent.tools = {"files"};
  ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.save_agent(agent); }).ok());
  store::Settings st;
  // Approval is now automatic, so the failures below cannot be refusals; they come from the
  // missing group alone.
  st.approval_mode = store::ApprovalMode::Auto;
  ASSERT_TRUE(engine_->update_settings(st).ok());
  provider_->push(ScriptedReply{{StreamEvent::tool_call(list), StreamEvent::tool_call(create)}});
  provider_->push(ScriptedReply{{text("done")}});
  run_routine(*engine_, *stored("r1"));
  auto msgs = messages(*stored("r1")->chat_id);
  // The chat is reused and now holds both turns, so the latest answer is the last message, not the
  // one at index 1.
  steps = msgs.back().steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].as_tool()->output, "unknown tool list_routines");
  EXPECT_EQ(steps[1].as_tool()->output, "unknown tool create_routine");
  // Still just r1: neither the denied call nor the unknown one created a routine.
  EXPECT_EQ(list_routines(*engine_, std::nullopt)->size(), 1u);
}
}  // namespace
}  // namespace plexa::engine
