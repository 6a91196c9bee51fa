/*
 * Runs the channels, one-shots, Task and WorkerPool on real threads and checks order, blocking at
 * capacity and the ways a wait can end. In the blocking cases one thread enters a wait while
 * another, after a short sleep, receives, drops a handle or requests a stop. The sleeps make it
 * likely, not certain, that the wait has begun. Spare Sender copies are dropped because an untimed
 * receive without a stop token ends only when the last sender is gone.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/task.hpp"
#include "base/worker_pool.hpp"

namespace plexa::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SendBlocksAtCapacityUntilReceived) {
  auto [tx, rx] = bounded_channel<int>();
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_FALSE(tx.try_send(512));

  std::atomic<bool> sent{false};
  std::jthread producer([&, tx = tx] () mutable {
    tx.send(512);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "a full queue must hold the sender";
  // Taking 0 brings the free room from none to one, the point at which wake_writer() notifies, so
  // the join below can finish.
  EXPECT_EQ(rx.recv(), 0);
  producer.join();
  EXPECT_TRUE(sent);
  for (int i = 1; i <= 512; ++i) EXPECT_EQ(rx.recv(), i);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto pair = bounded_channel<int>(2);
  Sender<int> tx = pair.sender;
  pair.sender.reset();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::jthread dropper([rx = std::move(pair.receiver)]() mutable {
    std::this_thread::sleep_for(30ms);
    rx.reset();
  });
  // Blocked on a full queue, then released by the receiver going away.
  EXPECT_FALSE(tx.send(3));
  EXPECT_TRUE(tx.is_closed());
  // Two values are still queued, yet this returns at once: can_send() is also true when no
  // receiver is left, and send() then sees that and fails.
  EXPECT_FALSE(tx.send(4));
}

TEST(Channel, CloseRefusesSendsButDrains) {
  auto [tx, rx] = bounded_channel<std::string>(8);
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  rx.close();
  EXPECT_FALSE(tx.send("c"));
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  // close() stops sends but does not end receives: can_recv() looks at the queue and the sender
  // count, so without this reset the last recv() would block.
  tx.reset();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ReceiveEndsWhenEverySenderIsGone) {
  auto [tx, rx] = bounded_channel<int>(8);
  Sender<int> second = tx;
  tx.send(7);
  tx.reset();
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_FALSE(rx.senders_gone());
  std::jthread t([s = std::move(second)]() mutable {
    std::this_thread::sleep_for(20ms);
    s.reset();
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, AbortReachesBlockedSendAndReceive) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::stop_source stop_send, stop_recv;
  auto started = std::chrono::steady_clock::now();
  std::jthread aborter([&] {
    std::this_thread::sleep_for(30ms);
    stop_send.request_stop();
  });
  EXPECT_FALSE(tx.send(2, stop_send.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  auto [tx2, rx2] = bounded_channel<int>(1);
  std::jthread aborter2([&] {
    std::this_thread::sleep_for(30ms);
    stop_recv.request_stop();
  });
  EXPECT_EQ(rx2.recv(stop_recv.get_token()), std::nullopt);
  EXPECT_EQ(rx2.recv_for(10ms), std::nullopt);
}

// A run of values larger than the queue waits for room part by part; racing
// receivers and a second sender still see every value of each run in order.
TEST(Channel, SendAllKeepsOrderAcrossCapacityAndRaces) {
  // A run of 37 cannot fit in 16 slots: once the queue is full, a producer waits until 4 are free
  // (16 / 4), or fewer when less than that is left to send.
  constexpr int kRuns = 200, kRun = 37;
  auto [tx, rx] = bounded_channel<int>(16);
  auto produce = [](Sender<int> tx, int base) {
    for (int r = 0; r < kRuns; ++r) {
      std::vector<int> run;
      for (int i = 0; i < kRun; ++i) run.push_back(base + r * kRun + i);
      ASSERT_TRUE(tx.send_all(run));
      EXPECT_TRUE(run.empty());
    }
  };
  std::jthread a(produce, tx, 0), b(produce, tx, 1'000'000);
  // Both threads already hold counted copies, made as they were constructed. With this handle
  // kept, the loop below would not end.
  tx.reset();
  std::vector<int> seen_a, seen_b;
  while (auto v = rx.recv()) (*v < 1'000'000 ? seen_a : seen_b).push_back(*v);
  ASSERT_EQ(seen_a.size(), std::size_t{kRuns * kRun});
  ASSERT_EQ(seen_b.size(), std::size_t{kRuns * kRun});
  for (int i = 0; i < kRuns * kRun; ++i) {
    ASSERT_EQ(seen_a[i], i);
    ASSERT_EQ(seen_b[i], 1'000'000 + i);
  }
}

// Senders of single values and of runs wait on one full queue together, and
// a receiver that sometimes pauses wakes them as room appears: nobody may be
// left asleep while there is room, and every sender's values arrive in order.
TEST(Channel, MixedSendersOnAFullQueueAllFinish) {
  constexpr int kValues = 3000;
  // These give a run_room() of 1, 1, 2 and 16, so from 8 up the senders of single values and of
  // runs can wait for different amounts of room.
  for (std::size_t capacity : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{64}}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = bounded_channel<int>(capacity);
    auto singles = [](Sender<int> tx, int base) {
      for (int i = 0; i < kValues; ++i) ASSERT_TRUE(tx.send(base + i));
    };
    auto runs = [](Sender<int> tx, int base) {
      for (int i = 0; i < kValues;) {
        std::vector<int> run;
        for (int n = 1 + i % 23; n > 0 && i < kValues; --n) run.push_back(base + i++);
        ASSERT_TRUE(tx.send_all(run));
      }
    };
    std::jthread a(singles, tx, 0), b(singles, tx, 100'000), c(runs, tx, 200'000), d(runs, tx, 300'000);
    tx.reset();
    std::vector<int> next(4, 0);
    int received = 0;
    // If a sender were left asleep with the queue empty, a timed receive would give up after a
    // second and the counts below would come out short.
    while (auto v = (received % 97 == 0) ? rx.recv_for(1s) : rx.recv()) {
      if (received++ % 500 == 0) std::this_thread::sleep_for(1ms);
      // Each sender's values stay within 3000 of its base, so 201234 splits into sender 2 and
      // value 1234.
      int who = *v / 100'000;
      ASSERT_EQ(*v % 100'000, next[who]) << "sender " << who;
      ++next[who];
    }
    EXPECT_EQ(next, std::vector<int>(4, kValues));
  }
}

TEST(Channel, SendAllFailsLikeSend) {
  auto pair = bounded_channel<int>(2);
  Sender<int> tx = pair.sender;
  pair.sender.reset();
  std::vector<int> run{1, 2, 3, 4};
  std::jthread dropper([rx = std::move(pair.receiver)]() mutable {
    EXPECT_EQ(rx.recv(), 1);
    std::this_thread::sleep_for(30ms);
    rx.reset();
  });
  // Two fit, the third waits for room, then the receiver goes away.
  EXPECT_FALSE(tx.send_all(run));
  // The 3 goes in once the 1 is received and the 4 is refused; the vector is cleared all the same.
  EXPECT_TRUE(run.empty());

  auto [tx2, rx2] = bounded_channel<int>(1);
  std::vector<int> two{1, 2};
  std::stop_source stop;
  std::jthread aborter([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_FALSE(tx2.send_all(two, stop.get_token()));
  // What was queued before the stop stays receivable; only the 2 was dropped.
  EXPECT_EQ(rx2.try_recv(), 1);
}

TEST(OneShot, DeliversOnceAndReportsDroppedSender) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.send(5));
  EXPECT_FALSE(tx.send(6));
  EXPECT_EQ(rx.wait(), 5);

  auto pair = oneshot<int>();
  { auto dropped = std::move(pair.sender); }
  EXPECT_EQ(pair.receiver.wait(), std::nullopt);

  auto pair2 = oneshot<int>();
  { auto gone = std::move(pair2.receiver); }
  EXPECT_TRUE(pair2.sender.receiver_gone());
  EXPECT_FALSE(pair2.sender.send(1));

  auto pair3 = oneshot<int>();
  std::stop_source stop;
  std::jthread aborter([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(pair3.receiver.wait(stop.get_token()), std::nullopt);
  EXPECT_EQ(pair3.receiver.wait_for(5ms), std::nullopt);
}

TEST(Task, AbortHandleStopsTheWork) {
  std::atomic<bool> finished{false};
  Task t = Task::spawn([&](std::stop_token st) {
    auto [tx, rx] = bounded_channel<int>(1);
    // tx lives in this same task, so the sender count stays at one and only the stop token can end
    // the receive.
    rx.recv(st);  // blocks until aborted
    finished = true;
  });
  AbortHandle h = t.abort_handle();
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(finished);
  h.abort();
  t.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(h.aborted());
}

TEST(WorkerPool, RunsEveryJobBeforeShutdown) {
  // Declared outside the block because the jobs hold a reference to it; the block's end destroys
  // the pool, and the count is checked after that.
  std::atomic<int> done{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 100; ++i) pool.submit([&] { done++; });
  }
  EXPECT_EQ(done, 100);
}

}  // namespace
}  // namespace plexa::base
