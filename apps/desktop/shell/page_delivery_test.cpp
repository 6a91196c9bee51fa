#include "shell/page_delivery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace plexa::shell {
namespace {

constexpr const char* kHook = "window.__PLEXA_DELIVER__&&window.__PLEXA_DELIVER__(";

TEST(PageDelivery, OneScriptPerTurnInOrderOverChannels) {
  PageDelivery d;
  EXPECT_EQ(d.take_script(1), "");
  EXPECT_TRUE(d.push(1, 3, R"({"type":"delta","text":"a"})"));
  EXPECT_FALSE(d.push(1, 4, R"({"type":"delta","text":"b\"</script>\u2028"})"));
  EXPECT_FALSE(d.push(1, 3, R"({"type":"done"})"));
  EXPECT_EQ(d.take_script(1), std::string(kHook) +
                                  R"([[3,"{\"type\":\"delta\",\"text\":\"a\"}"],)"
                                  R"([4,"{\"type\":\"delta\",\"text\":\"b\\\"</script>\\u2028\"}"],)"
                                  R"([3,"{\"type\":\"done\"}"]]))");
  // Taken: the next message asks for a turn again.
  EXPECT_EQ(d.take_script(1), "");
  EXPECT_TRUE(d.push(1, 3, "{}"));
  EXPECT_EQ(d.take_script(1), std::string(kHook) + R"([[3,"{}"]]))");
}

TEST(PageDelivery, MessagesOfAPageThatWentAreDropped) {
  PageDelivery d;
  EXPECT_TRUE(d.push(1, 1, R"("old")"));
  EXPECT_EQ(d.take_script(2), "");  // the page reloaded before the turn came
  EXPECT_TRUE(d.push(1, 1, R"("old")"));
  EXPECT_TRUE(d.push(2, 1, R"("new")"));  // the new page's first message asks for its own turn
  EXPECT_EQ(d.take_script(2), std::string(kHook) + R"([[1,"\"new\""]]))");
  // Text that is not valid UTF-8 still gives a script the page can read.
  EXPECT_TRUE(d.push(2, 1, "\"\xff\""));
  EXPECT_NE(d.take_script(2).find("[[1,"), std::string::npos);
}

// Engine threads queue while the main loop takes: every message arrives once,
// each channel's in its order, and every push that found the queue empty is
// matched by a take that finds something or that an earlier take emptied.
TEST(PageDelivery, StressPushersAgainstTheMainLoop) {
  PageDelivery d;
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> turns_asked{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t)
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (d.push(7, static_cast<std::uint32_t>(t + 1), std::to_string(i))) turns_asked++;
    });
  std::vector<std::string> scripts;
  std::thread loop([&] {
    for (;;) {
      bool last = done.load();
      std::string s = d.take_script(7);
      if (!s.empty()) scripts.push_back(std::move(s));
      if (last && s.empty()) return;
    }
  });
  for (auto& p : pushers) p.join();
  done = true;
  loop.join();
  EXPECT_LE(static_cast<int>(scripts.size()), turns_asked.load());
  std::vector<int> next(kThreads + 1, 0);
  int count = 0;
  const std::size_t hook = std::string(kHook).size();
  for (const auto& s : scripts) {
    ASSERT_EQ(s.back(), ')');
    auto batch = nlohmann::json::parse(s.substr(hook, s.size() - hook - 1));
    for (const auto& m : batch) {
      int channel = m[0].get<int>();
      ASSERT_EQ(std::stoi(m[1].get<std::string>()), next[channel]) << "channel " << channel;
      next[channel]++;
      count++;
    }
  }
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace plexa::shell
