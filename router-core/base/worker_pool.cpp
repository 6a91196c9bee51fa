#include "base/worker_pool.hpp"

#include <algorithm>

namespace plexa::base {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t keep_idle, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), keep_idle_(keep_idle), idle_timeout_(idle_timeout) {}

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

bool WorkerPool::submit(std::function<void()> job) {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    done.swap(finished_);
    // An idle thread not yet spoken for by a queued job takes it; otherwise
    // a new thread, unless the bound is reached.
    if (idle_ > jobs_.size() || live_.size() >= max_threads_) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
    } else {
      live_.emplace_back([this, first = std::move(job)]() mutable { run(std::move(first)); });
    }
  }
  done.clear();  // joins threads that already ended, outside the lock
  return true;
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
