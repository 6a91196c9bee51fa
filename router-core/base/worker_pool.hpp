#pragma once
// A small fixed pool of threads for short jobs (command handlers). Long-lived
// work gets a Task of its own instead, so it can never starve the pool.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace plexa::base {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Finishes the queued jobs, then joins the threads.
  ~WorkerPool();

  // False once the pool is shutting down.
  bool submit(std::function<void()> job);
  std::size_t size() const { return threads_.size(); }

 private:
  void run(std::stop_token stop);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace plexa::base
