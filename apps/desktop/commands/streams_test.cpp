// Streams through the dispatcher: send, rerun, cancel and approve against a
// real engine, with the page's channels collecting the events.

#include "base/base64.hpp"
#include "base/trace.hpp"
#include "commands/commands_test_support.hpp"

namespace plexa::commands::test {
namespace {

// Sends questions and reruns through the dispatcher against scripted models and checks the events
// that reach the page's channel, the messages stored afterwards and the streams still registered.
// A send answers at once and its turn runs on other threads, so a test waits for a number of
// events to act in the middle of a turn, and for idle before it checks the outcome. Scripted
// replies are queued per model and must be in place before the send that uses them. This helper
// derives the channel from the stream number: stream 2 reports to channel 102. A null pin leaves
// the choice of model to the router.
nlohmann::json send_args(std::uint32_t stream, const std::string& chat, const std::string& text,
                         nlohmann::json files = nlohmann::json::array(), nlohmann::json pinned = nullptr) {
  return {{"streamId", stream}, {"chatId", chat},  {"content", text},
          {"images", nlohmann::json::array()}, {"files", std::move(files)}, {"pinned", std::move(pinned)},
          {"onEvent", "__CHANNEL__:" + std::to_string(stream + 100)}};
}

// Pins a send to the model that has the scripted reply, so the outcome doesn't hang on routing.
const nlohmann::json kBig = {{"provider_id", "p"}, {"model", "big"}};

TEST_F(CommandsTest, TwoThousandEventsThroughASlowChannelArriveInOrder) {
  Scripted reply;
  // Each piece carries its own number, so a lost, doubled or swapped event shows up at its exact
  // position.
  for (int i = 0; i < 2000; ++i) reply.events.push_back(StreamEvent::delta(std::to_string(i) + ","));
  model_->script("big", reply);
  // The count is far above the 512 events the queue holds, so the engine's side has to wait for
  // the forwarder again and again without dropping anything.
  auto page = channel(1, 101);
  page->delay = std::chrono::microseconds(100);  // slower than the model: the queue fills

  EXPECT_EQ(call("send", send_args(1, "c1", "count", nlohmann::json::array(), kBig)), "ok:null");
  ASSERT_TRUE(idle());
  auto msgs = page->messages();
  ASSERT_EQ(msgs.size(), 2002u) << "routed, 2000 deltas, done";
  EXPECT_EQ(nlohmann::json::parse(msgs.front())["type"], "routed");
  // Shifted by one, because the routed event comes first.
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(msgs[i + 1], "{\"type\":\"delta\",\"text\":\"" + std::to_string(i) + ",\"}") << i;
  EXPECT_EQ(nlohmann::json::parse(msgs.back())["type"], "done");
  // The forwarder removes its entry before it reports its thread as done, so nothing can be left
  // here once the threads are idle.
  EXPECT_EQ(state_->streams->size(), 0u);
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_EQ(messages()[1].content.substr(0, 6), "0,1,2,");
}

TEST_F(CommandsTest, CancelStopsTheEngineTaskAndIsIdempotent) {
  // The trailing true keeps the request open after its two pieces, so the turn can't end until it
  // is stopped.
  model_->script("big", Scripted{{StreamEvent::delta("a"), StreamEvent::delta("b")}, true});
  auto page = channel(1, 102);
  EXPECT_EQ(call("send", send_args(2, "c1", "wait", nlohmann::json::array(), kBig)), "ok:null");
  // Without this wait the cancel could overtake the pieces, and the exact list of events below
  // would vary.
  ASSERT_TRUE(page->wait_for(3));  // routed, a, b
  EXPECT_EQ(state_->streams->size(), 1u);
  EXPECT_EQ(call("cancel_stream", {{"streamId", 2}}), "ok:null");
  // The first cancel has taken the entry out of the registry, so this one finds nothing, and the
  // page still gets the same answer.
  EXPECT_EQ(call("cancel_stream", {{"streamId", 2}}), "ok:null");
  ASSERT_TRUE(idle());
  EXPECT_EQ(model_->stopped(), 1) << "the model request saw the stop";
  EXPECT_EQ(page->types(), (std::vector<std::string>{"routed", "delta", "delta"})) << "a cancelled turn sends no end";
  EXPECT_EQ(state_->streams->size(), 0u);
  EXPECT_EQ(messages().size(), 1u) << "nothing of the cancelled answer is stored";
}

// A page that goes (its channel fails, or the transport says it closed) must
// not leave the answer stored cut off where it left as if it were whole: the
// turn stops as a cancel stops it, and keeps nothing of the answer.
TEST_F(CommandsTest, AFailedChannelEndsForwardingAndStopsTheTurnAsACancelDoes) {
  Scripted reply;
  // There must be more pieces than the queue can take. When the sixth send fails, at most six
  // events have been received and 512 are queued, so the engine can't have finished its 1500
  // pieces and the stop still finds it at work.
  for (int i = 0; i < 1500; ++i) reply.events.push_back(StreamEvent::delta("x"));
  model_->script("big", reply);
  auto page = channel(1, 103);
  // The channel takes five events and refuses the sixth, which accounts for the five messages and
  // the one refusal below.
  page->fail_after = 5;
  EXPECT_EQ(call("send", send_args(3, "c1", "long", nlohmann::json::array(), kBig)), "ok:null");
  ASSERT_TRUE(idle());
  EXPECT_EQ(page->messages().size(), 5u);
  EXPECT_EQ(page->refused(), 1u) << "forwarding stopped at the first failed send";
  EXPECT_EQ(state_->streams->size(), 0u);
  auto stored = messages();
  ASSERT_EQ(stored.size(), 1u) << "no cut answer is stored as if whole";
  EXPECT_EQ(stored[0].content, "long");
}

TEST_F(CommandsTest, AClosedPageStopsItsStreamsAsACancelDoes) {
  // A fatal check inside a helper leaves just the helper; this macro makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(one_held_stream_on_each_of_two_pages());

  dispatcher_->page_closed(1);
  EXPECT_EQ(state_->streams->size(), 1u) << "the other page's stream runs on";
  dispatcher_->page_closed(1);  // told twice: nothing more happens
  // The last argument is the page the call comes from. Page 2 was not closed, so its stream has to
  // be cancelled by itself before the threads can become idle.
  EXPECT_EQ(call("cancel_stream", {{"streamId", 1}}, 2), "ok:null");
  ASSERT_TRUE(idle());
  // One request was stopped by the close and the other by the cancel.
  EXPECT_EQ(model_->stopped(), 2);
  EXPECT_EQ(channel(1, 101)->types(), (std::vector<std::string>{"routed", "delta"}));
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u) << "the two questions, as a cancel leaves them, and no answer";
  EXPECT_EQ(stored[0].content, "first");
  EXPECT_EQ(stored[1].content, "second");
}

// Sends of a page race its close: each stream, whether it registered before
// the close or after it (a command of the page that was still on its way),
// stops, and none keeps an answer.
TEST_F(CommandsTest, AClosedPageRacingItsSendsStopsEveryStream) {
  constexpr int kSends = 12;
  // These replies stay open too, so a stream that missed its stop would keep the wait below from
  // succeeding.
  for (int i = 0; i < kSends; ++i) model_->script("big", Scripted{{StreamEvent::delta("part")}, true});
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < kSends; ++i)
    senders.emplace_back([&, i] {
      // The numbers run from 20 to 31, one for each sender, so no two streams share a key.
      const auto stream = static_cast<std::uint32_t>(20 + i);
      if (call("send", send_args(stream, "c1", "q" + std::to_string(i), nlohmann::json::array(), kBig), 3) ==
          "ok:null")
        ++answered;
    });
  // Nothing orders this thread against the senders, so the close may fall before, between or after
  // their registrations. The registry remembers the closed page and stops a stream that registers
  // later at once.
  std::thread closer([&] { dispatcher_->page_closed(3); });
  for (auto& t : senders) t.join();
  closer.join();
  // A send that arrives after the close still answers ok; its stream is stopped rather than the
  // command refused.
  EXPECT_EQ(answered.load(), kSends);
  ASSERT_TRUE(idle()) << "a stream of the closed page runs on";
  EXPECT_EQ(state_->streams->size(), 0u);
  // Looks at roles and not at the number of questions, since what matters is that no answer was
  // kept.
  for (const auto& m : messages()) EXPECT_EQ(m.role, store::Role::User) << m.content;
}

TEST_F(CommandsTest, TheSameStreamIdOnTwoPagesStaysCancellableOnEach) {
  // A reloaded page numbers from 1 again.
  ASSERT_NO_FATAL_FAILURE(one_held_stream_on_each_of_two_pages());
  EXPECT_EQ(state_->streams->size(), 2u);

  EXPECT_EQ(call("cancel_stream", {{"streamId", 1}}, 2), "ok:null");
  // Waits for the stop by polling, up to about 2.5 seconds, because the other page's stream is
  // still held open and the threads can't become idle yet.
  for (int i = 0; i < 500 && model_->stopped() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(model_->stopped(), 1);
  EXPECT_EQ(state_->streams->size(), 1u) << "the first page's stream is still registered";
  // The same stream number as before but from page 1: the page is part of the key, so this reaches
  // the remaining stream.
  EXPECT_EQ(call("cancel_stream", {{"streamId", 1}}, 1), "ok:null");
  ASSERT_TRUE(idle());
  EXPECT_EQ(model_->stopped(), 2);
  EXPECT_EQ(state_->streams->size(), 0u);
}

TEST_F(CommandsTest, AReusedStreamIdOnOnePageCancelsBothStreams) {
  model_->script("big", Scripted{{StreamEvent::delta("one")}, true});
  model_->script("big", Scripted{{StreamEvent::delta("two")}, true});
  auto args = send_args(8, "c1", "again", nlohmann::json::array(), kBig);
  EXPECT_EQ(call("send", args), "ok:null");
  ASSERT_TRUE(channel(1, 108)->wait_for(2));
  // The stream number stays at 8 while the events go to a channel of their own, so each stream can
  // be waited for separately.
  args["onEvent"] = "__CHANNEL__:109";
  EXPECT_EQ(call("send", args), "ok:null");
  ASSERT_TRUE(channel(1, 109)->wait_for(2));
  EXPECT_EQ(state_->streams->size(), 2u) << "the earlier stream is not forgotten";
  // The registry keeps a list of entries under one key, and a cancel by key stops each entry in
  // it.
  EXPECT_EQ(call("cancel_stream", {{"streamId", 8}}), "ok:null");
  ASSERT_TRUE(idle());
  EXPECT_EQ(model_->stopped(), 2);
  EXPECT_EQ(state_->streams->size(), 0u);
}

TEST_F(CommandsTest, AFailureBeforeTheTurnReachesThePageAsOneError) {
  // Has to exist before the sends, so that it is listening when the stream threads log their
  // failures.
  base::trace::Capture trace;
  struct Case {
    const char* name;
    std::string chat;
    nlohmann::json files;
    // Empty for the unknown chat: each text starts with the empty prefix, so for that case the
    // wording is left open and the type and number of events carry the check. The other case sends
    // three characters without padding, which is refused as base64.
    std::string message_prefix;
  } cases[] = {
      {"unknown chat", "ghost", nlohmann::json::array(), ""},
      {"attachment not base64", "c1", {{{"name", "a.txt"}, {"data", "aGk"}}}, "attachment isn't valid base64"},
  };
  std::uint32_t stream = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raised before use, so the cases run as streams 11 and 12 on channels 111 and 112.
    ++stream;
    // The command itself succeeds. The failure happens later on the stream's thread and reaches
    // the page as an event, with no routed event before it.
    EXPECT_EQ(call("send", send_args(stream, c.chat, "hello", c.files)), "ok:null");
    ASSERT_TRUE(idle());
    auto msgs = channel(1, stream + 100)->messages();
    ASSERT_EQ(msgs.size(), 1u);
    auto ev = nlohmann::json::parse(msgs[0]);
    EXPECT_EQ(ev["type"], "error");
    EXPECT_EQ(ev["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << ev["message"];
    EXPECT_TRUE(trace.saw("stream " + std::to_string(stream) + " failed: " + c.message_prefix));
    EXPECT_EQ(state_->streams->size(), 0u);
  }
  EXPECT_TRUE(messages().empty()) << "no message is stored when its files cannot be saved";
}

TEST_F(CommandsTest, SendSavesFilesIntoTheChatAgentsWorkspace) {
  model_->script("big", Scripted{{StreamEvent::delta("read it")}});
  // The folder in the first name is dropped when the file is saved under uploads. The second
  // file's content is built with an explicit length of 5, because it ends in a null byte that the
  // plain constructor would leave out.
  nlohmann::json files = {{{"name", "notes/plan.md"}, {"data", base::base64_encode("step one")}},
                          {{"name", "pic.bin"}, {"data", base::base64_encode(std::string("\x89PNG\0", 5))}}};
  EXPECT_EQ(call("send", send_args(4, "c1", "see files", files, kBig)), "ok:null");
  ASSERT_TRUE(idle());
  EXPECT_EQ(channel(1, 104)->types(), (std::vector<std::string>{"routed", "delta", "done"}));
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  // The text file is quoted inside the message, while the binary one is just named with its size.
  EXPECT_EQ(stored[0].content,
            "see files\n\n<file path=\"uploads/plan.md\">\nstep one\n</file>\n\n[file: uploads/pic.bin \u00b7 5 bytes]");
  EXPECT_EQ(dir_.read("Agents/tester/uploads/plan.md"), "step one");
}

TEST_F(CommandsTest, RerunReplacesTheAnswerPinnedToTheChosenModel) {
  model_->script("big", Scripted{{StreamEvent::delta("first answer")}});
  EXPECT_EQ(call("send", send_args(5, "c1", "question")), "ok:null");
  ASSERT_TRUE(idle());
  ASSERT_EQ(messages().size(), 2u);

  // The rerun is pinned to this model, so its reply has to be queued here before the call.
  model_->script("mid", Scripted{{StreamEvent::delta("second answer")}});
  nlohmann::json args = {{"streamId", 6}, {"chatId", "c1"}, {"model", {{"provider_id", "p"}, {"model", "mid"}}},
                         {"onEvent", "__CHANNEL__:106"}};
  EXPECT_EQ(call("rerun", args), "ok:null");
  ASSERT_TRUE(idle());
  auto msgs = channel(1, 106)->messages();
  ASSERT_FALSE(msgs.empty());
  auto routed = nlohmann::json::parse(msgs.front());
  EXPECT_EQ(routed["decision"]["chosen"]["model"], "mid");
  EXPECT_EQ(routed["decision"]["pinned"], true);
  auto stored = messages();
  // Still one question and one answer; a rerun that merely appended would leave three messages.
  ASSERT_EQ(stored.size(), 2u) << "the first answer was replaced";
  EXPECT_EQ(stored[1].content, "second answer");
  // Reads the newest row of the route log. A failed query or a missing row gives "?" and an empty
  // column gives "null", so a failing check shows which of them happened.
  auto override_model = engine_().with_store([](store::Store& s) {
    auto stmt = s.connection().prepare("SELECT override_model FROM route_log ORDER BY id DESC LIMIT 1");
    if (!stmt.ok() || !stmt->step().value_or(false)) return std::string("?");
    return stmt->optional_text(0).value_or(std::nullopt).value_or("null");
  });
  EXPECT_EQ(override_model, "p/mid");
}

TEST_F(CommandsTest, RerunWithoutAModelRoutesAgainAndRecordsNoOverride) {
  // Both models get the same reply, because here the router picks the model and the test must hold
  // for either.
  model_->script("big", Scripted{{StreamEvent::delta("first answer")}});
  model_->script("mid", Scripted{{StreamEvent::delta("first answer")}});
  EXPECT_EQ(call("send", send_args(5, "c1", "question")), "ok:null");
  ASSERT_TRUE(idle());
  ASSERT_EQ(messages().size(), 2u);

  struct Case {
    const char* name;
    nlohmann::json args;
  } cases[] = {
      {"model null", {{"streamId", 6}, {"chatId", "c1"}, {"model", nullptr}, {"onEvent", "__CHANNEL__:106"}}},
      {"model left out", {{"streamId", 7}, {"chatId", "c1"}, {"onEvent", "__CHANNEL__:107"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is part of the reply, so the stored answer shows which rerun wrote it.
    model_->script("big", Scripted{{StreamEvent::delta(std::string("again, ") + c.name)}});
    model_->script("mid", Scripted{{StreamEvent::delta(std::string("again, ") + c.name)}});
    EXPECT_EQ(call("rerun", c.args), "ok:null");
    ASSERT_TRUE(idle());
    // Takes the channel from the last digit of its text: an ending of 6 means 106, otherwise it is
    // 107.
    const std::uint32_t channel_id = c.args["onEvent"].get<std::string>().back() == '6' ? 106 : 107;
    auto msgs = channel(1, channel_id)->messages();
    ASSERT_FALSE(msgs.empty());
    auto routed = nlohmann::json::parse(msgs.front());
    EXPECT_EQ(routed["type"], "routed");
    EXPECT_EQ(routed["decision"]["pinned"], false) << "the rerun is routed, not pinned";
    EXPECT_EQ(channel(1, channel_id)->types().back(), "done");
    auto stored = messages();
    ASSERT_EQ(stored.size(), 2u) << "the earlier answer was replaced";
    EXPECT_EQ(stored[1].content, std::string("again, ") + c.name);
  }
  auto overrides = engine_().with_store([](store::Store& s) {
    auto stmt = s.connection().prepare("SELECT COUNT(*) FROM route_log WHERE override_model IS NOT NULL");
    // A query that fails gives -1, which can't pass for the expected count of 0.
    if (!stmt.ok() || !stmt->step().value_or(false)) return std::int64_t{-1};
    return stmt->integer(0).value_or(-1);
  });
  EXPECT_EQ(overrides, 0) << "no model was chosen, so none is recorded";
}

TEST_F(CommandsTest, ApproveThroughTheDispatcher) {
  store::Settings st;
  // Makes the tool call below wait for the page's decision instead of running straight away.
  st.approval_mode = store::ApprovalMode::AskAll;
  ASSERT_TRUE(engine_().update_settings(st).ok());
  // The first reply asks for the tool. The one queued after it answers the model's next request,
  // once the tool has run.
  model_->script("big", Scripted{{StreamEvent::tool_call(store::ToolCall{"call_1", "write_file",
                                                                          {{"path", "n.txt"}, {"content", "x"}}})}});
  model_->script("big", Scripted{{StreamEvent::delta("written")}});
  auto page = channel(1, 107);
  EXPECT_EQ(call("send", send_args(7, "c1", "write", nlohmann::json::array(), kBig)), "ok:null");
  // The turn now stands still until the decision arrives, and the third message is there to be
  // read.
  ASSERT_TRUE(page->wait_for(3));  // routed, tool_call, tool_approval
  auto approval = nlohmann::json::parse(page->messages()[2]);
  ASSERT_EQ(approval["type"], "tool_approval");
  // The id is taken from the approval event, so the test doesn't assume how it relates to the
  // model's own call id.
  const std::string id = approval["call_id"];
  EXPECT_EQ(call("approve", {{"callId", id}, {"decision", "allow"}}), "ok:null");
  // The first decision used up the approval, so a second one is refused and can't run the tool
  // twice.
  EXPECT_EQ(call("approve", {{"callId", id}, {"decision", "allow"}}), "err:this approval is no longer pending");
  ASSERT_TRUE(idle());
  EXPECT_EQ(page->types(),
            (std::vector<std::string>{"routed", "tool_call", "tool_approval", "tool_result", "delta", "done"}));
  EXPECT_EQ(dir_.read("Agents/tester/n.txt"), "x");
}

}  // namespace
}  // namespace plexa::commands::test
