/*
 * Drives the scripted server over real loopback connections with HttpClient and checks both ends:
 * what the client receives and what the server recorded. Each test builds its own server,
 * registers routes before sending, and then reads the reply or the records. The later tests cover
 * timing, where a client gives up or the server goes away in the middle of a reply. Their time
 * limits are spaced so that only the behaviour under test can meet them.
 */
#include "testing/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/http_client.hpp"

namespace plexa::testing {
namespace {

using namespace std::chrono_literals;
using base::HttpClient;
using base::HttpRequest;

TEST(FakeHttpServer, ListensOnLoopbackWithAnEphemeralPort) {
  FakeHttpServer a, b;
  EXPECT_GT(a.port(), 0);
  // Both servers are alive at the same moment, so they cannot have been given the same port.
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.url("/x"), "http://127.0.0.1:" + std::to_string(a.port()) + "/x");
  EXPECT_TRUE(a.cert_file().empty());
}

// Three requests meet two queued replies, so the third shows the last one repeating.
TEST(FakeHttpServer, RepliesInQueueOrderAndTheLastRepeats) {
  FakeHttpServer server;
  server.on("GET", "/r", Reply::text("first", 503));
  server.on("GET", "/r", Reply::text("second"));
  HttpClient client;
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(HttpRequest::get(server.url("/r")));
    // ok() here means that an HTTP answer arrived, whatever its status: the first round passes
    // this check with a 503.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    seen.push_back(std::to_string(r->status()) + " " + r->body);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"503 first", "200 second", "200 second"}));
}

TEST(FakeHttpServer, UnknownRoutesAre404AndStillRecorded) {
  FakeHttpServer server;
  server.on("GET", "/known", Reply::text("k"));
  HttpClient client;
  auto r = client.send(HttpRequest::post(server.url("/unknown?a=1"), "body"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status(), 404);
  // The query takes no part in route matching or in this message, yet the record below keeps it.
  EXPECT_EQ(r->body, "no route for POST /unknown");
  ASSERT_EQ(server.request_count(), 1u);
  auto rec = server.requests()[0];
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.path, "/unknown");
  EXPECT_EQ(rec.query, "a=1");
  EXPECT_EQ(rec.param("a"), "1");
  EXPECT_EQ(rec.body, "body");
  EXPECT_FALSE(rec.has_header("remote_addr"));  // httplib's own entries are left out
}

TEST(FakeHttpServer, HandlerComputesTheReply) {
  FakeHttpServer server;
  // The handler gets the recorded request, so the body "[1,2]" comes back wrapped as
  // {"got":[1,2]}, and the lower-case name finds the header sent as "Authorization".
  server.on("POST", "/echo", [](const RecordedRequest& r) {
    Reply reply = Reply::json("{\"got\":" + r.body + "}", 201);
    reply.headers.push_back({"X-Auth", r.header("authorization")});
    return reply;
  });
  HttpClient client;
  auto req = HttpRequest::post(server.url("/echo"), "[1,2]");
  req.header("Authorization", "Bearer t");
  auto r = client.send(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status(), 201);
  EXPECT_EQ(r->body, "{\"got\":[1,2]}");
  EXPECT_EQ(r->head.header("x-auth"), "Bearer t");
  EXPECT_EQ(r->head.header("content-type"), "application/json");
}

TEST(FakeHttpServer, StreamsChunkedOrWithContentLength) {
  FakeHttpServer server;
  Reply chunked = Reply::stream({"a", "b", "c"});
  // Copied before the flag changes, so the two routes differ only in how the body is framed.
  Reply sized = chunked;
  sized.chunked = false;
  server.on("GET", "/chunked", chunked);
  server.on("GET", "/sized", sized);
  HttpClient client;
  auto c = client.send(HttpRequest::get(server.url("/chunked")));
  auto s = client.send(HttpRequest::get(server.url("/sized")));
  ASSERT_TRUE(c.ok() && s.ok());
  EXPECT_EQ(c->body, "abc");
  EXPECT_EQ(s->body, "abc");
  EXPECT_EQ(c->head.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(c->head.header("content-length").has_value());
  // Three chunks of one byte each: the length is their total, 3.
  EXPECT_EQ(s->head.header("content-length"), "3");
  // Replies that ran to their end must not count as clients that left.
  EXPECT_EQ(server.disconnects(), 0);
}

TEST(FakeHttpServer, SeesAClientLeavingASilentReply) {
  FakeHttpServer server;
  server.on("GET", "/silent", Reply::silent(10s));
  HttpClient client;
  auto req = HttpRequest::get(server.url("/silent"));
  // Far shorter than the 10s silence, so the client gives up first. The 2s wait below also ends
  // before the silence would, so the server has to notice the closed connection while it is still
  // waiting.
  req.timeout = 200ms;
  EXPECT_FALSE(client.send(req).ok());
  EXPECT_TRUE(server.wait_for_disconnect(2s));
  EXPECT_EQ(server.disconnected_paths(), std::vector<std::string>{"/silent"});
}

TEST(FakeHttpServer, StopsPromptlyWithStalledReplies) {
  // Held by pointer so that the test can destroy the server while a reply is still running.
  auto server = std::make_unique<FakeHttpServer>();
  Reply stall = Reply::stream({"x"});
  stall.hold_forever = true;
  server->on("GET", "/stall", stall);
  HttpClient client;
  // The request blocks on the endless reply, so it needs its own thread. Being declared after the
  // client, the thread is joined before the client is destroyed.
  std::jthread reader([&] {
    auto req = HttpRequest::get(server->url("/stall"));
    req.timeout = 5s;
    (void)client.send(req);
  });
  // Once the request has been recorded, the reader is past its use of `server`, so the reset below
  // does not race with the url() call.
  ASSERT_TRUE(server->wait_for_requests(1, 2s));
  auto start = std::chrono::steady_clock::now();
  server.reset();
  // The bound is well below the reader's 5s timeout, so a stop that merely waited for the client
  // to leave would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(FakeHttpServer, HttpsUsesAFreshSelfSignedCertificate) {
  auto server = FakeHttpServer::https();
  server->on("GET", "/", Reply::text("tls"));
  EXPECT_TRUE(server->url().starts_with("https://127.0.0.1:"));
  ASSERT_TRUE(std::filesystem::exists(server->cert_file()));
  // The certificate is self-signed, so the client is handed it as its CA file in order to verify
  // the connection.
  HttpClient trusting(base::HttpClientOptions{.user_agent = std::nullopt, .use_env_proxy = true,
                                              .ca_file = server->cert_file().string()});
  auto r = trusting.send(HttpRequest::get(server->url("/")));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->body, "tls");
}

}  // namespace
}  // namespace plexa::testing
