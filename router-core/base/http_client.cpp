#include "base/http_client.hpp"

#include <curl/curl.h>

#include <atomic>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/body_decoder.hpp"

namespace plexa::base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimedOut = "operation timed out";
constexpr std::string_view kAborted = "request aborted";

// What one transfer may hold for a reader that lags: past this many decoded
// bytes waiting, curl is paused and reads no more from the socket.
constexpr std::size_t kQueueBytes = 512u << 10;
// Decoded bytes are made in pieces of at most this size, as the reader asks.
constexpr std::size_t kDecodeStep = 64u << 10;
constexpr std::string_view kBodyTooLarge = "response body is larger than ";

std::string os_error_text(int err) {
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "Unknown error " + std::to_string(err);
  return text + " (os error " + std::to_string(err) + ")";
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The no-proxy list: the environment's, plus loopback always.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      list += ',';
      list += value;
      break;
    }
  }
  return list;
}

}  // namespace

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post(std::string url, std::string body, std::string content_type) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  return r;
}

bool is_timeout(const Error& error) {
  for (const auto& m : error.chain())
    if (m == kTimedOut) return true;
  return false;
}

bool is_aborted(const Error& error) {
  for (const auto& m : error.chain())
    if (m == kAborted) return true;
  return false;
}

bool is_body_too_large(const Error& error) {
  for (const auto& m : error.chain())
    if (m.starts_with(kBodyTooLarge)) return true;
  return false;
}

bool is_connection_refused(const Error& error) {
  const std::string refused = os_error_text(ECONNREFUSED);
  for (const auto& m : error.chain())
    if (m == refused) return true;
  return false;
}

// ---------------------------------------------------------------- shared state

// The DNS and TLS session caches shared by all requests of one client; curl
// calls the lock functions around every use from any thread.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks;
  std::atomic<std::size_t> peak_held{0};

  void note_held(std::size_t bytes) {
    std::size_t seen = peak_held.load(std::memory_order_relaxed);
    while (bytes > seen && !peak_held.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
  }

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// ---------------------------------------------------------------- one transfer

// One request: an easy handle inside its own multi handle, driven by pump()
// on whichever thread calls open()/next_chunk(). Never used by two threads at
// once; only the stop callbacks touch it from outside (curl_multi_wakeup,
// which is thread-safe).
struct HttpStream::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string url;
  std::stop_token open_stop;
  const std::stop_token* call_stop = nullptr;  // the token of the current wait
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::size_t> max_body_bytes;
  std::optional<Clock::time_point> deadline;  // from the request's timeout
  bool follow_redirects = true;
  bool decompress = true;
  HttpClient::Shared* shared = nullptr;

  HttpResponseHead head;
  bool head_complete = false;
  int block_status = 0;      // status of the header block being read
  HttpHeaders block_headers;

  std::deque<std::string> chunks;
  std::size_t queued_bytes = 0;   // in `chunks`
  std::unique_ptr<BodyDecoder> decoder;  // chosen at the first body byte
  std::size_t body_bytes = 0;     // decoded bytes so far, against max_body_bytes
  bool paused = false;            // curl holds a piece we handed back
  std::size_t paused_piece = 0;   // its size
  bool done = false;
  std::optional<Error> error;
  Clock::time_point last_activity = Clock::now();

  ~State() { release(); }

  void release() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    easy = nullptr;
    multi = nullptr;
    header_list = nullptr;
  }

  bool stop_requested() const {
    return open_stop.stop_requested() || (call_stop != nullptr && call_stop->stop_requested());
  }

  std::string outer_message() const {
    return (head_complete ? "error reading response body for url (" : "error sending request for url (") +
           url + ")";
  }

  void fail(Error inner) {
    if (error) return;
    error = std::move(inner).context(outer_message());
    done = true;  // pump() then releases the handles, closing the connection
  }

  void finish(CURLcode code) {
    if (code == CURLE_OK) {
      if (!head_complete) complete_head_from_info();
      done = true;
      return;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK || stop_requested()) {
      fail(Error(std::string(kAborted)));
      return;
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      fail(Error(std::string(kTimedOut)));
      return;
    }
    if (code == CURLE_COULDNT_CONNECT) {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno == ECONNREFUSED) {
        fail(Error(os_error_text(ECONNREFUSED)).context("tcp connect error"));
        return;
      }
    }
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    fail(Error(std::move(reason)));
  }

  void complete_head_from_info() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    head.headers = std::move(block_headers);
    set_effective_url();
    head.received_at = Clock::now();
    head_complete = true;
  }

  void set_effective_url() {
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    head.url = effective != nullptr ? effective : url;
  }

  void on_header_line(std::string_view line) {
    last_activity = Clock::now();
    if (head_complete) return;  // trailers
    if (line.starts_with("HTTP/")) {
      block_headers.clear();
      block_status = 0;
      return;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
      // End of one header block: final unless it is an interim (1xx) answer
      // or a redirect curl is about to follow.
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      block_status = static_cast<int>(code);
      bool interim = code >= 100 && code < 200;
      bool redirect = follow_redirects && code >= 300 && code < 400 && code != 304 &&
                      find_header(block_headers, "location").has_value();
      if (interim || redirect) {
        block_headers.clear();
        return;
      }
      head.status = block_status;
      head.headers = std::move(block_headers);
      block_headers.clear();
      set_effective_url();
      head.received_at = Clock::now();
      head_complete = true;
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !block_headers.empty()) {
      block_headers.back().value += ' ';
      block_headers.back().value += content;
      return;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return;
    block_headers.push_back({std::string(trim(content.substr(0, colon))),
                             std::string(trim(content.substr(colon + 1)))});
  }

  static size_t header_cb(char* data, size_t size, size_t count, void* user) {
    static_cast<State*>(user)->on_header_line(std::string_view(data, size * count));
    return size * count;
  }

  std::size_t held() const { return queued_bytes + (decoder ? decoder->pending() : 0) + paused_piece; }
  void note_held() const { shared->note_held(held()); }

  bool deadline_passed() const { return deadline && Clock::now() >= *deadline; }

  // Decodes what is pending into the queue while the reader has room, each
  // piece counted against the body bound before it is queued. One byte past
  // the bound is decoded to tell a body of exactly the bound from a larger one.
  void decode() {
    while (!error && decoder && decoder->has_input() && queued_bytes < kQueueBytes) {
      if (deadline_passed()) {
        fail(Error(std::string(kTimedOut)));
        return;
      }
      std::size_t step = kDecodeStep;
      if (max_body_bytes) step = std::min(step, *max_body_bytes - body_bytes + 1);
      std::string piece;
      if (auto taken = decoder->take(piece, step); !taken.ok()) {
        fail(std::move(taken).take_error());
        return;
      }
      if (piece.empty()) {
        if (decoder->has_input()) fail(Error("the response body could not be decompressed"));
        return;
      }
      body_bytes += piece.size();
      if (max_body_bytes && body_bytes > *max_body_bytes) {
        fail(Error(std::string(kBodyTooLarge) + std::to_string(*max_body_bytes) + " bytes"));
        return;
      }
      queued_bytes += piece.size();
      chunks.push_back(std::move(piece));
      note_held();
    }
  }

  // Decodes what waits and lets curl go on once the reader has made room.
  void resume() {
    decode();
    if (done || !paused || (decoder && decoder->has_input()) || queued_bytes >= kQueueBytes) return;
    paused = false;
    CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT);  // may hand the piece back to write_cb at once
    if (rc != CURLE_OK) finish(rc);
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    const size_t n = size * count;
    self->last_activity = Clock::now();
    if (!self->head_complete) self->complete_head_from_info();
    if (self->done) return 0;
    if (!self->decoder) {
      // Several Content-Encoding lines make one list, as if joined by commas.
      std::string codings;
      for (const auto& h : self->head.headers)
        if (self->decompress && iequals(h.name, "content-encoding")) codings += (codings.empty() ? "" : ", ") + h.value;
      auto decoder = BodyDecoder::for_encoding(codings);
      if (!decoder.ok()) {
        self->fail(std::move(decoder).take_error());
        return 0;
      }
      self->decoder = std::move(*decoder);
    }
    // A reader that lags pauses the transfer: curl keeps this piece and reads
    // nothing more until resume().
    if (self->decoder->has_input() || self->queued_bytes >= kQueueBytes) {
      self->paused = true;
      self->paused_piece = n;
      self->note_held();
      return CURL_WRITEFUNC_PAUSE;
    }
    self->paused_piece = 0;
    self->decoder->give(std::string_view(data, n));
    self->note_held();
    self->decode();
    return self->error ? 0 : n;
  }

  static int xferinfo_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<State*>(user)->stop_requested() ? 1 : 0;
  }

  // Drives the transfer until the head is complete (until_head) or a chunk is
  // queued, or the transfer ended or failed.
  void pump(const std::stop_token& extra, bool until_head) {
    {
      // The callbacks may run on another thread while this one waits; `multi`
      // stays valid until they are gone (their destructors wait for a running one).
      CURLM* m = multi;
      auto wake = [m] { curl_multi_wakeup(m); };
      std::stop_callback on_open_stop(open_stop, wake);
      std::stop_callback on_call_stop(extra, wake);
      pump_loop(extra, until_head);
    }
    if (done) release();  // ended or failed: close the connection now
  }

  // One round of curl's work without waiting: what the socket holds is read.
  // False when the transfer ended or failed.
  bool perform_once() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      fail(Error(curl_multi_strerror(mc)));
      return false;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
      if (done) break;
    }
    return !done;
  }

  void pump_loop(const std::stop_token& extra, bool until_head) {
    call_stop = &extra;
    const Clock::time_point wait_start = Clock::now();
    auto satisfied = [&] { return until_head ? head_complete : !chunks.empty(); };

    while (!done && !satisfied()) {
      if (stop_requested()) {
        fail(Error(std::string(kAborted)));
        break;
      }
      if (deadline_passed()) {
        fail(Error(std::string(kTimedOut)));
        break;
      }
      resume();
      if (done || satisfied()) break;
      if (!perform_once() || satisfied()) break;
      int wait_ms = 1000;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, wait_ms));
      }
      if (idle_timeout) {
        auto since = std::max(last_activity, wait_start);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(since + *idle_timeout - Clock::now());
        if (left.count() <= 0) {
          fail(Error(std::string(kTimedOut)));
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    call_stop = nullptr;
  }
};

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

const HttpResponseHead& HttpStream::head() const { return state_->head; }

Result<std::optional<std::string>> HttpStream::next_chunk(std::stop_token stop) {
  State& s = *state_;
  for (;;) {
    if (!s.chunks.empty()) {
      std::string chunk = std::move(s.chunks.front());
      s.chunks.pop_front();
      s.queued_bytes -= chunk.size();
      return std::optional<std::string>(std::move(chunk));
    }
    if (s.error) return *s.error;
    if (s.done) {
      // The transfer may have ended with encoded bytes still to decode.
      if (!s.decoder || !s.decoder->has_input()) return std::optional<std::string>{};
      s.decode();
      continue;
    }
    s.pump(stop, false);
  }
}

bool HttpStream::ready() {
  State& s = *state_;
  if (!s.chunks.empty() || s.done) return true;
  if (s.stop_requested()) return true;  // next_chunk fails at once
  s.resume();
  if (s.chunks.empty() && !s.done) s.perform_once();
  if (s.done) s.release();
  return !s.chunks.empty() || s.done;
}

Result<std::string> HttpStream::read_to_string(std::stop_token stop) {
  // The transfer itself stops at the request's max_body_bytes.
  std::string body;
  while (auto chunk = PLEXA_TRY(next_chunk(stop))) body += *chunk;
  return body;
}

void HttpStream::close() {
  State& s = *state_;
  s.chunks.clear();
  s.queued_bytes = 0;
  s.decoder.reset();
  s.done = true;
  s.release();
}

// ---------------------------------------------------------------- client

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  shared_ = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::peak_held_bytes() const { return shared_->peak_held.load(std::memory_order_relaxed); }

Result<HttpStream> HttpClient::open(const HttpRequest& request, std::stop_token stop) const {
  auto state = std::make_unique<HttpStream::State>();
  HttpStream::State& s = *state;
  s.url = request.url;
  s.open_stop = stop;
  s.idle_timeout = request.idle_timeout;
  s.max_body_bytes = request.max_body_bytes;
  if (request.timeout) s.deadline = Clock::now() + *request.timeout;
  s.follow_redirects = request.follow_redirects;
  s.decompress = request.decompress;
  s.shared = shared_.get();
  s.easy = curl_easy_init();
  s.multi = curl_multi_init();
  if (s.easy == nullptr || s.multi == nullptr) {
    return Error("could not create a curl handle").context(s.outer_message());
  }
  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file->c_str());
  if (options_.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent->c_str());
  if (options_.use_env_proxy) {
    const std::string no_proxy = no_proxy_list();
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());  // curl copies option strings
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Bodies are decoded here, not by curl, so that decoding goes no faster
  // than the reader and stops at the body bound.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // A streamed answer is read in fewer, larger pieces than curl's 16 KiB
  // default; a piece is still handed on as soon as it arrived.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);

  const std::string& method = request.method;
  const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool has_content_type = false, has_expect = false, has_accept_encoding = false;
  for (const auto& h : request.headers) {
    if (iequals(h.name, "content-type")) has_content_type = true;
    if (iequals(h.name, "expect")) has_expect = true;
    if (iequals(h.name, "accept-encoding")) has_accept_encoding = true;
    // "Name;" is curl's spelling of a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    s.header_list = curl_slist_append(s.header_list, line.c_str());
  }
  if (!has_expect) s.header_list = curl_slist_append(s.header_list, "Expect:");
  if (request.decompress && !has_accept_encoding)
    s.header_list = curl_slist_append(s.header_list, "Accept-Encoding: gzip, deflate");
  if (sends_body && !has_content_type) s.header_list = curl_slist_append(s.header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStream::State::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStream::State::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpStream::State::xferinfo_cb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  CURLMcode mc = curl_multi_add_handle(s.multi, e);
  if (mc != CURLM_OK) return Error(curl_multi_strerror(mc)).context(s.outer_message());

  s.pump(stop, true);
  if (!s.head_complete) {
    if (s.error) return *s.error;
    return Error("the connection closed before a response arrived").context(s.outer_message());
  }
  return HttpStream(std::move(state));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  HttpStream stream = PLEXA_TRY(open(request, stop));
  HttpResponse response;
  response.body = PLEXA_TRY(stream.read_to_string(stop));
  response.head = stream.head();
  return response;
}

Result<HttpResponseHead> HttpClient::stream(const HttpRequest& request,
                                            const std::function<bool(const HttpResponseHead&)>& on_head,
                                            const std::function<bool(std::string_view)>& on_chunk,
                                            std::stop_token stop) const {
  HttpStream stream = PLEXA_TRY(open(request, stop));
  if (on_head && !on_head(stream.head())) {
    stream.close();
    return stream.head();
  }
  for (;;) {
    auto chunk = PLEXA_TRY(stream.next_chunk(stop));
    if (!chunk) break;
    if (on_chunk && !on_chunk(*chunk)) {
      stream.close();
      break;
    }
  }
  return stream.head();
}

}  // namespace plexa::base
