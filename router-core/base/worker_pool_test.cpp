/*
 * Parks jobs on a Gate so that a known number of pool threads is busy while the tests submit more
 * work and check thread counts and results. The usual order is to wait for the parked jobs,
 * submit, check, then release. The release has to come before the pool is destroyed, because its
 * destructor waits for running jobs.
 */
#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

namespace plexa::base {
namespace {

using namespace std::chrono_literals;

// Jobs that block until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // Counts itself in before blocking. Holders and wait_waiting share one condition variable, hence
  // notify_all and not notify_one.
  void hold() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // False if fewer than n jobs arrive within ten seconds. The count never goes down, so it is the
  // total of arrivals.
  bool wait_waiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    // Stays open, so a later hold() returns at once.
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, AJobNeverWaitsBehindBusyOnesBelowTheBound) {
  Gate gate;
  WorkerPool pool(64);
  // None of these threads is ever idle, so each job makes the pool start another.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(pool.submit([&] { gate.hold(); }));
  ASSERT_TRUE(gate.wait_waiting(16)) << "all sixteen run at once";
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "the next job starts at once";
  // Sixteen parked threads and the one that ran the extra job, which stays idle well within the
  // default timeout.
  EXPECT_EQ(pool.threads(), 17u);
  gate.release();
}

TEST(WorkerPool, PastTheBoundJobsWaitAndAllRunBeforeShutdown) {
  Gate gate;
  std::atomic<int> done{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 3; ++i) pool.submit([&] { gate.hold(); done++; });
    ASSERT_TRUE(gate.wait_waiting(3));
    // With three live threads the pool is at its bound, so these are queued.
    for (int i = 0; i < 50; ++i) pool.submit([&] { done++; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.load(), 0) << "the bound holds: no fourth thread";
    EXPECT_EQ(pool.threads(), 3u);
    gate.release();
  }
  // The pool's destructor at the end of the block drains the queue and joins, so the count is
  // final: 3 + 50.
  EXPECT_EQ(done.load(), 53);
}

TEST(WorkerPool, IdleThreadsBeyondTheKeptOnesEnd) {
  // Keeps one idle thread; the others may end after 20 ms without a job.
  WorkerPool pool(8, 1, 20ms);
  Gate gate;
  for (int i = 0; i < 5; ++i) pool.submit([&] { gate.hold(); });
  ASSERT_TRUE(gate.wait_waiting(5));
  gate.release();
  // Threads retire on their own timeouts, so this polls, for 500 rounds of 5 ms at most.
  for (int i = 0; i < 500 && pool.threads() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.threads(), 1u);
  // A retired thread is joined and a new one serves the next burst.
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) pool.submit([&] { done++; });
  for (int i = 0; i < 500 && done < 10; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 10);
}


// A thread the system refuses fails only the job that needed it: that job
// never runs and is answered with the reason, the jobs already taken run on,
// and the next job that needs a thread gets one again.
TEST(WorkerPool, AThreadThatCannotStartFailsOnlyItsJob) {
  std::atomic<int> starts{0};
  std::atomic<bool> refuse{false};
  WorkerPool pool(8, 4, 30s, [&](std::function<void()> body) {
    // Counted before the refusal, so a failed start is included in the total.
    ++starts;
    if (refuse.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(body));
  });
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pool.try_submit([&] {
      gate.hold();
      ++ran;
    }).ok());
  ASSERT_TRUE(gate.wait_waiting(3));

  refuse = true;
  std::atomic<bool> refused_ran{false};
  auto refused = pool.try_submit([&] { refused_ran = true; });
  ASSERT_FALSE(refused.ok());
  // Built from an equal exception, so the test does not depend on the platform's wording.
  EXPECT_EQ(refused.error().to_string(),
            std::string("no thread could be started for it: ") +
                std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
  EXPECT_EQ(pool.threads(), 3u) << "the pool is as it was";

  refuse = false;
  std::promise<void> later;
  // All three threads are still held at the gate, so this job needs a new one.
  ASSERT_TRUE(pool.try_submit([&] { later.set_value(); }).ok());
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  gate.release();
  for (int i = 0; i < 500 && ran < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 3) << "the jobs already taken ran on";
  EXPECT_FALSE(refused_ran.load());
  // Three held jobs, the refused one and the later one.
  EXPECT_EQ(starts.load(), 5);
}

}  // namespace
}  // namespace plexa::base
