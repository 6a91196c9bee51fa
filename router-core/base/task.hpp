#pragma once
// A long-lived piece of work on its own thread. Its abort handle is the stop
// source of the thread: aborting requests a stop, and every blocking point of
// the work honours the token it was given.

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

namespace plexa::base {

// A copyable handle that can abort a task from anywhere (the stream registry
// keeps these).
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::stop_source source) : source_(std::move(source)) {}
  void abort() { source_.request_stop(); }
  bool aborted() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_{std::nostopstate};
};

class Task {
 public:
  Task() = default;
  // Starts fn(stop_token) on a new thread.
  template <class Fn>
  static Task spawn(Fn&& fn) {
    Task t;
    t.thread_ = std::jthread(std::forward<Fn>(fn));
    return t;
  }
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  // Dropping a task aborts it and waits for it to finish.
  ~Task() = default;

  void abort() { thread_.request_stop(); }
  AbortHandle abort_handle() { return AbortHandle(thread_.get_stop_source()); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Lets the task run on after this handle is gone.
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

}  // namespace plexa::base
