#include "engine/catalogue.hpp"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/trace.hpp"

namespace plexa::engine {
namespace {

using Clock = Catalogue::Clock;
using providers::ModelInfo;

// A page that asks again while a connection is still being listed finds the
// status and list of a moment ago instead of asking the server anew.
constexpr auto kProbeReuse = std::chrono::seconds(3);

enum class JobKind { Models, Status };

// One listing or status check of one provider object.
struct Job {
  JobKind kind;
  providers::SharedProvider provider;
  std::uint64_t generation;
  Clock::time_point started;  // the real clock: callers' waits count from here
  std::stop_source stop;
  // Under State::mu from here on.
  bool done = false;
  bool wanted = false;  // a caller went on without it: its result is still to be kept
  bool warned = false;
  int waiters = 0;
  Clock::time_point finished;  // the catalogue's clock
  std::optional<base::Result<std::vector<ModelInfo>>> models;
  std::optional<providers::ProviderStatus> status;
};

}  // namespace

struct Catalogue::State {
  Now now;
  Clock::duration max_age;
  Clock::duration answer_wait;

  struct Entry {
    std::vector<ModelInfo> models;
    Clock::time_point at;
  };
  mutable std::mutex mu;
  std::condition_variable_any changed;
  std::uint64_t changes = 0;  // one more whenever a job ends
  std::uint64_t generation = 0;
  bool closed = false;
  std::map<std::string, Entry> entries;
  // The latest job of each kind per connection id.
  std::map<std::string, std::shared_ptr<Job>> listings;
  std::map<std::string, std::shared_ptr<Job>> checks;
  std::list<std::pair<std::shared_ptr<Job>, std::thread>> threads;
  std::size_t live = 0;

  // Under mu: joins the threads whose job has ended (each is past its last
  // use of the lock, so this is a moment's wait).
  void reap() {
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->first->done) {
        if (it->second.joinable()) it->second.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Under mu: the job whose answer a caller takes, a running one joined.
  std::shared_ptr<Job> job_for(const std::shared_ptr<State>& self, JobKind kind, const providers::SharedProvider& p,
                               std::uint64_t gen, std::optional<Clock::duration> reuse_within) {
    auto& slot = (kind == JobKind::Models ? listings : checks)[p->id()];
    if (slot && slot->provider == p && slot->generation == gen && !slot->stop.stop_requested()) {
      if (!slot->done) return slot;
      if (reuse_within && now() - slot->finished < *reuse_within) return slot;
    }
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->provider = p;
    job->generation = gen;
    job->started = Clock::now();
    slot = job;
    if (closed) {
      finish(*job, base::Error("cancelled: the application is shutting down"));
      return job;
    }
    reap();
    try {
      threads.emplace_back(job, std::thread([self, job] { self->run(job); }));
      ++live;
    } catch (const std::system_error& e) {
      finish(*job, base::Error(std::string("no thread for the listing: ") + e.what()));
    }
    return job;
  }

  // Under mu.
  void finish(Job& job, base::Error error) {
    job.done = true;
    job.finished = now();
    job.models.emplace(error);
    job.status = providers::ProviderStatus::down(error.to_string());
    ++changes;
    changed.notify_all();
  }

  void run(const std::shared_ptr<Job>& job) {
    std::optional<base::Result<std::vector<ModelInfo>>> models;
    std::optional<providers::ProviderStatus> status;
    try {
      if (job->kind == JobKind::Models)
        models.emplace(job->provider->list_models(job->stop.get_token()));
      else
        status = job->provider->status(job->stop.get_token());
    } catch (const std::exception& e) {
      // A thread of its own: a throw would end the program.
      models.emplace(base::Error(std::string("listing models failed: ") + e.what()));
      status = providers::ProviderStatus::down(e.what());
    }
    std::lock_guard lock(mu);
    job->done = true;
    job->finished = now();
    job->models = std::move(models);
    job->status = std::move(status);
    // A cut-short listing is not kept; one a reset overtook may name a
    // connection that is gone.
    if (job->kind == JobKind::Models && !job->stop.stop_requested() && job->generation == generation) {
      Entry entry;
      entry.at = job->finished;
      if (job->models->ok()) entry.models = job->models->value();
      entries[job->provider->id()] = std::move(entry);
    }
    --live;
    ++changes;
    changed.notify_all();
  }

  // Under mu: a caller stops waiting for `job`. The last caller to leave by
  // a stop stops it, unless someone went on without it meanwhile.
  static void leave(Job& job, bool stopped) {
    --job.waiters;
    if (job.done) return;
    if (!stopped)
      job.wanted = true;
    else if (job.waiters == 0 && !job.wanted)
      job.stop.request_stop();
  }

  // Under mu: waits for `ready` until a change, the next deadline or a stop.
  template <class Ready, class Deadline>
  bool await(std::unique_lock<std::mutex>& lock, std::stop_token stop, Ready ready, Deadline next_deadline) {
    while (!ready()) {
      if (stop.stop_requested() || closed) return false;
      const std::uint64_t seen = changes;
      auto woken = [&] { return changes != seen || closed; };
      if (auto deadline = next_deadline())
        changed.wait_until(lock, stop, *deadline, woken);
      else
        changed.wait(lock, stop, woken);
    }
    return !stop.stop_requested() && !closed;
  }
};

Catalogue::Catalogue(Now now, Clock::duration max_age, Clock::duration wait) : state_(std::make_shared<State>()) {
  state_->now = std::move(now);
  state_->max_age = max_age;
  state_->answer_wait = wait;
}

Catalogue::~Catalogue() {
  close(Clock::now());
  std::lock_guard lock(state_->mu);
  for (auto& [job, thread] : state_->threads)
    if (thread.joinable()) thread.detach();  // ends on its own; it holds only the state
  state_->threads.clear();
}

std::uint64_t Catalogue::generation() const {
  std::lock_guard lock(state_->mu);
  return state_->generation;
}

void Catalogue::reset() {
  std::lock_guard lock(state_->mu);
  ++state_->generation;
  state_->entries.clear();
}

std::vector<ModelInfo> Catalogue::models(std::uint64_t generation, const ProviderMap& providers,
                                         const std::optional<std::string>& pinned_provider, std::stop_token stop) {
  State& st = *state_;
  struct Part {
    providers::SharedProvider provider;
    std::optional<std::vector<ModelInfo>> known;  // fresh, or the earlier list while a listing runs
    std::shared_ptr<Job> job;
    bool wait_to_end = false;  // the pinned connection
    bool no_wait = false;      // an agent with a list of its own: the caller takes that at once
  };
  std::vector<Part> parts;
  std::vector<std::pair<std::string, std::string>> warnings;
  std::unique_lock lock(st.mu);
  const auto now = st.now();
  for (const auto& [id, p] : providers) {
    Part part;
    part.provider = p;
    auto entry = st.entries.find(id);
    if (entry != st.entries.end()) {
      part.known = entry->second.models;
      if (now - entry->second.at < st.max_age) {
        parts.push_back(std::move(part));
        continue;
      }
    }
    const bool agent = p->kind() == store::ProviderKind::CliAgent;
    part.job = st.job_for(state_, JobKind::Models, p, generation,
                          agent ? std::optional<Clock::duration>(st.max_age) : std::nullopt);
    ++part.job->waiters;
    part.wait_to_end = pinned_provider && *pinned_provider == id;
    part.no_wait = agent && part.known;
    parts.push_back(std::move(part));
  }
  auto listed = [](const Part& part) -> const std::vector<ModelInfo>* {
    if (part.job && part.job->done && part.job->models && part.job->models->ok()) return &part.job->models->value();
    // A fresh list; or, while the listing runs or when it failed, the earlier one.
    return part.known ? &*part.known : nullptr;
  };
  auto ready = [&] {
    bool any_models = false, must_wait = false;
    const auto real = Clock::now();
    for (const auto& part : parts) {
      if (const auto* got = listed(part); got && !got->empty()) any_models = true;
      if (!part.job || part.job->done) continue;
      if (part.wait_to_end || (!part.no_wait && real < part.job->started + st.answer_wait)) must_wait = true;
    }
    bool all_done = true;
    for (const auto& part : parts)
      if (part.job && !part.job->done) all_done = false;
    // Past the wait with nothing at all to offer yet: wait for whoever
    // answers first.
    return all_done || (!must_wait && any_models);
  };
  auto next_deadline = [&]() -> std::optional<Clock::time_point> {
    std::optional<Clock::time_point> next;
    const auto real = Clock::now();
    for (const auto& part : parts) {
      if (!part.job || part.job->done || part.wait_to_end || part.no_wait) continue;
      const auto at = part.job->started + st.answer_wait;
      if (at > real && (!next || at < *next)) next = at;
    }
    return next;
  };
  const bool whole = st.await(lock, stop, ready, next_deadline);
  for (auto& part : parts)
    if (part.job) State::leave(*part.job, !whole);
  if (!whole) return {};

  std::vector<ModelInfo> list;
  for (const auto& part : parts) {
    if (part.job && part.job->done && part.job->models && !part.job->models->ok() && !part.job->warned) {
      part.job->warned = true;
      warnings.emplace_back(part.provider->id(), part.job->models->error().to_string());
    }
    if (const auto* got = listed(part)) list.insert(list.end(), got->begin(), got->end());
  }
  lock.unlock();
  for (const auto& [id, error] : warnings)
    base::trace::warn("listing models failed: " + error, {{"provider", id}});
  return list;
}

base::Result<std::vector<Catalogue::Probe>> Catalogue::probe(std::uint64_t generation,
                                                             const std::vector<providers::SharedProvider>& providers,
                                                             std::stop_token stop) {
  State& st = *state_;
  struct Part {
    providers::SharedProvider provider;
    std::shared_ptr<Job> check;
    std::shared_ptr<Job> listing;
    std::optional<std::vector<ModelInfo>> known;  // a recent list, taken instead of listing anew
    bool offline = false;
  };
  auto reuse = [&](const providers::SharedProvider& p) -> Clock::duration {
    // An agent's listing runs a program: once per period, as for routing.
    if (p->kind() == store::ProviderKind::CliAgent) return st.max_age;
    return kProbeReuse;
  };
  std::vector<Part> parts;
  std::unique_lock lock(st.mu);
  for (const auto& p : providers) {
    Part part;
    part.provider = p;
    part.check = st.job_for(state_, JobKind::Status, p, generation, reuse(p));
    ++part.check->waiters;
    parts.push_back(std::move(part));
  }
  // Moves each connection whose status came on to its listing.
  auto advance = [&] {
    const auto now = st.now();
    for (auto& part : parts) {
      if (!part.check->done || part.listing || part.known || part.offline) continue;
      if (!part.check->status || !part.check->status->online) {
        part.offline = true;
        // An offline connection offers nothing until it is asked again.
        if (generation == st.generation) st.entries[part.provider->id()] = State::Entry{{}, now};
        continue;
      }
      auto entry = st.entries.find(part.provider->id());
      if (entry != st.entries.end() && now - entry->second.at < reuse(part.provider)) {
        part.known = entry->second.models;
        continue;
      }
      part.listing = st.job_for(state_, JobKind::Models, part.provider, generation, reuse(part.provider));
      ++part.listing->waiters;
    }
  };
  auto running_job = [](const Part& part) -> Job* {
    if (!part.check->done) return part.check.get();
    if (part.listing && !part.listing->done) return part.listing.get();
    return nullptr;
  };
  auto ready = [&] {
    advance();
    const auto real = Clock::now();
    for (const auto& part : parts)
      if (Job* job = running_job(part); job && real < job->started + st.answer_wait) return false;
    return true;
  };
  auto next_deadline = [&]() -> std::optional<Clock::time_point> {
    std::optional<Clock::time_point> next;
    for (const auto& part : parts)
      if (Job* job = running_job(part)) {
        const auto at = job->started + st.answer_wait;
        if (!next || at < *next) next = at;
      }
    return next;
  };
  const bool whole = st.await(lock, stop, ready, next_deadline);
  for (auto& part : parts) {
    State::leave(*part.check, !whole);
    if (part.listing) State::leave(*part.listing, !whole);
  }
  if (!whole) return base::Error("cancelled");

  std::vector<Probe> out;
  for (const auto& part : parts) {
    Probe probe;
    if (part.check->done) probe.status = part.check->status;
    probe.pending = running_job(part) != nullptr;
    if (part.listing && part.listing->done) {
      if (part.listing->models && part.listing->models->ok()) probe.models = part.listing->models->value();
    } else if (part.known) {
      probe.models = *part.known;
    } else if (probe.pending && !part.offline) {
      // Still being listed: the list it gave last, if any, meanwhile.
      auto entry = st.entries.find(part.provider->id());
      if (entry != st.entries.end()) probe.models = entry->second.models;
    }
    out.push_back(std::move(probe));
  }
  return out;
}

std::size_t Catalogue::close(Clock::time_point deadline) {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  st.closed = true;
  for (auto* jobs : {&st.listings, &st.checks})
    for (auto& [_, job] : *jobs)
      if (!job->done) job->stop.request_stop();
  st.changed.notify_all();
  st.changed.wait_until(lock, deadline, [&] { return st.live == 0; });
  st.reap();
  return st.live;
}

std::size_t Catalogue::running() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

}  // namespace plexa::engine
