// The commands that steer a running turn, and the end of the program: a
// cancel after which nothing more arrives, approve and cancel_stream past the
// thread bound, a command whose thread cannot be started, a chat deleted
// while it answers, and a shutdown in the middle of an answer.

#include <system_error>

#include "commands/commands_test_support.hpp"
#include "shell/deferred_dispatcher.hpp"

namespace plexa::commands::test {
namespace {

using namespace std::chrono_literals;

nlohmann::json send_args(std::uint32_t stream, const std::string& text, const char* model = "big") {
  return {{"streamId", stream},
          {"chatId", "c1"},
          {"content", text},
          {"images", nlohmann::json::array()},
          {"files", nlohmann::json::array()},
          {"pinned", {{"provider_id", "p"}, {"model", model}}},
          {"onEvent", "__CHANNEL__:" + std::to_string(stream + 100)}};
}

// "ok:<json>" or "err:<text>", through any dispatcher, or "timeout".
std::string call_on(Dispatcher& d, const std::string& name, nlohmann::json args, CallContext ctx = {}) {
  auto answer = std::make_shared<std::promise<base::Result<std::string>>>();
  auto got = answer->get_future();
  d.dispatch(name, args, ctx, [answer](base::Result<std::string> r) { answer->set_value(std::move(r)); });
  if (got.wait_for(10s) != std::future_status::ready) return "timeout";
  auto r = got.get();
  return r.ok() ? "ok:" + r.value() : "err:" + r.error().to_string();
}

// Once `cancel_stream` has answered, the page gets at most what was already
// queued (the queue holds 512) and nothing sent after, from a model that
// streams far faster than that.
TEST_F(CommandsTest, ACancelledStreamSendsNothingQueuedAfterTheAnswer) {
  for (std::uint32_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    Scripted fast;
    for (int i = 0; i < 20'000; ++i) fast.events.push_back(StreamEvent::delta("x"));
    model_->script("big", fast);
    auto page = channel(1, round + 100);
    ASSERT_EQ(call("send", send_args(round, "go")), "ok:null");
    ASSERT_TRUE(page->wait_for(64));
    ASSERT_EQ(call("cancel_stream", {{"streamId", round}}), "ok:null");
    const std::size_t at_answer = page->messages().size();
    ASSERT_TRUE(idle());
    const std::size_t after = page->messages().size() - at_answer;
    // The queue's events plus the one the forwarder held at the answer.
    EXPECT_LE(after, base::kStreamQueueCapacity + 1);
    EXPECT_NE(page->types().back(), "done");
    EXPECT_LT(page->messages().size(), 20'002u);
  }
  EXPECT_EQ(messages().size(), 3u) << "only the three user messages";
}

// With every command thread held, `approve` and `cancel_stream` still answer
// at once: they have threads of their own.
TEST_F(HeldCommandsTest, CommandsHeldAtTheThreadBoundHoldBackNeitherApproveNorCancel) {
  store::Settings st;
  st.approval_mode = store::ApprovalMode::AskAll;
  ASSERT_TRUE(engine_().update_settings(st).ok());
  model_->script("big", Scripted{{StreamEvent::tool_call(store::ToolCall{"call_w", "write_file",
                                                                          {{"path", "n.txt"}, {"content", "x"}}})}});
  model_->script("big", Scripted{{StreamEvent::delta("written")}});
  model_->script("mid", Scripted{{StreamEvent::delta("going on")}, true});
  ASSERT_EQ(call("send", send_args(1, "write")), "ok:null");
  auto approving = channel(1, 101);
  ASSERT_TRUE(approving->wait_for(3));  // routed, tool_call, tool_approval
  const std::string call_id = nlohmann::json::parse(approving->messages()[2]).at("call_id");
  ASSERT_EQ(call("send", send_args(2, "stream", "mid")), "ok:null");
  ASSERT_TRUE(channel(1, 102)->wait_for(2));

  // Two threads, both held by slow listings, and two more listings queued.
  CommandDispatcher bounded(state_, 2);
  model_->hold_status = true;
  const int before = model_->in_status.load();
  std::atomic<int> answered{0};
  CallContext ctx{[this](std::uint32_t id) -> std::shared_ptr<Channel> { return channel(1, id); }, 1};
  for (int i = 0; i < 4; ++i)
    bounded.dispatch("connections", nlohmann::json::object(), ctx, [&](base::Result<std::string>) { ++answered; });
  for (int i = 0; i < 1000 && model_->in_status.load() < before + 1; ++i) std::this_thread::sleep_for(5ms);
  // Both held commands wait on one status check: the second joins the first's.
  ASSERT_EQ(model_->in_status.load(), before + 1) << "both threads are held on one check, the rest wait";

  EXPECT_EQ(call_on(bounded, "approve", {{"callId", call_id}, {"decision", "allow"}}, ctx), "ok:null");
  EXPECT_EQ(call_on(bounded, "cancel_stream", {{"streamId", 2}}, ctx), "ok:null");
  EXPECT_EQ(answered.load(), 0) << "the listings were still held";

  model_->hold_status = false;
  for (int i = 0; i < 2000 && answered.load() < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answered.load(), 4);
  ASSERT_TRUE(approving->wait_for(6)) << "the approved turn ran to its end";
  EXPECT_EQ(approving->types().back(), "done");
  EXPECT_TRUE(idle());
}

// A command whose thread the system refuses is answered with the reason;
// the others, and the ones after it, run. Commands that waited for the
// backend are each answered when handed over, none is left hanging.
TEST_F(CommandsTest, ACommandWhoseThreadCannotStartIsAnsweredAndTheRestRun) {
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  // A dispatcher whose new threads the system refuses while `refuse` is set.
  auto make_refusing = [&] {
    return std::make_shared<CommandDispatcher>(state_, 8, [refuse](std::function<void()> body) {
      if (refuse->load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::jthread(std::move(body));
    });
  };
  auto refusing = make_refusing();
  const std::string why = std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();
  *refuse = true;
  EXPECT_EQ(call_on(*refusing, "chats", nlohmann::json::object()),
            "err:command chats could not start: no thread could be started for it: " + why);
  EXPECT_EQ(call_on(*refusing, "approve", {{"callId", "x"}, {"decision", "allow"}}),
            "err:command approve could not start: no thread could be started for it: " + why);
  *refuse = false;
  EXPECT_EQ(call_on(*refusing, "chats", nlohmann::json::object()).rfind("ok:[", 0), 0u);

  // The window's way in: calls that waited for the backend, handed over to
  // a dispatcher that has no thread yet, so each needs a new one and is
  // refused (an idle thread would take some, as many as finish in time).
  // None is left unanswered, and once threads start again the next one runs.
  auto fresh = make_refusing();
  shell::DeferredDispatcher deferred;
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, [&] {
    return call_on(deferred, "chats", nlohmann::json::object());
  }));
  std::this_thread::sleep_for(50ms);  // all three queued
  *refuse = true;
  deferred.open(fresh);
  for (auto& w : waiting) EXPECT_EQ(w.get(), "err:command chats could not start: no thread could be started for it: " + why);
  *refuse = false;
  EXPECT_EQ(call_on(deferred, "chats", nlohmann::json::object()).rfind("ok:[", 0), 0u);
}

// A chat deleted while its turn waits for an approval: the page is told in
// words, the chat's messages are gone, and nothing of the answer comes back.
TEST_F(CommandsTest, DeletingAChatWhileItAnswersTellsThePageInWords) {
  store::Settings st;
  st.approval_mode = store::ApprovalMode::AskAll;
  ASSERT_TRUE(engine_().update_settings(st).ok());
  model_->script("big", Scripted{{StreamEvent::tool_call(store::ToolCall{"call_d", "write_file",
                                                                          {{"path", "d.txt"}, {"content", "x"}}})}});
  model_->script("big", Scripted{{StreamEvent::delta("written")}});
  ASSERT_EQ(call("send", send_args(1, "write")), "ok:null");
  auto page = channel(1, 101);
  ASSERT_TRUE(page->wait_for(3));
  const std::string call_id = nlohmann::json::parse(page->messages()[2]).at("call_id");
  EXPECT_EQ(call("delete_chat", {{"chatId", "c1"}}), "ok:null");
  EXPECT_EQ(call("approve", {{"callId", call_id}, {"decision", "allow"}}), "ok:null");
  ASSERT_TRUE(idle());
  auto last = nlohmann::json::parse(page->messages().back());
  EXPECT_EQ(last["type"], "error");
  EXPECT_EQ(last["message"], engine::kChatDeletedText);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(call("chats"), "ok:[]");
}

// The program ends in the middle of an answer: the turn ends as a cancel
// ends it (the cut answer is not stored), shutdown returns once the stream's
// threads are done, and no command starts afterwards.
TEST_F(CommandsTest, ShutdownEndsRunningTurnsAsACancelDoes) {
  model_->script("big", Scripted{{StreamEvent::delta("half an ans")}, true});
  model_->script("mid", Scripted{{StreamEvent::delta("another")}, true});
  ASSERT_EQ(call("send", send_args(1, "one")), "ok:null");
  ASSERT_EQ(call("send", send_args(2, "two", "mid")), "ok:null");
  ASSERT_TRUE(channel(1, 101)->wait_for(2));
  ASSERT_TRUE(channel(1, 102)->wait_for(2));

  EXPECT_TRUE(dispatcher_->shutdown(10s)) << "everything stopped within the limit";
  EXPECT_TRUE(state_->threads->wait_idle(0ms)) << "shutdown waited for the stream threads";
  EXPECT_EQ(model_->stopped(), 2);
  for (std::uint32_t id : {101u, 102u}) EXPECT_EQ(channel(1, id)->types(), (std::vector<std::string>{"routed", "delta"}));
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u) << "the two user messages, nothing of the answers";
  for (const auto& m : stored) EXPECT_EQ(m.role, store::Role::User);
  EXPECT_EQ(call("send", send_args(3, "three")), "err:the application is shutting down");
  EXPECT_EQ(state_->streams->size(), 0u);
}

}  // namespace
}  // namespace plexa::commands::test
