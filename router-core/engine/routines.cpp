#include "engine/routines.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/trace.hpp"
#include "base/utf8.hpp"
#include "engine/schedule.hpp"

namespace plexa::engine {
namespace {

// A run's claim on its routine: while it lives, no other run of that routine
// starts, and shutdown can stop it.
class RunClaim {
 public:
  RunClaim(Engine& engine, const std::string& id) : runs_(engine.routine_runs()), id_(id) {
    std::lock_guard lock(runs_.mu);
    if (runs_.closed || runs_.stops.count(id)) return;
    runs_.stops.emplace(id, stop_);
    claimed_ = true;
  }
  ~RunClaim() {
    if (!claimed_) return;
    std::lock_guard lock(runs_.mu);
    runs_.stops.erase(id_);
    runs_.changed.notify_all();
  }
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;
  bool claimed() const { return claimed_; }
  std::stop_source& stop() { return stop_; }

 private:
  Engine::RoutineRuns& runs_;
  const std::string id_;
  std::stop_source stop_;
  bool claimed_ = false;
};

// Requests `source`'s stop once `limit` has passed, unless it is dropped first.
class RunLimit {
 public:
  RunLimit(std::stop_source source, std::chrono::milliseconds limit)
      : thread_([source, limit, this](std::stop_token dropped) mutable {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, dropped, limit, [] { return false; }) || dropped.stop_requested()) return;
          passed_ = true;
          lock.unlock();
          source.request_stop();
        }) {}
  bool passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool passed_ = false;
  std::jthread thread_;  // last: stopped and joined first
};

// Every stored routine that reads, oldest first. Unlike Store::list_routines,
// one damaged row costs only that routine its runs, not every routine.
base::Result<std::vector<store::Routine>> readable_routines(store::Store& s) {
  auto stmt = PLEXA_TRY(s.connection().prepare("SELECT id, data FROM routines"));
  std::vector<store::Routine> out;
  while (PLEXA_TRY(stmt.step())) {
    auto id = stmt.text(0);
    auto data = stmt.text(1);
    auto routine = data.ok() ? store::Routine::from_json(data.value()) : base::Result<store::Routine>(data.error());
    if (!routine.ok()) {
      base::trace::warn("skipping a stored routine that does not read",
                        {{"id", id.ok() ? id.value() : std::string()}, {"error", routine.error().to_string()}});
      continue;
    }
    out.push_back(std::move(routine).take_value());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const store::Routine& a, const store::Routine& b) { return a.created_at < b.created_at; });
  return out;
}

void with_next_runs(std::vector<store::Routine>& routines) {
  for (auto& r : routines) r.next_run = next_run(r);
}

// Records the dispatch of a due routine unless the stored routine is no
// longer the one listed: writing the listed copy back would undo an edit or
// a deletion made since the listing.
bool stamp_due(Engine& engine, const store::Routine& listed, std::int64_t now_ms) {
  return engine.with_store([&](store::Store& s) {
    auto stored = s.get_routine(listed.id);
    if (!stored.ok()) {
      base::trace::warn("skipping a due routine that does not read",
                        {{"id", listed.id}, {"error", stored.error().to_string()}});
      return false;
    }
    if (!stored.value()) return false;
    store::Routine current = *stored.value();
    current.next_run = listed.next_run;
    if (!(current == listed)) return false;
    current.last_run = now_ms;
    current.next_run.reset();
    (void)s.save_routine(current);  // the run still starts; its own save moves last_run
    return true;
  });
}

// "30 min", "45 s" or "300 ms".
std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

MillisClock system_millis() {
  return [] { return base::now_ms(); };
}

base::Result<store::Routine> save_routine(Engine& engine, store::Routine routine, const MillisClock& now) {
  if (base::utf8::trim(routine.name).empty() || base::utf8::trim(routine.prompt).empty())
    return base::Error("a routine needs a name and a prompt");
  if (!next_after(routine.schedule, now())) return base::Error("invalid schedule; use a time like 08:00");

  PLEXA_TRY(engine.with_store([&](store::Store& s) -> base::Status {
    auto agent = PLEXA_TRY(s.get_agent(routine.agent_id));
    if (!agent) return base::Error("unknown agent " + routine.agent_id);
    auto stored = PLEXA_TRY(s.get_routine(routine.id));
    if (stored && !routine.id.empty()) {
      const bool switched_on = !stored->enabled && routine.enabled;
      const bool rescheduled = !(stored->schedule == routine.schedule);
      routine.created_at = stored->created_at;
      routine.chat_id = stored->chat_id;
      routine.last_run = stored->last_run;
      routine.last_status = stored->last_status;
      // The next run counts from the change, not from a run long ago.
      if (rescheduled || switched_on) routine.last_run = now();
    } else {
      routine.id = base::make_id('r');
      routine.created_at = now();
    }
    routine.next_run.reset();
    return s.save_routine(routine);
  }));
  routine.next_run = next_run(routine);
  return routine;
}

base::Result<std::vector<store::Routine>> list_routines(Engine& engine, const std::optional<std::string>& agent_id) {
  auto routines = PLEXA_TRY(engine.with_store([&](store::Store& s) { return s.list_routines(agent_id); }));
  with_next_runs(routines);
  return routines;
}

base::Status delete_routine(Engine& engine, const std::string& id) {
  return engine.with_store([&](store::Store& s) { return s.delete_routine(id); });
}

base::Result<std::string> routine_chat(Engine& engine, const store::Routine& given) {
  return engine.with_store([&](store::Store& s) -> base::Result<std::string> {
    auto stored = PLEXA_TRY(s.get_routine(given.id));
    // Saving the given copy would bring back a routine deleted since it
    // was read, to run on its schedule for ever.
    if (!stored) return base::Error(kRoutineDeletedText);
    store::Routine routine = *stored;
    if (routine.chat_id) {
      auto exists = s.chat_exists(*routine.chat_id);
      if (exists.ok() && exists.value()) return *routine.chat_id;
    }
    std::string chat_id = base::make_id('c');
    PLEXA_TRY(s.create_chat(chat_id, routine.name, routine.agent_id));
    routine.chat_id = chat_id;
    PLEXA_TRY(s.save_routine(routine));
    return chat_id;
  });
}

void drain_events(base::Receiver<store::StreamEvent> events) {
  while (events.recv()) {
  }
}

void run_routine(Engine& engine, store::Routine routine, const MillisClock& now, std::chrono::milliseconds limit) {
  RunClaim claim(engine, routine.id);
  if (!claim.claimed()) return;
  const std::int64_t started = now();

  std::string status;
  auto chat = routine_chat(engine, routine);
  if (!chat.ok()) {
    status = chat.error().to_string();
  } else {
    RunLimit timer(claim.stop(), limit);
    auto [tx, rx] = base::bounded_channel<store::StreamEvent>(base::kStreamQueueCapacity);
    std::jthread drain([rx = std::move(rx)]() mutable { drain_events(std::move(rx)); });
    base::Status result;
    try {
      result = engine.submit_message(chat.value(), routine.prompt, {}, std::nullopt, std::move(tx), false,
                                     claim.stop().get_token());
    } catch (const std::exception& e) {
      // A run is a thread of its own: a throw would end the program.
      result = base::Error(std::string("the run failed: ") + e.what());
    }
    drain.join();
    if (timer.passed())
      status = "stopped: the run passed its time limit of " + duration_text(limit);
    else if (engine.stopping().stop_requested())
      status = "stopped: the application was closing";
    else
      status = result.ok() ? "ok" : result.error().to_string();
  }

  engine.with_store([&](store::Store& s) {
    auto stored = s.get_routine(routine.id);
    if (!stored.ok() || !stored.value()) return;  // deleted meanwhile: nothing comes back
    store::Routine current = *stored.value();
    current.last_run = started;
    current.last_status = status;
    (void)s.save_routine(current);
  });
}

void start_routine_run(std::shared_ptr<Engine> engine, store::Routine routine) {
  Engine::RoutineRuns& runs = engine->routine_runs();
  {
    std::lock_guard lock(runs.mu);
    if (runs.closed) return;
    ++runs.threads;
  }
  auto body = [engine, routine = std::move(routine)]() mutable {
    run_routine(*engine, std::move(routine));
    Engine::RoutineRuns& runs = engine->routine_runs();
    std::lock_guard lock(runs.mu);
    --runs.threads;
    runs.changed.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();  // shutdown stops it and waits for it
  } catch (const std::system_error&) {
    std::lock_guard lock(runs.mu);
    --runs.threads;
    runs.changed.notify_all();
  }
}

std::size_t stop_routine_runs(Engine& engine, std::chrono::steady_clock::time_point deadline) {
  Engine::RoutineRuns& runs = engine.routine_runs();
  std::unique_lock lock(runs.mu);
  runs.closed = true;
  for (auto& [_, stop] : runs.stops) stop.request_stop();
  runs.changed.wait_until(lock, deadline, [&] { return runs.threads == 0 && runs.stops.empty(); });
  return std::max(runs.threads, runs.stops.size());
}

bool routine_running(Engine& engine, const std::string& id) {
  Engine::RoutineRuns& runs = engine.routine_runs();
  std::lock_guard lock(runs.mu);
  return runs.stops.count(id) > 0;
}

std::vector<std::string> scheduler_pass(const std::shared_ptr<Engine>& engine, const SchedulerOptions& options) {
  const MillisClock now = options.now ? options.now : system_millis();
  if (engine->stopping().stop_requested()) return {};  // closing: no dispatch moves last_run on
  auto listed = engine->with_store([](store::Store& s) { return readable_routines(s); });
  if (!listed.ok()) return {};
  std::vector<store::Routine> routines = std::move(listed).take_value();
  with_next_runs(routines);

  std::vector<std::string> started;
  for (auto& routine : routines) {
    if (!routine.next_run || *routine.next_run > now()) continue;
    // A run still going is left to end: stamping it would start a run that
    // ends at once, and move last_run on while nothing ran.
    if (routine_running(*engine, routine.id)) continue;
    if (!stamp_due(*engine, routine, now())) continue;
    started.push_back(routine.id);
    if (options.start_run)
      options.start_run(engine, std::move(routine));
    else
      start_routine_run(engine, std::move(routine));
  }
  return started;
}

base::Task start_scheduler(std::shared_ptr<Engine> engine, SchedulerOptions options) {
  return base::Task::spawn([engine = std::move(engine), options = std::move(options)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      scheduler_pass(engine, options);
      // A pass that overran its period is followed by the next one at once.
      next = std::max(next + options.period, std::chrono::steady_clock::now());
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
  });
}

}  // namespace plexa::engine
