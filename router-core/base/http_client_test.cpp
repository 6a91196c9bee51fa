/*
 * Drives the HTTP client against an in-process fake server and checks what both ends saw: the
 * bytes, head and errors the client returns, and the requests and disconnects the server recorded.
 * The cases read replies in three ways: whole with send, piece by piece with open and next_chunk,
 * or pushed into callbacks with stream. Pauses, silences and held connections in the scripted
 * replies give the timing checks something to measure, so their millisecond bounds depend on those
 * delays. Threads that trigger a stop are joined before their timestamps are read. The last test
 * checks the status phrase functions and needs no server.
 */
#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/http_status.hpp"
#include "testing/compressed_body.hpp"
#include "testing/fake_http_server.hpp"

namespace plexa::base {
namespace {

using namespace std::chrono_literals;
using plexa::testing::FakeHttpServer;
using plexa::testing::Reply;
using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so 349.9 ms reads as 349. The clock is the steady one, so a
// change of the system time cannot upset the bounds below.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs the same 200 pieces through both ways of framing a body, since the end is found differently
// in each: by a last chunk, or by counting bytes.
TEST(HttpClient, ManySmallChunksArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case& c : {Case{"chunked", true}, Case{"content-length", false}}) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 200; ++i) {
      // The é takes two bytes in UTF-8, so a piece boundary on the wire may fall inside a
      // character. Comparing the joined bytes makes the test independent of where the splits fall.
      pieces.push_back("line " + std::to_string(i) + " é\n");
      expected += pieces.back();
    }
    Reply reply = Reply::stream(pieces, 1ms);
    reply.chunked = c.chunked;
    server.on("GET", "/stream", reply);

    HttpClient client;
    auto stream = client.open(HttpRequest::get(server.url("/stream")));
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    EXPECT_EQ(stream->status(), 200);
    std::string body;
    int chunks = 0;
    for (;;) {
      auto chunk = stream->next_chunk();
      ASSERT_TRUE(chunk.ok()) << chunk.error().to_string();
      // The end of the body is a successful result holding an empty optional, which keeps it apart
      // from a failure, caught by the line before.
      if (!*chunk) break;
      EXPECT_FALSE((*chunk)->empty());
      body += **chunk;
      ++chunks;
    }
    EXPECT_EQ(body, expected);
    // Neighbouring pieces may merge on the way, so the exact count is not fixed. More than 20 out
    // of 200 is enough to rule out a client that collects the body first.
    EXPECT_GT(chunks, 20) << "the body should arrive in pieces, not at once";
    // The end is sticky.
    auto again = stream->next_chunk();
    // Asking again after the end must give the same successful empty answer, not an error or a
    // wait.
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
  }
}

// Shows that open returns once the head is in, while the body is still being sent with 400 ms
// pauses.
TEST(HttpClient, HeadArrivesBeforeTheBody) {
  FakeHttpServer server;
  Reply reply = Reply::stream({"first", "second"}, 400ms);
  reply.headers.push_back({"X-Trace", "abc"});
  server.on("GET", "/slow", reply);
  HttpClient client;
  auto start = Clock::now();
  auto stream = client.open(HttpRequest::get(server.url("/slow")));
  ASSERT_TRUE(stream.ok()) << stream.error().to_string();
  // The bound lies 50 ms under the pause, so an open that waited through one pause would fail
  // here.
  EXPECT_LT(ms_since(start), 350);
  // The name is asked for in another case than the server sent it, so the lookup has to ignore
  // case.
  EXPECT_EQ(stream->head().header("x-trace"), "abc");
  EXPECT_EQ(stream->head().header("Content-Type"), "text/event-stream");
  std::string body = stream->read_to_string().value();
  EXPECT_EQ(body, "firstsecond");
  // Measured from the moment the head was received, the body must have taken at least one pause.
  // The 50 ms below 400 allow for timer differences between the two sides.
  EXPECT_GE(Clock::now() - stream->head().received_at, 350ms);
}

// ready() answers at once: false while the server is silent, true once a
// piece or the end has arrived, and then next_chunk does not wait.
TEST(HttpClient, ReadyNeverWaits) {
  FakeHttpServer server;
  server.on("GET", "/gaps", Reply::stream({"first", "second"}, 300ms));
  HttpClient client;
  auto stream = client.open(HttpRequest::get(server.url("/gaps")));
  ASSERT_TRUE(stream.ok()) << stream.error().to_string();
  std::string body;
  // Loops because the five bytes may come in more than one piece. A body that ran past them would
  // never match, and the end of the stream then fails the assertion instead of looping on.
  while (body != "first") {
    auto chunk = stream->next_chunk();
    ASSERT_TRUE(chunk.ok() && *chunk);
    body += **chunk;
  }
  auto asked = Clock::now();
  // Asked right after the first piece, about 300 ms before the next is due, so there is nothing to
  // take yet.
  EXPECT_FALSE(stream->ready());
  EXPECT_LT(ms_since(asked), 100);
  // The empty string stands for the end of the body: value_or below turns the empty optional of
  // the end into the same empty text.
  for (const char* piece : {"second", ""}) {
    SCOPED_TRACE(piece);
    // Bounds the polling, so a ready that stays false lets the test go on to its checks instead of
    // hanging.
    auto deadline = Clock::now() + 5s;
    while (!stream->ready() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The clock starts only after ready has answered, so the 100 ms bound covers next_chunk alone
    // and not the wait for the server.
    auto taken = Clock::now();
    auto chunk = stream->next_chunk();
    EXPECT_LT(ms_since(taken), 100);
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(chunk->value_or(""), piece);
  }
}

// Stops a transfer while the reader is blocked between pieces, and checks the error, the delay and
// that the connection is really closed.
TEST(HttpClient, AbortMidStreamReturnsPromptlyAndServerSeesDisconnect) {
  FakeHttpServer server;
  Reply reply = Reply::stream({"data: 1\n\n"});
  // Keeps the reply open after its one piece. Without it the body would end and the second
  // next_chunk would return the end instead of blocking.
  reply.hold_forever = true;
  server.on("POST", "/v1/chat", reply);

  HttpClient client;
  std::stop_source stop;
  auto stream = client.open(HttpRequest::post(server.url("/v1/chat"), "{}"), stop.get_token());
  ASSERT_TRUE(stream.ok()) << stream.error().to_string();
  auto first = stream->next_chunk();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(**first, "data: 1\n\n");

  // Written by the stopper thread and read by this one. It is declared before the thread so that
  // it outlives it, and it is read only after the join, which orders the two accesses.
  Clock::time_point stop_at;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop_at = Clock::now();
    stop.request_stop();
  });
  auto blocked = stream->next_chunk();  // blocks until the stop
  // Taken before the join, so that the time spent joining is not counted as the client's delay.
  const auto returned_at = Clock::now();
  stopper.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(is_aborted(blocked.error()));
  EXPECT_EQ(blocked.error().to_string(),
            "error reading response body for url (" + server.url("/v1/chat") + "): request aborted");
  EXPECT_LT(returned_at - stop_at, 300ms);
  // The stream and the client are still in scope here, so the disconnect comes from the abort and
  // not from a destructor closing the connection.
  EXPECT_TRUE(server.wait_for_disconnect(2s));
  EXPECT_EQ(server.disconnected_paths(), std::vector<std::string>{"/v1/chat"});
}

// The counterpart of the mid-stream abort: the stop comes before any head, so the error speaks of
// sending the request, not of reading the body.
TEST(HttpClient, StopBeforeTheHeadAbortsTheRequest) {
  FakeHttpServer server;
  server.on("GET", "/silent", Reply::silent(10s));
  HttpClient client;
  std::stop_source stop;
  Clock::time_point stop_at;
  std::jthread stopper([&] {
    // Waiting for the request to be recorded makes sure the stop hits a request in flight rather
    // than one that has not left yet.
    EXPECT_TRUE(server.wait_for_requests(1, 5s));  // the server is waiting in its silence
    std::this_thread::sleep_for(50ms);
    stop_at = Clock::now();
    stop.request_stop();
  });
  auto result = client.send(HttpRequest::get(server.url("/silent")), stop.get_token());
  const auto returned_at = Clock::now();
  stopper.join();
  EXPECT_LT(returned_at - stop_at, 300ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "error sending request for url (" + server.url("/silent") + "): request aborted");
  EXPECT_TRUE(server.wait_for_disconnect(2s));
}

// Crosses the two limits, total time and idle time, with the two phases in which they can expire,
// before the head and within the body. Each pair must give the same root message under the outer
// message of its phase.
TEST(HttpClient, TimeOutsSayTheyTimedOut) {
  FakeHttpServer server;
  server.on("GET", "/silent", Reply::silent(10s));
  Reply stall = Reply::stream({"one chunk\n"});
  stall.hold_forever = true;
  server.on("GET", "/stall", stall);
  HttpClient client;

  struct Case {
    const char* name;
    std::string path;
    // An empty optional leaves that limit unset, so each case has one limit that can end the
    // transfer.
    std::optional<std::chrono::milliseconds> total, idle;
    std::string outer;
  };
  const Case cases[] = {
      {"total, silent server", "/silent", 300ms, std::nullopt, "error sending request for url"},
      {"idle, silent server", "/silent", std::nullopt, 300ms, "error sending request for url"},
      {"total, stalled body", "/stall", 300ms, std::nullopt, "error reading response body for url"},
      {"idle, stalled body", "/stall", std::nullopt, 300ms, "error reading response body for url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = HttpRequest::get(server.url(c.path));
    request.timeout = c.total;
    request.idle_timeout = c.idle;
    auto start = Clock::now();
    auto result = client.send(request);
    auto elapsed = ms_since(start);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(is_timeout(result.error()));
    EXPECT_EQ(result.error().to_string(),
              c.outer + " (" + server.url(c.path) + "): operation timed out");
    // The limit is 300 ms. The lower bound shows that the client really waited, with 50 ms of
    // slack, and the upper one lies far below the 10 s silence, so the server cannot have ended
    // the request itself.
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 1500);
  }
}

// Sends the same request twice, first with default options and then with the server's own
// certificate given as the authority file.
TEST(HttpClient, SelfSignedHttpsIsRefused) {
  auto server = FakeHttpServer::https();
  server->on("GET", "/", Reply::text("secret"));
  HttpClient client;
  auto refused = client.send(HttpRequest::get(server->url("/")));
  ASSERT_FALSE(refused.ok());
  // The front of the chain is the outermost message, which names the url, and the root is the
  // innermost cause. The root's wording comes from the TLS side, so just one word of it is looked
  // for.
  EXPECT_EQ(refused.error().chain().front(), "error sending request for url (" + server->url("/") + ")");
  EXPECT_NE(refused.error().root().find("certificate"), std::string::npos) << refused.error().to_string();

  // The same server is fine for a client that trusts its certificate, so the
  // refusal above is the verification, not a broken server.
  HttpClientOptions trust;
  trust.ca_file = server->cert_file().string();
  HttpClient trusting(trust);
  auto ok = trusting.send(HttpRequest::get(server->url("/")));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->body, "secret");
}

// Checks that a refused connection is told apart from a timeout and that its whole message chain
// is fixed, down to the system error. 111 is the number of that error on Linux, so the text is
// tied to the platform.
TEST(HttpClient, ConnectionRefusedIsRecognised) {
  int port;
  {
    // The server lives just long enough to be given a free port. Once the scope ends nothing
    // listens there, so a connection to that port is refused.
    FakeHttpServer server;
    port = server.port();
  }
  HttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/tags";
  auto result = client.send(HttpRequest::get(url));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(is_connection_refused(result.error()));
  EXPECT_FALSE(is_timeout(result.error()));
  EXPECT_EQ(result.error().chain().front(), "error sending request for url (" + url + ")");
  EXPECT_EQ(result.error().to_string(),
            "error sending request for url (" + url + "): tcp connect error: Connection refused (os error 111)");
}

// One full exchange checked from both sides: first what the client made of the response, then what
// the server recorded of the request.
TEST(HttpClient, SendsMethodHeadersBodyAndReadsStatusAndHeaders) {
  FakeHttpServer server;
  Reply reply = Reply::json(R"({"error":"nope"})", 429);
  reply.headers.push_back({"Retry-After", "7"});
  reply.headers.push_back({"X-Multi", "a"});
  reply.headers.push_back({"X-Multi", "b"});
  server.on("POST", "/v1/messages", reply);
  HttpClient client(HttpClientOptions{.user_agent = "plexa-test/1", .ca_file = std::nullopt});
  HttpRequest request = HttpRequest::post(server.url("/v1/messages?beta=true&x=%20y"), R"({"a":1})");
  request.header("x-api-key", "k-123").header("anthropic-version", "2023-06-01");
  auto response = client.send(request);
  // A 429 is still a completed transfer, so the result is ok and the status has to be looked at
  // separately. success() is what turns false.
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_EQ(response->status(), 429);
  EXPECT_FALSE(response->head.success());
  EXPECT_EQ(response->body, R"({"error":"nope"})");
  EXPECT_EQ(response->head.header("retry-after"), "7");
  EXPECT_EQ(response->head.header("CONTENT-TYPE"), "application/json");
  int multi = 0;
  // Repeated headers must stay separate entries in the order list rather than be joined into one.
  // The comparison is exact, so the list also has to keep the case the server sent.
  for (const auto& h : response->head.headers) multi += h.name == "X-Multi";
  EXPECT_EQ(multi, 2);

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/messages");
  // The query is recorded as it was sent, with %20 still escaped, which shows that the client did
  // not rewrite it. param then decodes the same part into a space.
  EXPECT_EQ(r.query, "beta=true&x=%20y");
  EXPECT_EQ(r.param("x"), " y");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.header("X-Api-Key"), "k-123");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  // The test sets no content type itself, so this one has to come from building the request with
  // post.
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("user-agent"), "plexa-test/1");
  // curl can add an Expect header to requests with a body and then hold the body back for an
  // interim answer, so its absence is checked.
  EXPECT_FALSE(r.has_header("expect"));
}

TEST(HttpClient, MethodsAndBodies) {
  FakeHttpServer server;
  // Each route answers with its own method name, so the response body proves which route was hit.
  // HEAD gets no route here, and its case relies on the fake server answering it all the same.
  for (const char* m : {"GET", "PUT", "PATCH", "DELETE"}) server.on(m, "/x", Reply::text(m));
  HttpClient client;
  struct Case {
    std::string method, body;
    bool body_sent;
  };
  const Case cases[] = {{"GET", "", false}, {"PUT", "put-body", true}, {"PATCH", "{}", true},
                        {"DELETE", "", false}, {"HEAD", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Starts from a GET and overwrites method and body, so the client has to go by these fields
    // and not by the function that built the request.
    HttpRequest request = HttpRequest::get(server.url("/x"));
    request.method = c.method;
    request.body = c.body;
    auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error().to_string();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->body, c.method == "HEAD" ? "" : c.method);
    // The server collects requests over the whole loop, so the newest entry is the one that
    // belongs to this case.
    auto last = server.requests().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.body, c.body);
    if (c.body_sent) { EXPECT_FALSE(last.has_header("content-type")); }  // no form type made up by curl
  }
}

// Sends the same request with redirects followed and not followed. In the first case the head must
// carry the url that answered, not the one that was asked for.
TEST(HttpClient, FollowsRedirectsAndReportsTheFinalUrl) {
  FakeHttpServer server;
  Reply moved;
  moved.status = 302;
  // The target is a bare path, so the client has to resolve it against the url of the first
  // request.
  moved.headers = {{"Location", "/final"}};
  server.on("GET", "/start", moved);
  server.on("GET", "/final", Reply::text("here"));
  HttpClient client;
  auto response = client.send(HttpRequest::get(server.url("/start")));
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->body, "here");
  EXPECT_EQ(response->head.url, server.url("/final"));

  HttpRequest no_follow = HttpRequest::get(server.url("/start"));
  // With following off, the 302 is an ordinary response: the result is ok and the Location header
  // is left for the caller to read.
  no_follow.follow_redirects = false;
  auto raw = client.send(no_follow);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->status(), 302);
  EXPECT_EQ(raw->head.header("location"), "/final");
}

// A callback that returns false ends the transfer early, and that counts as success: stream still
// returns the head.
TEST(HttpClient, PushStyleCallbackCanStopTheTransfer) {
  FakeHttpServer server;
  Reply reply = Reply::stream({"a", "b", "c", "d", "e"}, 50ms);
  // The server would keep the connection open after its last piece, so the disconnect checked at
  // the end must come from the client.
  reply.hold_forever = true;
  server.on("GET", "/s", reply);
  HttpClient client;
  std::string seen;
  int heads = 0;
  auto head = client.stream(
      HttpRequest::get(server.url("/s")),
      [&](const HttpResponseHead& h) {
        ++heads;
        return h.status == 200;
      },
      [&](std::string_view chunk) {
        seen += chunk;
        // After "a" the size is 1 and the transfer goes on; after "b" it is 2 and the answer is
        // false, so "c" must not be delivered.
        return seen.size() < 2;
      });
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(seen, "ab");
  EXPECT_TRUE(server.wait_for_disconnect(2s));
}

// The simple form of the limit, with 5000 plain bytes against 1000, read through send.
TEST(HttpClient, BodyLimit) {
  FakeHttpServer server;
  server.on("GET", "/big", Reply::text(std::string(5000, 'x')));
  HttpClient client;
  HttpRequest request = HttpRequest::get(server.url("/big"));
  request.max_body_bytes = 1000;
  auto result = client.send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().root(), "response body is larger than 1000 bytes");
}

// Bodies are bound inside the transfer, by their decoded bytes: a small gzip
// answer that inflates to a gigabyte stops one byte past the bound, and what
// waits for the reader stays under the queue's bound whatever the body.
TEST(HttpClient, BodiesAreBoundAsTheyAreDecoded) {
  constexpr std::size_t kMiB = 1u << 20;
  constexpr std::size_t kHeldBound = 1 * kMiB;  // queue of 512 KiB, a piece, curl's buffer
  const std::string gib = plexa::testing::gzip_zeros(1024);
  // Guards the test data: if the compressed body were large itself, the gzip cases would not show
  // that the bound counts decoded bytes.
  ASSERT_LT(gib.size(), 2 * kMiB);
  const std::string small = plexa::testing::gzip_zeros(3);
  auto gzipped = [](const std::string& body) {
    return Reply{.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}},
                 .body = body};
  };
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::size_t> bound;
    std::optional<std::size_t> whole;  // the body read whole, of this size; else the bound's error
  };
  // The second case sets the bound to exactly the decoded size, 3 MiB, and expects the whole body,
  // so a body equal to the bound is allowed and only the next byte is too much.
  const Case cases[] = {
      {"gzip past the bound", gzipped(gib), 1'000'000, std::nullopt},
      {"gzip within the bound", gzipped(small), 3 * kMiB, 3 * kMiB},
      {"gzip with no bound", gzipped(small), std::nullopt, 3 * kMiB},
      {"plain past the bound", Reply{.body = std::string(2 * kMiB, 'x')}, 1'000'000, std::nullopt},
      {"plain with no bound", Reply{.body = std::string(2 * kMiB, 'x')}, std::nullopt, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.on("GET", "/body", c.reply);
    // A new client for each case, so that the peak read at the end belongs to this case alone.
    HttpClient client;
    HttpRequest request = HttpRequest::get(server.url("/body"));
    request.max_body_bytes = c.bound;
    auto stream = client.open(request);
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    std::size_t total = 0;
    bool zeros = true;
    Status status = ok();
    for (;;) {
      auto chunk = stream->next_chunk();
      if (!chunk.ok()) {
        // Keeps the error past the loop, because a failing case must also be checked for how much
        // it delivered before it failed.
        status = std::move(chunk).take_error();
        break;
      }
      if (!*chunk) break;
      total += (*chunk)->size();
      // Only the gzip cases carry headers, which is how they are told from the plain ones here.
      // Their content is all zero bytes, while the plain bodies are made of x.
      if (c.reply.headers.size() > 0) zeros = zeros && (*chunk)->find_first_not_of('\0') == std::string::npos;
    }
    if (c.whole) {
      EXPECT_TRUE(status.ok()) << status.error().to_string();
      EXPECT_EQ(total, *c.whole);
      EXPECT_TRUE(zeros);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_TRUE(is_body_too_large(status.error()));
      EXPECT_EQ(status.error().to_string(), "error reading response body for url (" + server.url("/body") +
                                                "): response body is larger than 1000000 bytes");
      // Pieces handed out before the failure must themselves stay within the bound, so a caller
      // that adds them up never holds more than it allowed.
      EXPECT_LE(total, *c.bound);
    }
    EXPECT_LT(client.peak_held_bytes(), kHeldBound);
  }
}

// Header lines are bound in all, not only one by one.
TEST(HttpClient, HeadersAreBound) {
  FakeHttpServer server;
  Reply reply = Reply::text("body");
  // 160 lines of 8000 bytes make about 1.28 MB of headers, while each line on its own stays
  // modest.
  for (int i = 0; i < 160; ++i) reply.headers.push_back({"X-Filler-" + std::to_string(i), std::string(8000, 'h')});
  server.on("GET", "/fat", reply);
  HttpClient client;
  auto response = client.send(HttpRequest::get(server.url("/fat")));
  ASSERT_FALSE(response.ok());
  // The failure falls before the head is complete, so it is reported as an error of sending and
  // not of reading the body.
  EXPECT_EQ(response.error().chain().front(), "error sending request for url (" + server.url("/fat") + ")");
  EXPECT_TRUE(response.error().root().starts_with("Too large response headers")) << response.error().to_string();
}

// However far a body inflates, the transfer ends at the request's limit.
TEST(HttpClient, InflatingNeverOutlivesTheTimeout) {
  FakeHttpServer server;
  server.on("GET", "/gib", Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = plexa::testing::gzip_zeros(1024)});
  HttpClient client;
  HttpRequest request = HttpRequest::get(server.url("/gib"));
  request.timeout = 300ms;
  std::size_t total = 0;
  // No head callback is given, and the body callback accepts every piece, so the time limit is
  // what has to end this transfer.
  auto head = client.stream(request, nullptr, [&](std::string_view chunk) {
    total += chunk.size();
    return true;
  });
  ASSERT_FALSE(head.ok()) << total;
  EXPECT_TRUE(is_timeout(head.error())) << head.error().to_string();
  // The full body is 2^30 bytes. Fewer delivered shows that the transfer was cut while it was
  // still inflating.
  EXPECT_LT(total, std::size_t{1} << 30);
}

// A proxy from the environment is never used for loopback: the proxy below
// does not exist, so the request only succeeds when it goes direct.
TEST(HttpClient, LoopbackIsNeverProxied) {
  FakeHttpServer server;
  server.on("GET", "/direct", Reply::text("direct"));
  struct Env {
    const char* name;
    std::optional<std::string> old;
  };
  // The environment belongs to the whole process, so the old values are kept and put back for the
  // tests that run later. An empty optional records a variable that was not set, which must be
  // removed rather than set to an empty string.
  std::vector<Env> saved;
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "all_proxy", "no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Built after the variables are set, so the proxy settings are in place whether they are read on
  // construction or on each request. The exemption lists are cleared as well, or one that names
  // loopback would let the test pass for the wrong reason.
  HttpClient client;
  auto response = client.send(HttpRequest::get(server.url("/direct")));
  // Restored before the assertion, because a failing ASSERT returns from the test at once and
  // would leave the changed environment behind.
  for (const auto& e : saved) {
    if (e.old) ::setenv(e.name, e.old->c_str(), 1);
    else ::unsetenv(e.name);
  }
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_EQ(response->body, "direct");
}

// curl can read file urls itself, so the client has to restrict the schemes. The refusal comes
// back as an ordinary send error that names the url.
TEST(HttpClient, OnlyHttpSchemes) {
  HttpClient client;
  auto result = client.send(HttpRequest::get("file:///etc/passwd"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain().front(), "error sending request for url (file:///etc/passwd)");
}

// Eight threads share one client, and each request carries a number of its own that the server
// echoes. An answer delivered to the wrong thread would therefore not match.
TEST(HttpClient, SharedBetweenThreads) {
  FakeHttpServer server;
  server.on("GET", "/n", [](const plexa::testing::RecordedRequest& r) { return Reply::text(r.param("i")); });
  HttpClient client;
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Thread 7 asks for 700 to 709, for example, so no two of the 80 requests share a value.
        std::string v = std::to_string(t * 100 + i);
        auto r = client.send(HttpRequest::get(server.url("/n?i=" + v)));
        if (r.ok() && r->body == v) ++good;
      }
    });
  }
  // Destroying the threads joins them, so the count is final when it is read and no thread still
  // uses the local variables.
  threads.clear();
  EXPECT_EQ(good.load(), 80);
}

// Codes without a phrase give an empty optional in one function and a placeholder text in the
// other, so both are checked for each code.
TEST(HttpStatus, ReasonPhrases) {
  struct Case {
    int code;
    std::optional<std::string_view> phrase;
    std::string text;
  };
  const Case cases[] = {
      {200, "OK", "200 OK"},
      {401, "Unauthorized", "401 Unauthorized"},
      {404, "Not Found", "404 Not Found"},
      {429, "Too Many Requests", "429 Too Many Requests"},
      {500, "Internal Server Error", "500 Internal Server Error"},
      {203, "Non Authoritative Information", "203 Non Authoritative Information"},
      {418, "I'm a teapot", "418 I'm a teapot"},
      {299, std::nullopt, "299 <unknown status code>"},
      {103, std::nullopt, "103 <unknown status code>"},
      {999, std::nullopt, "999 <unknown status code>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(http_reason_phrase(c.code), c.phrase);
    EXPECT_EQ(http_status_text(c.code), c.text);
  }
}

}  // namespace
}  // namespace plexa::base
