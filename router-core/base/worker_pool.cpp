#include "base/worker_pool.hpp"

#include <algorithm>
#include <system_error>

namespace plexa::base {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t keep_idle, std::chrono::milliseconds idle_timeout,
                       ThreadStarter start_thread)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      keep_idle_(keep_idle),
      idle_timeout_(idle_timeout),
      start_thread_(start_thread ? std::move(start_thread)
                                 : ThreadStarter([](std::function<void()> body) { return std::jthread(std::move(body)); })) {}

WorkerPool::~WorkerPool() {
  std::vector<std::jthread> done;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Every thread drains the queue before it retires.
    retired_cv_.wait(lock, [&] { return live_.empty(); });
    done.swap(finished_);
  }
  done.clear();  // joins
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

Status WorkerPool::try_submit(std::function<void()> job) {
  std::vector<std::jthread> done;
  Status started = ok();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Error("the application is shutting down");
    done.swap(finished_);
    // An idle thread not yet spoken for by a queued job takes it; otherwise
    // a new thread, unless the bound is reached.
    if (idle_ > jobs_.size() || live_.size() >= max_threads_) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
    } else {
      try {
        live_.push_back(start_thread_([this, first = std::move(job)]() mutable { run(std::move(first)); }));
      } catch (const std::system_error& e) {
        // Thrown before the thread existed: the job never ran, and the
        // pool is as it was.
        started = Error(std::string("no thread could be started for it: ") + e.what());
      }
    }
  }
  done.clear();  // joins threads that already ended, outside the lock
  return started;
}

void WorkerPool::run(std::function<void()> first) {
  first();
  first = nullptr;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        if (stopping_ || (!woke && live_.size() > keep_idle_)) {
          retire_locked();
          return;
        }
        continue;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void WorkerPool::retire_locked() {
  const auto self = std::this_thread::get_id();
  auto it = std::find_if(live_.begin(), live_.end(), [&](const std::jthread& t) { return t.get_id() == self; });
  if (it != live_.end()) {
    finished_.push_back(std::move(*it));
    live_.erase(it);
  }
  retired_cv_.notify_all();
}

}  // namespace plexa::base
