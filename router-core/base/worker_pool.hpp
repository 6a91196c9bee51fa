#pragma once
// Threads for the page's commands. A command may wait a long time on a peer
// (a listing against a server that never answers, a plugin handshake, a cloud
// request), so a job never waits for another job to finish: it gets an idle
// thread when there is one and a new thread otherwise. Only past
// `max_threads` jobs at once does a job wait for a thread — a bound far
// above what a page keeps in flight, there only so that a runaway caller
// cannot start threads without end. Idle threads beyond `keep_idle` end after
// `idle_timeout`. Long-lived work still gets a Task of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace plexa::base {

class WorkerPool {
 public:
  // Starts one thread of the pool; may throw std::system_error as
  // std::jthread does when the system has no thread to give (tests inject
  // that failure).
  using ThreadStarter = std::function<std::jthread(std::function<void()> body)>;

  explicit WorkerPool(std::size_t max_threads, std::size_t keep_idle = 4,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                      ThreadStarter start_thread = {});
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Finishes the running and queued jobs, then joins every thread.
  ~WorkerPool();

  // Fails once the pool is shutting down, or when the job needs a new
  // thread and none can be started; the job is then dropped unrun, and the
  // jobs already taken run on.
  Status try_submit(std::function<void()> job);
  // False where try_submit fails.
  bool submit(std::function<void()> job) { return try_submit(std::move(job)).ok(); }
  std::size_t max_threads() const { return max_threads_; }
  // Threads alive now, busy or idle.
  std::size_t threads() const;

 private:
  void run(std::function<void()> first);
  // Under mu_: moves the calling thread's handle to finished_ for a later join.
  void retire_locked();

  const std::size_t max_threads_;
  const std::size_t keep_idle_;
  const std::chrono::milliseconds idle_timeout_;
  const ThreadStarter start_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // jobs queued, or stopping
  std::condition_variable retired_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::list<std::jthread> live_;       // every thread not yet retired
  std::vector<std::jthread> finished_;  // retired threads, joined by the next submit or the destructor
};

}  // namespace plexa::base
