/*
 * Checks that calls made before open are held and replayed in order, first on a single thread,
 * then with several threads racing the hand-over. A Recorder plays the backend: it logs arrivals
 * as text and replies at once, so the log shows the order and the replies show that callers were
 * answered.
 */
#include "shell/deferred_dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace plexa::shell {
namespace {

// Writes down what reaches the backend, in order, and answers each command
// with its own name.
class Recorder final : public commands::Dispatcher {
 public:
  void dispatch(const std::string& name, const nlohmann::json& args, const commands::CallContext& ctx,
                commands::Reply reply) override {
    {
      // The lock ends before the reply runs, so a reply that calls back into the recorder can't
      // deadlock on the mutex.
      std::lock_guard lock(mu);
      // Empty arguments are left out: "meta" from page 1 logs as meta@1.
      seen.push_back(name + (args.empty() ? "" : args.dump()) + "@" + std::to_string(ctx.page_id));
    }
    reply(name);
  }
  void page_closed(std::uint64_t page_id) override {
    std::lock_guard lock(mu);
    seen.push_back("closed@" + std::to_string(page_id));
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return seen;
  }

 private:
  std::mutex mu;
  std::vector<std::string> seen;
};

commands::CallContext page(std::uint64_t id) { return {nullptr, id}; }

TEST(DeferredDispatcher, CommandsBeforeTheBackendWaitAndArriveInOrder) {
  DeferredDispatcher deferred;
  std::vector<std::string> answers;
  auto answer = [&](base::Result<std::string> r) { answers.push_back(r.ok() ? r.value() : "error"); };
  deferred.dispatch("meta", nlohmann::json::object(), page(1), answer);
  deferred.dispatch("chats", {{"limit", 5}}, page(1), answer);
  deferred.page_closed(1);
  deferred.dispatch("settings", nlohmann::json::object(), page(2), answer);
  EXPECT_TRUE(answers.empty());  // nothing is refused while the backend opens

  auto backend = std::make_shared<Recorder>();
  // Replays the waiting items on this thread before it returns, so the plain answers vector needs
  // no lock.
  deferred.open(backend);
  deferred.dispatch("agents", nlohmann::json::object(), page(2), answer);
  deferred.page_closed(2);

  EXPECT_EQ(backend->log(), (std::vector<std::string>{"meta@1", "chats{\"limit\":5}@1", "closed@1", "settings@2",
                                                       "agents@2", "closed@2"}));
  // Page ends carry no reply, so six log entries go with four answers.
  EXPECT_EQ(answers, (std::vector<std::string>{"meta", "chats", "settings", "agents"}));
}

// Pages keep calling from several threads while the backend arrives: every
// call reaches it exactly once, and each thread's calls in the order sent.
TEST(DeferredDispatcher, CallsRacingTheHandOverKeepTheirOrder) {
  constexpr int kThreads = 6;
  constexpr int kCalls = 400;
  DeferredDispatcher deferred;
  auto backend = std::make_shared<Recorder>();
  std::atomic<int> answered{0};
  // Holds the callers until all are created, so their calls overlap with open as much as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i)
        deferred.dispatch("c" + std::to_string(t) + "-" + std::to_string(i), nlohmann::json::object(),
                          page(static_cast<std::uint64_t>(t)), [&](base::Result<std::string>) { ++answered; });
    });
  }
  go = true;
  // Gives callers a chance to queue something first. The interleaving still varies, so the checks
  // below hold for any.
  std::this_thread::yield();
  deferred.open(backend);
  for (auto& c : callers) c.join();

  EXPECT_EQ(answered.load(), kThreads * kCalls);
  std::map<int, int> next;
  for (const auto& entry : backend->log()) {
    // "c3-17@3" splits into thread 3 and call 17.
    int t = std::stoi(entry.substr(1, entry.find('-') - 1));
    int i = std::stoi(entry.substr(entry.find('-') + 1, entry.find('@') - entry.find('-') - 1));
    // A lost, repeated or swapped call breaks the count at once; calls missing from a thread's
    // tail show up in the final totals.
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kCalls);
}

}  // namespace
}  // namespace plexa::shell
