// send, approve and rerun through the dispatcher against the real
// OpenAI-compatible client and a loopback server that speaks its protocol.

#include "commands/commands_test_support.hpp"
#include "testing/fake_http_server.hpp"

namespace plexa::commands::test {
namespace {

using plexa::testing::FakeHttpServer;

// Plays a whole conversation over HTTP. Replies are scripted on a loopback server, and the
// commands then add it as a connection, send a message, approve the tool call the model asks for
// and run the turn again with another model. `sse` builds one event of a streamed reply. The steps
// build on each other: the three scripted completions answer the requests in the order they were
// registered, the last one being for the rerun.
std::string sse(const std::string& delta_json, const char* finish = nullptr) {
  std::string chunk = "data: {\"choices\":[{\"index\":0,\"delta\":" + delta_json;
  // The finish reason sits beside the delta in the same choice, so the last piece and the end of
  // the turn arrive in one event: `{"content":"Wrote it."}` with "stop" gives both.
  if (finish) chunk += std::string(",\"finish_reason\":\"") + finish + "\"";
  // The empty line ends the event; without it the client would still be waiting for more of it.
  return chunk + "}]}\n\n";
}

TEST_F(CommandsTest, SendApproveAndRerunAgainstALoopbackModelServer) {
  FakeHttpServer server;
  server.on("GET", "/v1/models",
            {.status = 200, .headers = {{"Content-Type", "application/json"}},
             .body = R"({"data":[{"id":"gpt-4o"},{"id":"gpt-4o-mini"}]})"});
  const auto ms = std::chrono::milliseconds(1);
  // The tool call comes in two pieces, as a model streams it: first the id and name with empty
  // arguments, then the arguments alone. Only index 0 ties them together, so the client has to
  // join them.
  server.on("POST", "/v1/chat/completions",
            plexa::testing::Reply::stream(
                {sse(R"({"tool_calls":[{"index":0,"id":"call_w","type":"function","function":{"name":"write_file","arguments":""}}]})"),
                 sse(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"hello.txt\",\"content\":\"hi\"}"}}]})", "tool_calls"),
                 "data: [DONE]\n\n"},
                ms));
  server.on("POST", "/v1/chat/completions",
            plexa::testing::Reply::stream({sse(R"({"content":"Wrote it."})", "stop"), "data: [DONE]\n\n"}, ms));
  server.on("POST", "/v1/chat/completions",
            plexa::testing::Reply::stream(
                {sse(R"({"reasoning_content":"Thinking it over."})"), sse(R"({"content":"Done again."})", "stop"), "data: [DONE]\n\n"},
                ms));

  nlohmann::json cfg = {{"kind", "open_ai_compat"}, {"id", "oa"}, {"label", "Loopback"},
                        {"base_url", server.url("/v1")}, {"api_key", "sk-loop"}};
  ASSERT_EQ(call("add_provider", {{"cfg", cfg}}), "ok:null");
  // The fixture's own connection goes, which leaves the loopback server as the one to answer.
  ASSERT_EQ(call("remove_provider", {{"id", "p"}}), "ok:null");
  // Under ask_all the file write has to wait for the `approve` below.
  ASSERT_EQ(call("update_settings", {{"settings", {{"approval_mode", "ask_all"}}}}), "ok:null");

  auto page = channel(1, 201);
  nlohmann::json send = {{"streamId", 1},
                         {"chatId", "c1"},
                         {"content", "Write hello.txt"},
                         {"images", nlohmann::json::array()},
                         {"files", nlohmann::json::array()},
                         {"pinned", {{"provider_id", "oa"}, {"model", "gpt-4o"}}},
                         {"onEvent", "__CHANNEL__:201"}};
  ASSERT_EQ(call("send", send), "ok:null");
  // Routed, tool_call and tool_approval. The turn then stands still until it is approved, so the
  // third message can be read without a race.
  ASSERT_TRUE(page->wait_for(3));
  auto approval = nlohmann::json::parse(page->messages()[2]);
  ASSERT_EQ(approval["type"], "tool_approval") << page->messages()[2];
  EXPECT_EQ(call("approve", {{"callId", approval["call_id"]}, {"decision", "allow"}}), "ok:null");
  // The later events and the file exist only once the stream's thread is done.
  ASSERT_TRUE(idle());
  EXPECT_EQ(page->types(),
            (std::vector<std::string>{"routed", "tool_call", "tool_approval", "tool_result", "delta", "done"}));
  EXPECT_EQ(page->pieces(), 1u) << "the answer's words go as words, which a page channel may join";
  EXPECT_EQ(dir_.read("Agents/tester/hello.txt"), "hi");
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().header("authorization"), "Bearer sk-loop");

  auto rerun_page = channel(1, 202);
  nlohmann::json rerun = {{"streamId", 2},
                          {"chatId", "c1"},
                          {"model", {{"provider_id", "oa"}, {"model", "gpt-4o-mini"}}},
                          {"onEvent", "__CHANNEL__:202"}};
  ASSERT_EQ(call("rerun", rerun), "ok:null");
  ASSERT_TRUE(idle());
  EXPECT_EQ(rerun_page->types(), (std::vector<std::string>{"routed", "thinking", "delta", "done"}));
  EXPECT_EQ(rerun_page->pieces(), 2u) << "a thought's words go as words too";
  auto stored = messages();
  // Still the question and one answer: the rerun put its answer in place of the first.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "Done again.");
  EXPECT_EQ(stored[1].model, "oa/gpt-4o-mini");
  // Looks at what the server received, not just at the model name stored with the message.
  auto last = nlohmann::json::parse(server.requests().back().body);
  EXPECT_EQ(last["model"], "gpt-4o-mini");
}

}  // namespace
}  // namespace plexa::commands::test
