#pragma once
// HTTP client over libcurl (OpenSSL build).
//
// One `HttpClient` is built once and shared (by reference or shared_ptr) by every
// thread: each request gets its own curl easy and multi handle, and the client
// shares only its DNS cache and TLS session cache between them, under a lock.
//
// Three ways to make a request, all blocking on the calling thread:
//
//   send(request, stop)    -> Result<HttpResponse>   head + whole body collected.
//   open(request, stop)    -> Result<HttpStream>     returns once the status line
//                             and headers of the final response arrived; the body
//                             is then pulled chunk by chunk:
//
//       auto stream = PLEXA_TRY(client.open(request, stop));
//       if (stream.status() != 200) ...            // head is known, body unread
//       while (auto chunk = PLEXA_TRY(stream.next_chunk(stop))) {
//         reader.feed(*chunk);                     // one piece as it arrived
//       }                                          // nullopt = the body ended
//
//                             There is no extra thread: next_chunk drives curl's
//                             multi interface until a chunk, the end or an error.
//                             A stream may move between threads but is used by
//                             one at a time. Dropping it (or close()) ends the
//                             transfer and closes the connection.
//   stream(request, on_head, on_chunk, stop)        push-style convenience over
//                             open(): callbacks run on the calling thread; either
//                             returning false stops the transfer (not an error).
//
// Abort: every call takes a std::stop_token. A stop request wakes the transfer
// at once (curl_multi_wakeup from a stop_callback; curl's xferinfo callback
// also checks the token), the connection is closed and the call fails with
// "request aborted". The token given to open() is kept by the stream and
// honoured by every later next_chunk() as well as the token passed there.
//
// Time-outs (all optional except connect): `timeout` bounds the whole exchange
// from the start to the last body byte; `connect_timeout` the TCP+TLS connect;
// `idle_timeout` the silence while waiting for the head or for the next chunk
// (measured from the later of the last byte received and the start of the
// current wait). Each fails with the reason "operation timed out".
//
// Errors are base::Error chains:
//   before the head:  "error sending request for url (URL)" : reason
//   while reading:    "error reading response body for url (URL)" : reason
// where reason is "operation timed out", "request aborted", "tcp connect
// error" : "Connection refused (os error 111)", or curl's own message (e.g.
// "SSL certificate problem: self-signed certificate"). The first message alone
// names the request; `is_timeout`, `is_aborted` and `is_connection_refused`
// classify an error without parsing it.
//
// Proxy: curl's own environment handling (http_proxy, https_proxy/HTTPS_PROXY,
// all_proxy, no_proxy/NO_PROXY). Loopback (localhost, 127.0.0.1, ::1) is always
// added to the no-proxy list, so local servers and tests are never proxied.
// TLS: peer and host verification are always on; a self-signed certificate is
// refused unless the client is built with that certificate as its trust store
// (`HttpClientOptions::ca_file`, meant for tests against FakeHttpServer::https()).
// Only http and https URLs are allowed (also for redirects).
// Responses are decompressed (gzip, deflate; the request advertises both)
// unless `decompress` is false.
//
// Bounds, enforced inside the transfer rather than on what was collected:
// - `max_body_bytes` counts decoded bytes as they are made; one past it ends
//   the transfer with "response body is larger than N bytes"
//   (`is_body_too_large`). A gzip body of 1 MB that inflates to 1 GiB stops
//   after N + 1 decoded bytes.
// - Bytes wait for the reader in a queue of at most 512 KiB (plus one decoded
//   piece of 64 KiB); past that curl is paused and reads nothing more from the
//   socket, and encoded bytes are decoded only as the reader makes room. A
//   stream's memory therefore does not grow with a reader that lags.
// - `timeout` is checked between decoded pieces and before every wait, so a
//   transfer never outlives it, however much its bytes inflate.
// - Header lines of one response: 300 KiB in all, curl's own bound ("Too
//   large response headers: N > 307200").
// `HttpClient::peak_held_bytes` reports the most one transfer held at once.
// router-core/BOUNDS.md lists every place outside bytes enter, with its bounds.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace plexa::base {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first value of header `name` (ASCII case-insensitive), or none.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order after curl's Host line
  std::string body;     // sent when non-empty, or always for POST/PUT/PATCH
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::optional<std::chrono::milliseconds> idle_timeout;
  bool follow_redirects = true;  // up to max_redirects; 301/302/303 turn POST into GET
  int max_redirects = 10;
  bool decompress = true;
  // Decoded body bytes the transfer may deliver; one more ends it with
  // "response body is larger than N bytes". Every caller outside tests states
  // one: it is what bounds the memory of send() and the work of a stream.
  std::optional<std::size_t> max_body_bytes;

  static HttpRequest get(std::string url);
  // POST with the given body and a Content-Type header.
  static HttpRequest post(std::string url, std::string body,
                          std::string content_type = "application/json");
  HttpRequest& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;      // of the final response, names as sent, in order
  std::string url;          // the effective URL after redirects
  std::chrono::steady_clock::time_point received_at;  // when the head was complete
  bool success() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
  int status() const { return head.status; }
};

class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;
  ~HttpStream();

  const HttpResponseHead& head() const;
  int status() const { return head().status; }

  // The next piece of the body, in arrival order and never empty; nullopt when
  // the body has ended. After an error every later call gives the same error;
  // after the end every later call gives nullopt.
  Result<std::optional<std::string>> next_chunk(std::stop_token stop = {});
  // True when next_chunk would answer without waiting: a piece has arrived,
  // the body ended or the transfer failed. Takes in what the connection
  // already holds, never waiting for more.
  bool ready();
  // The rest of the body (the transfer stops at the request's max_body_bytes).
  Result<std::string> read_to_string(std::stop_token stop = {});
  // Ends the transfer now and closes the connection; later next_chunk calls
  // give nullopt.
  void close();

  struct State;  // implementation detail
  explicit HttpStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

struct HttpClientOptions {
  std::optional<std::string> user_agent;  // no User-Agent header when none
  bool use_env_proxy = true;              // false: never use a proxy
  std::optional<std::string> ca_file;     // PEM file trusted instead of the system's store
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) const;
  Result<HttpStream> open(const HttpRequest& request, std::stop_token stop = {}) const;
  Result<HttpResponseHead> stream(const HttpRequest& request,
                                  const std::function<bool(const HttpResponseHead&)>& on_head,
                                  const std::function<bool(std::string_view)>& on_chunk,
                                  std::stop_token stop = {}) const;

  // The most body bytes one transfer of this client has held at once:
  // decoded bytes queued for its reader, encoded bytes waiting to be decoded
  // and a piece handed back to curl while paused. Not what a caller collects.
  std::size_t peak_held_bytes() const;

  struct Shared;  // implementation detail

 private:
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// Classification of the errors above (by their fixed reason messages).
bool is_timeout(const Error& error);
bool is_aborted(const Error& error);
bool is_connection_refused(const Error& error);
bool is_body_too_large(const Error& error);

}  // namespace plexa::base
