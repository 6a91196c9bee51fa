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

using Take = PageDelivery::Take;

TEST(PageDelivery, OneScriptPerTurnInOrderOverChannels) {
  PageDelivery d;
  EXPECT_EQ(d.take_script(1), "");
  EXPECT_EQ(d.push(1, 3, R"({"type":"delta","text":"a"})"), Take::Paced);
  EXPECT_EQ(d.push(1, 4, R"({"type":"delta","text":"b\"</script>\u2028"})"), Take::None);
  EXPECT_EQ(d.push(1, 3, R"({"type":"done"})"), Take::None);
  std::uint64_t ticket = 0;
  EXPECT_EQ(d.take_script(1, &ticket), std::string(kHook) +
                                           R"([[3,"{\"type\":\"delta\",\"text\":\"a\"}"],)"
                                           R"([4,"{\"type\":\"delta\",\"text\":\"b\\\"</script>\\u2028\"}"],)"
                                           R"([3,"{\"type\":\"done\"}"]]))");
  // Taken: once the page has run it, the next message asks for a turn again.
  EXPECT_EQ(d.take_script(1), "");
  EXPECT_EQ(d.finished(ticket), Take::None);
  EXPECT_EQ(d.push(1, 3, "{}"), Take::Paced);
  EXPECT_EQ(d.take_script(1), std::string(kHook) + R"([[3,"{}"]]))");
}

// While the page runs one script, what comes waits and goes as one script
// when the page is done, not as a pile of scripts that the page works off
// long after the model's last byte.
TEST(PageDelivery, OneScriptAtATimeWithThePage) {
  PageDelivery d;
  std::uint64_t first = 0, second = 0;
  EXPECT_EQ(d.push(1, 1, "1"), Take::Paced);
  EXPECT_EQ(d.take_script(1, &first), std::string(kHook) + R"([[1,"1"]]))");
  EXPECT_EQ(d.push(1, 1, "2"), Take::None) << "the page's script asks for the next take";
  EXPECT_EQ(d.push(1, 1, "3"), Take::None);
  EXPECT_EQ(d.take_script(1), "") << "a take that comes anyway hands nothing while the page is busy";
  EXPECT_EQ(d.finished(first + 7), Take::None) << "a ticket that is not with the page";
  EXPECT_EQ(d.finished(first), Take::Paced);
  EXPECT_EQ(d.finished(first), Take::None) << "the deadline after the answer changes nothing";
  EXPECT_EQ(d.take_script(1, &second), std::string(kHook) + R"([[1,"2"],[1,"3"]]))");
  EXPECT_NE(second, first);
  EXPECT_EQ(d.finished(second), Take::None) << "nothing more waits";
}

// The end of a stream goes on the loop's next turn, beside the script the
// page is busy with if there is one: the page runs it right after that one,
// without the host waiting to hear back first. Other streams keep the pace.
TEST(PageDelivery, AStreamsEndGoesAtOnce) {
  struct Case {
    const char* name;
    bool busy;  // a script is with the page as the stream ends
  } cases[] = {{"page free", false}, {"page busy", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageDelivery d;
    std::uint64_t busy = 0, ticket = 0;
    EXPECT_EQ(d.channel_ended(), Take::None) << "nothing waits";
    if (c.busy) {
      EXPECT_EQ(d.push(1, 1, "a"), Take::Paced);
      EXPECT_FALSE(d.take_script(1, &busy).empty());
    }
    EXPECT_EQ(d.push(1, 1, "last"), c.busy ? Take::None : Take::Paced);
    if (c.busy) {
      EXPECT_EQ(d.take_script(1), "") << "before the end, the page's script comes first";
    }
    EXPECT_EQ(d.channel_ended(), Take::Now);
    EXPECT_EQ(d.take_script(1, &ticket), std::string(kHook) + R"([[1,"last"]]))");
    EXPECT_NE(ticket, busy);
    EXPECT_EQ(d.push(1, 2, "other stream"), Take::None) << "a script is with the page";
    if (c.busy) {
      EXPECT_EQ(d.take_script(1), "") << "the page has two scripts";
      EXPECT_EQ(d.finished(busy), Take::None) << "one still with the page";
    }
    EXPECT_EQ(d.finished(ticket), Take::Paced) << "the next batch keeps the pace";
    EXPECT_EQ(d.take_script(1, &ticket), std::string(kHook) + R"([[2,"other stream"]]))");
    EXPECT_EQ(d.finished(ticket), Take::None);
  }
  {
    // An end that finds two scripts with the page goes when the first is done.
    PageDelivery d;
    std::uint64_t first = 0, second = 0, third = 0;
    EXPECT_EQ(d.push(1, 1, "a"), Take::Paced);
    EXPECT_FALSE(d.take_script(1, &first).empty());
    EXPECT_EQ(d.push(1, 1, "b"), Take::None);
    EXPECT_EQ(d.channel_ended(), Take::Now);
    EXPECT_FALSE(d.take_script(1, &second).empty());
    EXPECT_EQ(d.push(1, 2, "c"), Take::None);
    EXPECT_EQ(d.channel_ended(), Take::None) << "two scripts are with the page";
    EXPECT_EQ(d.take_script(1), "");
    EXPECT_EQ(d.finished(second), Take::Now) << "the page answers in order, but a deadline may come first";
    EXPECT_EQ(d.take_script(1, &third), std::string(kHook) + R"([[2,"c"]]))");
    EXPECT_EQ(d.finished(first), Take::None);
    EXPECT_EQ(d.finished(third), Take::None);
    EXPECT_EQ(d.finished(third), Take::None) << "a ticket given back twice";
  }
  PageDelivery d;
  std::uint64_t ticket = 0;
  EXPECT_EQ(d.push(1, 1, "all"), Take::Paced);
  EXPECT_FALSE(d.take_script(1, &ticket).empty());
  EXPECT_EQ(d.channel_ended(), Take::None) << "all of it is with the page";
  EXPECT_EQ(d.finished(ticket), Take::None);
  EXPECT_EQ(d.push(1, 1, "later"), Take::Paced) << "an end that had nothing waiting does not hurry later ones";
}

TEST(PageDelivery, MessagesOfAPageThatWentAreDropped) {
  PageDelivery d;
  EXPECT_EQ(d.push(1, 1, R"("old")"), Take::Paced);
  EXPECT_EQ(d.take_script(2), "");  // the page reloaded before the turn came
  EXPECT_EQ(d.push(1, 1, R"("old")"), Take::Paced);
  EXPECT_EQ(d.push(2, 1, R"("new")"), Take::None);  // rides on the turn already asked for
  EXPECT_EQ(d.take_script(2), std::string(kHook) + R"([[1,"\"new\""]]))");
  // Text that is not valid UTF-8 still gives a script the page can read.
  PageDelivery e;
  EXPECT_EQ(e.push(2, 1, "\"\xff\""), Take::Paced);
  EXPECT_NE(e.take_script(2).find("[[1,"), std::string::npos);
}

// An answer's words that wait for the page go as one message; anything else
// of the channel between them, or another channel's words, keeps them apart.
TEST(PageDelivery, PiecesThatWaitGoAsOneMessage) {
  // An answer's words are joined in <>, a thought's in {}.
  const auto joined = [](std::uint8_t kind, std::string_view text) {
    return (kind ? "{" : "<") + std::string(text) + (kind ? "}" : ">");
  };
  const auto script = [](const char* batch) { return std::string(kHook) + batch + ")"; };
  {
    PageDelivery d(joined);
    std::uint64_t ticket = 0;
    EXPECT_EQ(d.push_piece(1, 1, 0, "a", "A"), Take::Paced);
    EXPECT_EQ(d.push_piece(1, 1, 0, "b\"", "B"), Take::None);
    EXPECT_EQ(d.push_piece(1, 2, 0, "x", "X"), Take::None);
    EXPECT_EQ(d.push_piece(1, 1, 0, "c", "C"), Take::None);
    EXPECT_EQ(d.push(1, 1, "m"), Take::None);
    EXPECT_EQ(d.push_piece(1, 1, 0, "d", "D"), Take::None);
    EXPECT_EQ(d.take_script(1, &ticket), script(R"([[1,"<ab\">"],[2,"<x>"],[1,"<c>"],[1,"m"],[1,"<d>"]])"));
    // While the page runs a script, the words that come wait as one.
    EXPECT_EQ(d.push_piece(1, 1, 0, "e", "E"), Take::None);
    EXPECT_EQ(d.push_piece(1, 1, 0, "f", "F"), Take::None);
    EXPECT_EQ(d.finished(ticket), Take::Paced);
    EXPECT_EQ(d.push_piece(1, 1, 0, "g", "G"), Take::None);
    EXPECT_EQ(d.take_script(1, &ticket), script(R"([[1,"<efg>"]])"));
    // A stream's end with only words waiting sends them at once.
    EXPECT_EQ(d.push_piece(1, 1, 0, "h", "H"), Take::None);
    EXPECT_EQ(d.channel_ended(), Take::Now);
    EXPECT_EQ(d.take_script(1), script(R"([[1,"<h>"]])"));
  }
  {
    // A thought's words join with the thought's, not with the answer's.
    PageDelivery d(joined);
    EXPECT_EQ(d.push_piece(1, 1, 1, "t", "T"), Take::Paced);
    EXPECT_EQ(d.push_piece(1, 1, 1, "u", "U"), Take::None);
    EXPECT_EQ(d.push_piece(1, 1, 0, "i", "I"), Take::None);
    EXPECT_EQ(d.push_piece(1, 1, 1, "v", "V"), Take::None);
    EXPECT_EQ(d.take_script(1), script(R"([[1,"{tu}"],[1,"<i>"],[1,"{v}"]])"));
  }
  {
    // The words of a page that went are dropped with its messages.
    PageDelivery d(joined);
    EXPECT_EQ(d.push_piece(1, 1, 0, "old", "OLD"), Take::Paced);
    EXPECT_EQ(d.push_piece(2, 1, 0, "new", "NEW"), Take::None);
    EXPECT_EQ(d.take_script(2), script(R"([[1,"<new>"]])"));
  }
  {
    // Without a message for joined words, each goes as its own.
    PageDelivery d;
    EXPECT_EQ(d.push_piece(1, 1, 0, "a", "A"), Take::Paced);
    EXPECT_EQ(d.push_piece(1, 1, 0, "b", "B"), Take::None);
    EXPECT_EQ(d.take_script(1), script(R"([[1,"A"],[1,"B"]])"));
  }
}

// Engine threads queue and end streams while the main loop takes and the
// page finishes: every message arrives once, each channel's in its order,
// never more than two scripts are with the page at once (the second only for
// a stream's end), and nothing is left waiting without a take asked for.
TEST(PageDelivery, StressPushersAgainstTheMainLoop) {
  // Even channels send words ("i,"), joined while they wait.
  PageDelivery d([](std::uint8_t, std::string_view text) { return "w" + std::string(text); });
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> asked{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t)
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto channel = static_cast<std::uint32_t>(t + 1);
        const Take take = channel % 2 ? d.push(7, channel, std::to_string(i))
                                      : d.push_piece(7, channel, 0, std::to_string(i) + ",", "unused");
        if (take != Take::None) asked++;
        if (i % 500 == 499 && d.channel_ended() != Take::None) asked++;
      }
    });
  std::vector<std::string> scripts;
  std::thread loop([&] {
    for (;;) {
      bool last = done.load();
      std::uint64_t ticket = 0, beside = 0;
      std::string s = d.take_script(7, &ticket);
      if (!s.empty()) {
        scripts.push_back(std::move(s));
        // Possible only when a stream ended after the first was taken.
        std::string second = d.take_script(7, &beside);
        if (!second.empty()) {
          EXPECT_EQ(d.take_script(7), "") << "a third script while the page runs two";
          scripts.push_back(std::move(second));
        }
        if (d.finished(ticket) != Take::None) asked++;
        if (beside && d.finished(beside) != Take::None) asked++;
        continue;
      }
      if (last) return;
    }
  });
  for (auto& p : pushers) p.join();
  done = true;
  loop.join();
  EXPECT_EQ(d.take_script(7), "") << "nothing was left behind";
  EXPECT_LE(static_cast<int>(scripts.size()), asked.load());
  std::vector<int> next(kThreads + 1, 0);
  int count = 0;
  const std::size_t hook = std::string(kHook).size();
  for (const auto& s : scripts) {
    ASSERT_EQ(s.back(), ')');
    auto batch = nlohmann::json::parse(s.substr(hook, s.size() - hook - 1));
    for (const auto& m : batch) {
      int channel = m[0].get<int>();
      const auto text = m[1].get<std::string>();
      if (channel % 2) {
        ASSERT_EQ(std::stoi(text), next[channel]) << "channel " << channel;
        next[channel]++;
        count++;
        continue;
      }
      ASSERT_EQ(text[0], 'w');
      std::size_t at = 1;
      for (std::size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1) {
        ASSERT_EQ(std::stoi(text.substr(at, comma - at)), next[channel]) << "channel " << channel;
        next[channel]++;
        count++;
      }
      ASSERT_EQ(at, text.size()) << "a message holds whole words";
    }
  }
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace plexa::shell
