#pragma once
// Routines as the engine runs them: saving with validation, listing with the
// next run worked out, the chat each routine posts into, one unattended run,
// and the scheduler that starts the due ones.
//
// Locking: every function here takes the engine's store lock itself, only
// around its own short series of store calls, and never while a turn runs.
// The set of routines being run is per engine and guarded by its own mutex,
// held for one insertion or removal only; so a run started by the scheduler
// and one started on demand exclude each other.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/task.hpp"
#include "engine/engine.hpp"
#include "store/routine.hpp"

namespace plexa::engine {

// The runs in progress of one engine: each running routine's id with the
// stop of its run, and the number of run threads, so that shutdown stops
// them and waits for them. The mutex is held for one change only.
struct Engine::RoutineRuns {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::stop_source> stops;  // by routine id
  std::size_t threads = 0;                         // start_routine_run threads alive
  bool closed = false;                             // shutdown came: no run starts
};

// The longest a routine run may take; it is stopped then, as a cancel stops
// a turn, and its status says so.
inline constexpr std::chrono::milliseconds kRoutineRunLimit = std::chrono::minutes(30);
// Why a run of a routine deleted before its chat was made does nothing.
inline constexpr const char* kRoutineDeletedText = "this routine was deleted";

// Unix milliseconds; tests pass their own clock.
using MillisClock = std::function<std::int64_t()>;
MillisClock system_millis();

// Checks and stores a routine (from the page or from the model) and returns
// it as stored, with `next_run` worked out. An empty or unknown id creates a
// new routine; an update keeps created_at, chat_id, last_run and last_status
// of the stored one.
base::Result<store::Routine> save_routine(Engine& engine, store::Routine routine,
                                          const MillisClock& now = system_millis());

// The routines of one agent (all agents when none), oldest first, each with
// `next_run` worked out afresh (none for a paused routine).
base::Result<std::vector<store::Routine>> list_routines(Engine& engine, const std::optional<std::string>& agent_id);

base::Status delete_routine(Engine& engine, const std::string& id);

// The id of the routine's chat, created (titled with the routine's name) when
// the routine has none or its chat was deleted. Fails for a routine that is
// not stored (deleted meanwhile): it is never written back.
base::Result<std::string> routine_chat(Engine& engine, const store::Routine& routine);

// One unattended run on the calling thread, to its end; the outcome is written
// into the stored routine (last_run = start, last_status = "ok" or the error
// chain). Returns at once, writing nothing, when the routine is being run.
// A run that passes `limit`, or that shutdown stops, ends as a cancelled turn
// and its status says which.
void run_routine(Engine& engine, store::Routine routine, const MillisClock& now = system_millis(),
                 std::chrono::milliseconds limit = kRoutineRunLimit);

// run_routine on a thread of its own that holds the engine; shutdown stops
// it and waits for it (stop_routine_runs). Nothing starts after shutdown.
void start_routine_run(std::shared_ptr<Engine> engine, store::Routine routine);

// Stops every run of this engine, refuses new ones, and waits until
// `deadline` for them to end; the number still running then.
std::size_t stop_routine_runs(Engine& engine, std::chrono::steady_clock::time_point deadline);

// True while a run of that routine is in progress on this engine.
bool routine_running(Engine& engine, const std::string& id);

// Consumes a turn's events until every sender is gone.
void drain_events(base::Receiver<store::StreamEvent> events);

struct SchedulerOptions {
  std::chrono::milliseconds period = std::chrono::seconds(30);
  MillisClock now = system_millis();
  // Starts one run; the default is start_routine_run. Tests keep the threads.
  std::function<void(std::shared_ptr<Engine>, store::Routine)> start_run;
};

// One pass: stamps and starts every due routine in listed order, leaving
// out those whose run is still going. Returns the
// ids it started.
std::vector<std::string> scheduler_pass(const std::shared_ptr<Engine>& engine, const SchedulerOptions& options = {});

// Starts the scheduler: a first pass at once, then one every period, until the
// returned task is dropped or aborted. The shell keeps the task for the life
// of the engine.
base::Task start_scheduler(std::shared_ptr<Engine> engine, SchedulerOptions options = {});

}  // namespace plexa::engine
