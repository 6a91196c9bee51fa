#pragma once
// A scripted HTTP server on 127.0.0.1 (ephemeral port) for tests, over
// cpp-httplib. It answers from routes you register, records every request, and
// can stream, stall and notice a client that went away.
//
//   plexa::testing::FakeHttpServer server;               // listening when built
//   server.on("GET", "/api/tags", {.status = 200,
//             .headers = {{"Content-Type", "application/json"}},
//             .body = R"({"models":[]})"});
//   server.on("POST", "/v1/chat/completions",
//             Reply::stream({"data: {\"a\":1}\n\n", "data: [DONE]\n\n"},
//                           std::chrono::milliseconds(5)));
//   client.get(server.url("/api/tags"));                // "http://127.0.0.1:PORT/api/tags"
//   auto reqs = server.requests();                       // every request so far
//   EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
//
// Routes match the method and the exact path (the query is ignored; it is
// recorded; HEAD requests use the GET route). Several registrations of one route form a queue: the n-th request
// gets the n-th reply and the last one repeats; `on(..., Handler)` computes a
// reply per request. A request without a route gets 404 with the body
// "no route for METHOD PATH" (and is recorded).
//
// A Reply is sent in phases:
//   1. `delay` of silence before the head (a silent server: the client sees no
//      status line);
//   2. the head: status, headers (Content-Type defaults to "text/plain");
//   3. the body: `body` whole, or when `chunks` is non-empty each chunk
//      written and flushed on its own with `chunk_delay` before each one after
//      the first, as chunked transfer encoding (default) or with a
//      Content-Length of their total (`chunked = false`);
//   4. `hold_after`: silence after the last chunk before the body ends (a
//      stalled stream); `hold_forever` never ends it (until the client leaves
//      or the server stops).
// While it waits (phases 1, 3 and 4) or writes, the server notices a client
// that closed the connection: the reply stops and disconnects() counts it, with
// the request's path in disconnected_paths(). wait_for_disconnect(timeout) blocks until one
// is seen. All waits end early when the server stops, so the destructor never
// hangs on a stalled reply.
//
// FakeHttpServer::https() serves the same over TLS with a self-signed
// certificate for 127.0.0.1/localhost made with openssl at start (its PEM file:
// cert_file(); a client that trusts it may pass it as its CA file).
//
// Up to 16 connections are served at once (each stalled reply holds one).
// Thread-safety: routes may be registered and records read from any thread
// while the server runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after '?', "" when none
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, sorted by name
  std::string body;
  // The first value of a header (case-insensitive name), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first value of a query parameter (percent-decoded), "" when absent.
  std::string param(std::string_view name) const;
  std::multimap<std::string, std::string> params;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::vector<std::string> chunks{};  // non-empty: streamed body (replaces `body`)
  std::chrono::milliseconds chunk_delay{0};
  bool chunked = true;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds hold_after{0};
  bool hold_forever = false;

  static Reply text(std::string body, int status = 200);
  static Reply json(std::string body, int status = 200);
  static Reply stream(std::vector<std::string> chunks,
                      std::chrono::milliseconds chunk_delay = std::chrono::milliseconds(0),
                      std::string content_type = "text/event-stream");
  // A reply whose head never comes for `silence` (the client should time out).
  static Reply silent(std::chrono::milliseconds silence);
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeHttpServer();  // plain HTTP
  static std::unique_ptr<FakeHttpServer> https();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string url(std::string_view path = "") const;
  std::string base_url() const { return url(); }
  // The certificate of an https() server; empty for plain HTTP.
  const std::filesystem::path& cert_file() const { return cert_file_; }

  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  void clear_routes();

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Blocks until at least `count` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  int disconnects() const;
  std::vector<std::string> disconnected_paths() const;
  bool wait_for_disconnect(std::chrono::milliseconds timeout) const;

  // Stops listening and ends every running reply; called by the destructor.
  void stop();

  struct Impl;  // implementation detail

 private:
  explicit FakeHttpServer(bool tls);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  std::filesystem::path cert_file_;
};

}  // namespace plexa::testing
