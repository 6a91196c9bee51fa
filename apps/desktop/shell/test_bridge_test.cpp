/*
 * Runs a TestBridge in the test process and talks to it over loopback HTTP, as a browser page
 * would. A small dispatcher answers the commands, so the tests see both ends: what a request turns
 * into at dispatch, and how a reply or channel message comes back. The token read from the bridge
 * opens the entry page, the commands and the event stream. A page name in the query ties a command
 * to the stream that carries its channel messages.
 */
#include "shell/test_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/http_client.hpp"
#include "shell/app_config.hpp"

namespace plexa::shell {
namespace {

// Answers "echo" with its arguments and, for "stream", sends three messages
// on the channel named in onEvent.
class EchoDispatcher final : public commands::Dispatcher {
 public:
  // Replies before returning in each branch. A channel reference such as "__CHANNEL__:7" is cut
  // after its first colon and the rest, "7", is read as the channel number. Both at() and stoul
  // throw on malformed input, so the tests must pass a well-formed onEvent.
  void dispatch(const std::string& name, const nlohmann::json& args, const commands::CallContext& ctx,
                commands::Reply reply) override {
    if (name == "echo") return reply(args.dump());
    if (name == "page") return reply(std::to_string(ctx.page_id));
    if (name == "stream") {
      std::string ref = args.at("onEvent").get<std::string>();
      auto channel = ctx.open_channel(static_cast<std::uint32_t>(std::stoul(ref.substr(ref.find(':') + 1))));
      for (int i = 1; i <= 3; ++i) channel->send("{\"n\":" + std::to_string(i) + "}");
      return reply("null");
    }
    if (name == "keep") {
      // Keeps the channel past the answer, as a stream's forwarder does.
      std::string ref = args.at("onEvent").get<std::string>();
      std::lock_guard lock(mu);
      kept = ctx.open_channel(static_cast<std::uint32_t>(std::stoul(ref.substr(ref.find(':') + 1))));
      return reply("null");
    }
    reply(base::Error("unknown command `" + name + "`"));
  }
  // Hands out a shared reference, so the caller's channel stays alive whatever happens to the
  // bridge. It is null until a "keep" command has run.
  std::shared_ptr<commands::Channel> channel() {
    std::lock_guard lock(mu);
    return kept;
  }

 private:
  // Guards kept, which dispatch writes while serving a request and the test body reads through
  // channel().
  std::mutex mu;
  std::shared_ptr<commands::Channel> kept;
};

// A forwarder still sending while the bridge ends, and after: its sends fail
// and touch nothing of the bridge that is gone.
TEST(TestBridge, AChannelThatOutlivesTheBridgeFailsItsSends) {
  auto dispatcher = std::make_shared<EchoDispatcher>();
  auto bridge = TestBridge::start(&embedded_assets(), dispatcher);
  ASSERT_TRUE(bridge.ok()) << bridge.error().to_string();
  base::HttpClient http;
  base::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string((*bridge)->port()) + "/__invoke?page=p1";
  req.headers = {{"Content-Type", "application/json"}, {"X-Plexa-Token", (*bridge)->token()}};
  req.body = R"({"cmd":"keep","payload":{"onEvent":"__CHANNEL__:7"}})";
  req.timeout = std::chrono::seconds(5);
  auto kept = http.send(req);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->body, R"({"ok":null})");
  auto channel = dispatcher->channel();
  ASSERT_TRUE(channel);
  // No event stream has been opened for p1 here, yet the send succeeds: while the bridge lives, a
  // channel does not need a listening page.
  EXPECT_TRUE(channel->send("{\"n\":1}"));

  std::atomic<bool> failed{false};
  // The loop ends when a send returns false. If sends went on succeeding after the bridge ended,
  // the join below would hang rather than report a failure.
  std::thread forwarder([&] {
    while (channel->send("{\"n\":2}")) std::this_thread::yield();
    failed = true;
  });
  // Gives the forwarder time to be in the middle of its sends when the bridge goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Resets the pointer inside the Result, which ends the bridge while the test and the dispatcher
  // still hold the channel.
  bridge->reset();
  forwarder.join();
  EXPECT_TRUE(failed.load());
  // The failure is lasting: a later send from another thread is refused too.
  EXPECT_FALSE(channel->send("{\"n\":3}"));
}

TEST(TestBridge, GuardsServesAndCarriesCommandsAndChannels) {
  auto bridge = TestBridge::start(&embedded_assets(), std::make_shared<EchoDispatcher>());
  ASSERT_TRUE(bridge.ok()) << bridge.error().to_string();
  base::HttpClient http;
  const std::string base = "http://127.0.0.1:" + std::to_string((*bridge)->port());
  const std::string& token = (*bridge)->token();

  // A refusal such as 403 comes back as an ordinary response, so callers compare its status; an
  // error Result means that no response was had.
  auto get = [&](const std::string& path, base::HttpHeaders headers = {}) {
    base::HttpRequest req;
    req.url = base + path;
    req.headers = std::move(headers);
    req.timeout = std::chrono::seconds(5);
    return http.send(req);
  };
  // The entry page needs the token and gets the bridge script first.
  EXPECT_EQ(get("/")->status(), 403);
  auto page = get("/?t=" + token);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status(), 200);
  // The script's own address carries the token, so the page can load it without adding a header.
  EXPECT_NE(page->body.find("<script src=\"/__test_bridge.js?t=" + token + "\"></script>"), std::string::npos);
  EXPECT_TRUE(page->head.header("Content-Security-Policy"));
  // Another Host (a rebinding page) is refused.
  auto rebound = get("/?t=" + token, {{"Host", "evil.example:80"}});
  // The token in this request is the right one, so the refusal comes from the Host header alone.
  EXPECT_EQ(rebound->status(), 421);

  // Takes the token as a parameter so that one call can present a wrong one. The page name stays
  // p1 throughout, which the numbering and event checks below depend on.
  auto invoke = [&](const std::string& body, const std::string& tok) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = base + "/__invoke?page=p1";
    req.headers = {{"Content-Type", "application/json"}, {"X-Plexa-Token", tok}};
    req.body = body;
    req.timeout = std::chrono::seconds(5);
    return http.send(req);
  };
  EXPECT_EQ(invoke(R"({"cmd":"echo","payload":{}})", "wrong")->status(), 403);
  auto echoed = invoke(R"({"cmd":"echo","payload":{"a":1}})", token);
  ASSERT_TRUE(echoed.ok());
  // The reply text is placed as JSON under "ok", not quoted as a string: the dispatcher's {"a":1}
  // becomes {"ok":{"a":1}}. An Error goes under "error" as text.
  EXPECT_EQ(echoed->body, R"({"ok":{"a":1}})");
  EXPECT_EQ(invoke(R"({"cmd":"nope","payload":{}})", token)->body, R"({"error":"unknown command `nope`"})");
  // A bridge page is not numbered as the window numbers its own, which it
  // closes as it loads.
  auto numbered = invoke(R"({"cmd":"page","payload":{}})", token);
  ASSERT_TRUE(numbered.ok());
  // Earlier commands from p1 were already dispatched, yet it still has the first number: numbers
  // go to pages, not to calls.
  EXPECT_EQ(numbered->body, R"({"ok":)" + std::to_string(kFirstBridgePage) + "}");
  // A payload nested thousands deep is refused before any command copies it.
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } refused[] = {
      {"deep payload", R"({"cmd":"echo","payload":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       "malformed bridge message: JSON nested more than 127 levels deep"},
      {"not JSON", "{", "malformed bridge message"},
      {"no command", R"({"payload":{}})", "malformed bridge message"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = invoke(c.body, token);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status(), 400);
    EXPECT_EQ(r->body, nlohmann::json({{"error", c.error}}).dump());
  }
  // The enclosing object counts as one level, so 126 arrays inside it make 127, the deepest
  // message accepted.
  auto at_bound = invoke(R"({"cmd":"echo","payload":)" + std::string(126, '[') + std::string(126, ']') + "}", token);
  ASSERT_TRUE(at_bound.ok());
  EXPECT_EQ(at_bound->status(), 200) << "a payload within the bound still runs";

  // Channel messages arrive on the page's event stream in order.
  base::HttpRequest events;
  // Names the same page as invoke does, so messages sent on that page's channels arrive here.
  events.url = base + "/__events?t=" + token + "&page=p1";
  std::stop_source stop;
  auto stream = http.open(events, stop.get_token());
  ASSERT_TRUE(stream.ok()) << stream.error().to_string();
  ASSERT_TRUE(invoke(R"({"cmd":"stream","payload":{"onEvent":"__CHANNEL__:4"}})", token).ok());
  std::string seen;
  // One read may hold part of a message or several, so chunks are joined until the third message
  // shows up, with 20 reads as the limit. The quotes are searched for with backslashes because the
  // message travels as a string inside another JSON document.
  for (int i = 0; i < 20 && seen.find("\\\"n\\\":3") == std::string::npos; ++i) {
    auto chunk = stream->next_chunk(stop.get_token());
    if (!chunk.ok() || !chunk.value()) break;
    seen += *chunk.value();
  }
  auto p1 = seen.find("\\\"n\\\":1"), p2 = seen.find("\\\"n\\\":2"), p3 = seen.find("\\\"n\\\":3");
  ASSERT_NE(p3, std::string::npos) << seen;
  // A missing message also fails here: find then gives npos, the largest value, which cannot be
  // less than the next position.
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_NE(seen.find("\"channel\":4"), std::string::npos);
}

}  // namespace
}  // namespace plexa::shell
