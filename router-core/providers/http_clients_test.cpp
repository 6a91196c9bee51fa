/*
 * Runs the OpenAI-compatible, Ollama and Anthropic clients against a fake server through the same
 * situations, one table row per client with the path and event format it expects. The first test
 * drops the receiver in the middle of a stream, the second sends a compressed body that inflates
 * enormously, and the last checks how a failed status is turned into an error message. Memory use
 * is read from each client's own peak counter, so the tests need access to the client inside a
 * provider.
 */
#include <gtest/gtest.h>

#include "providers/anthropic.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_compat.hpp"
#include "providers/test_support.hpp"
#include "testing/compressed_body.hpp"
#include "testing/fake_http_server.hpp"

namespace plexa::providers {
namespace {

using testing::FakeHttpServer;
using testing::Reply;

// What every HTTP client shares: a receiver that stops listening ends the chat
// with success at the next send, and the connection is closed.
TEST(HttpClients, AGoneReceiverEndsTheChatAndTheConnection) {
  FakeHttpServer server;
  struct Case {
    const char* name;
    std::string path;
    std::string event;
    std::shared_ptr<Provider> provider;
  };
  const Case cases[] = {
      {"openai", "/v1/chat/completions", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n",
       std::make_shared<OpenAiCompatProvider>("o", "O", server.url("/v1"), std::nullopt)},
      {"ollama", "/api/chat", "{\"message\":{\"content\":\"x\"}}\n",
       std::make_shared<OllamaProvider>("l", "L", server.url())},
      {"anthropic", "/v1/messages",
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n",
       std::make_shared<AnthropicProvider>("a", "A", "k", server.url("/v1"))},
  };
  ChatRequest req;
  req.messages = {test::message(store::Role::User, "hi")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 500 events spaced 5 ms apart take about 2.5 s, and the reply is then held open, so the chat
    // cannot end merely because the answer ran out.
    auto reply = Reply::stream(std::vector<std::string>(500, c.event), std::chrono::milliseconds(5));
    reply.hold_forever = true;
    server.on("POST", c.path, reply);
    // The counter runs on across the cases, so each one compares with its own starting value.
    auto disconnects = server.disconnects();

    // Room for two events against 500 sent: the chat cannot finish by parking the whole answer in
    // the queue.
    auto [tx, rx] = base::bounded_channel<store::StreamEvent>(2);
    // Starts as an error, so the success check below passes only if chat stored its result.
    base::Status status = base::Error("not run");
    // The sender moves into the thread, which leaves the chat as its owner; the lambda is mutable
    // because it moves the sender on again.
    std::jthread chat([&, tx = std::move(tx)]() mutable { status = c.provider->chat("m", req, std::move(tx)); });
    // Waiting for one event proves that the stream is running before the receiver goes away.
    ASSERT_TRUE(rx.recv().has_value());
    rx.reset();
    // The join makes the thread's write to status visible here; reading it earlier would be a data
    // race.
    chat.join();
    EXPECT_TRUE(status.ok()) << status.error().to_string();
    // The server notices the closed connection in its own time, so this polls for up to 500 x 10
    // ms = 5 s.
    for (int i = 0; i < 500 && server.disconnects() == disconnects; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(server.disconnects(), disconnects);
  }
}

// A chat answer of 1 MB that inflates to 1 GiB: every client's stream stops
// at a bound while the transfer holds no more than its queue.
TEST(ProviderBodies, InflatedStreamsAreBound) {
  FakeHttpServer server;
  const Reply bomb{.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}},
                   .body = testing::gzip_zeros(1024)};
  auto openai = std::make_shared<OpenAiCompatProvider>("o", "O", server.url("/v1"), std::nullopt);
  auto ollama = std::make_shared<OllamaProvider>("l", "L", server.url());
  auto anthropic = std::make_shared<AnthropicProvider>("a", "A", "k", server.url("/v1"));
  struct Case {
    const char* name;
    std::string path;
    std::shared_ptr<Provider> provider;
    // Refers to the client inside the provider; the shared pointers above keep it alive for the
    // whole test.
    const base::HttpClient& http;
  };
  const Case cases[] = {
      {"openai", "/v1/chat/completions", openai, openai->client()},
      {"ollama", "/api/chat", ollama, ollama->client()},
      {"anthropic", "/v1/messages", anthropic, anthropic->client()},
  };
  ChatRequest req;
  req.messages = {test::message(store::Role::User, "hi")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", c.path, bomb);
    // Nobody reads rx while chat runs on this same thread. The body is all zeros with no line end,
    // so no events are expected to fill the queue.
    auto [tx, rx] = base::bounded_channel<store::StreamEvent>(64);
    base::Status status = c.provider->chat("m", req, std::move(tx));
    ASSERT_FALSE(status.ok());
    // The bound is 1 MiB, a 1024th of the inflated size, so buffering the answer whole would fail.
    EXPECT_LT(c.http.peak_held_bytes(), std::size_t{1} << 20);
  }
  // Model lists: bound by their own limit.
  server.on("GET", "/v1/models", bomb);
  auto listed = openai->list_models();
  ASSERT_FALSE(listed.ok());
  EXPECT_TRUE(base::is_body_too_large(listed.error())) << listed.error().to_string();
  // The peak belongs to the client and so covers its earlier chat as well as this listing.
  EXPECT_LT(openai->client().peak_held_bytes(), std::size_t{1} << 20);
}

TEST(HttpClients, StatusCheckQuotesOnlyTheStartOfALargeBody) {
  FakeHttpServer server;
  std::string huge;
  // Each round adds one two-byte character, 2,000,000 bytes in total.
  for (int i = 0; i < 1000000; ++i) huge += "\xC3\xA9";
  server.on("GET", "/big", Reply::text(huge, 500));
  server.on("GET", "/empty", Reply::text("", 404));
  server.on("GET", "/fine", Reply::text("ok"));
  base::HttpClient client;
  auto big = sse::check_status(*client.open(base::HttpRequest::get(server.url("/big"))));
  ASSERT_FALSE(big.ok());
  // The quote is cut at 800 bytes, here exactly 400 characters, so the cut does not split one.
  EXPECT_EQ(big.error().to_string(), "HTTP 500 Internal Server Error: " + huge.substr(0, 800));
  auto empty = sse::check_status(*client.open(base::HttpRequest::get(server.url("/empty"))));
  ASSERT_FALSE(empty.ok());
  // An empty body still leaves the colon and space after the status text.
  EXPECT_EQ(empty.error().to_string(), "HTTP 404 Not Found: ");
  auto fine = sse::check_status(*client.open(base::HttpRequest::get(server.url("/fine"))));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine->read_to_string(), "ok");  // the body of a good answer is left unread
}

}  // namespace
}  // namespace plexa::providers
