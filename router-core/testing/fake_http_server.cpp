/*
 * Runs a real httplib server on a loopback port for tests, records what arrives and answers from
 * the routes a test registers. Each request reaches Impl::handle on a worker thread, which records
 * it, picks a reply, waits out its delay, and sends the body whole or through a provider that
 * pauses between chunks. Routes, recorded requests, disconnects and the stopping flag are shared
 * by the workers and the test under one mutex, and a condition variable wakes whoever waits on
 * them. Stopping sets the flag before it ends httplib, so that paused workers can leave.
 */
#include "testing/fake_http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::testing {
namespace {

using namespace std::chrono_literals;

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Ports come back in host byte order, as httplib reports them. Other families, such as Unix
// sockets, give -1 and so match no connection.
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// httplib does not hand the connection's socket to a handler; find it by its
// two ports so a waiting reply can notice the client closing the connection.
int find_socket(int local_port, int remote_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which aren't numbers, and the descriptor that reads this very directory.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    // A listening socket has no peer, so it fails here and is passed over.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // A client in the same process owns a socket with the same two ports the other way round.
    // Comparing local with local and peer with peer picks the server's end; the remote port tells
    // apart connections that share the server's port.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool peer_closed(int fd) {
  // When find_socket found nothing, the client counts as still there and a pause runs its full
  // time.
  if (fd < 0) return false;
  // POLLRDHUP tells that the peer has shut down its sending side even while unread bytes are
  // waiting. The zero timeout makes this a look, not a wait.
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  // Peeking leaves a following request's bytes in place for httplib; a result of 0 means the
  // stream has ended.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

// ---------------------------------------------------------------- records

std::string RecordedRequest::header(std::string_view name) const {
  // handle stores names in lower case, so only the name asked for needs lowering. A missing header
  // and an empty one both give empty text; has_header tells them apart.
  const std::string key = lower(name);
  for (const auto& [n, v] : headers)
    if (n == key) return v;
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [n, v] : headers)
    if (n == key) return true;
  return false;
}

std::string RecordedRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::stream(std::vector<std::string> chunks, std::chrono::milliseconds chunk_delay,
                    std::string content_type) {
  Reply r;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.chunks = std::move(chunks);
  r.chunk_delay = chunk_delay;
  return r;
}

// The silence is just a delay before an otherwise default reply, so a client that waits longer
// than this still gets an answer.
Reply Reply::silent(std::chrono::milliseconds silence) {
  Reply r;
  r.delay = silence;
  return r;
}

// ---------------------------------------------------------------- server

struct FakeHttpServer::Impl {
  // A route answers either from its list of replies or from its handler. Each overload of on
  // clears the other kind, and served counts how many replies the list has given out.
  struct Route {
    std::vector<Reply> replies;
    std::size_t served = 0;
    Handler handler;
  };

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::optional<TempDir> cert_dir;

  // Guards the members below it. It and the condition variable are mutable so that the const
  // readers can lock and wait.
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // requests, disconnects, stopping
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> disconnected;
  bool stopping = false;

  // Sleeps up to `d`; false when the server stops or the client left first.
  bool pause(std::chrono::milliseconds d, int fd, bool forever = false) {
    const auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(mu);
    while (!stopping) {
      if (peer_closed(fd)) return false;
      if (!forever && std::chrono::steady_clock::now() >= until) return true;
      // Nothing signals the condition variable when a client leaves, so the wait ends at least
      // every 10 ms to look at the socket. With 25 ms left it sleeps about 10, 10 and 5; the mutex
      // is free during each sleep.
      auto step = std::chrono::steady_clock::now() + 10ms;
      cv.wait_until(lock, forever ? step : std::min(step, until));
    }
    return false;
  }

  void note_disconnect(const std::string& path) {
    {
      std::lock_guard lock(mu);
      // Once the server is stopping, a broken-off reply is its own doing and isn't counted as a
      // client that left.
      if (stopping) return;
      disconnected.push_back(path);
    }
    cv.notify_all();
  }

  // Chooses the reply under the lock but calls a handler after releasing it, so the handler may
  // call requests or on without deadlock. The handler is copied first, since a test may replace
  // the route meanwhile.
  Reply pick(const RecordedRequest& rec) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      // HEAD has no routes of its own and is answered from those for GET, though it is recorded as
      // HEAD.
      auto it = routes.find({rec.method == "HEAD" ? std::string("GET") : rec.method, rec.path});
      if (it == routes.end()) {
        Reply r = Reply::text("no route for " + rec.method + " " + rec.path, 404);
        return r;
      }
      Route& route = it->second;
      if (route.handler) {
        handler = route.handler;
      } else {
        // The last reply repeats: with two registered, successive requests get indexes 0, 1, 1.
        // The list is never empty here, because on adds the reply under the same lock that creates
        // the route.
        std::size_t i = std::min(route.served, route.replies.size() - 1);
        ++route.served;
        return route.replies[i];
      }
    }
    return handler(rec);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    // Taken from the raw target, so the query keeps its percent encoding, while params holds
    // httplib's decoded values.
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      // httplib adds these entries itself; the client didn't send them.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        continue;
      rec.headers.emplace_back(lower(name), value);
    }
    // Sorting by name gives tests a fixed order, and the stable sort keeps repeated headers in the
    // order they had.
    std::stable_sort(rec.headers.begin(), rec.headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    rec.body = req.body;
    for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
    {
      // Recorded before the reply is picked or delayed, so wait_for_requests can return while the
      // client is still waiting, and a handler finds its own request in the list.
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    cv.notify_all();

    Reply reply = pick(rec);
    const int fd = find_socket(req.local_port, req.remote_port);
    // A false result can also mean that the server is stopping; note_disconnect then records
    // nothing.
    if (reply.delay.count() > 0 && !pause(reply.delay, fd)) {
      note_disconnect(rec.path);
      res.status = 500;  // never reaches a client that left
      return;
    }

    res.status = reply.status;
    std::string content_type = "text/plain";
    for (const auto& [name, value] : reply.headers) {
      // The content type is handed to httplib together with the body or provider, so it is kept
      // apart from the other headers.
      if (lower(name) == "content-type") content_type = value;
      else res.set_header(name, value);
    }
    // Holding the connection needs a provider even for a plain body, which is then sent as a
    // single chunk.
    const bool streamed = !reply.chunks.empty() || reply.hold_after.count() > 0 || reply.hold_forever;
    if (!streamed) {
      res.set_content(reply.body, content_type);
      return;
    }
    std::vector<std::string> chunks = reply.chunks;
    if (chunks.empty() && !reply.body.empty()) chunks.push_back(reply.body);
    // httplib keeps the provider as a copyable function, so the flag is shared by pointer. Any
    // further call finds it set and returns false instead of writing the chunks again.
    auto state = std::make_shared<std::atomic<bool>>(false);  // the provider ran once
    // The provider runs after handle has returned, so the reply, chunks and path are captured by
    // value. Only the Impl is captured by pointer.
    auto write_all = [this, chunks, reply, fd, path = rec.path](httplib::DataSink& sink) {
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The first chunk goes out at once; three chunks therefore have two delays between them.
        if (i > 0 && reply.chunk_delay.count() > 0 && !pause(reply.chunk_delay, fd)) {
          note_disconnect(path);
          return false;
        }
        if (!sink.write(chunks[i].data(), chunks[i].size())) {
          note_disconnect(path);
          return false;
        }
      }
      if (reply.hold_forever || reply.hold_after.count() > 0) {
        // When a timed hold runs out with the client still connected, the reply ends normally. An
        // endless hold ends only by the client leaving or the server stopping.
        if (!pause(reply.hold_after, fd, reply.hold_forever)) {
          bool stopped;
          {
            std::lock_guard lock(mu);
            stopped = stopping;
          }
          if (!stopped) note_disconnect(path);
          return false;
        }
      }
      return true;
    };
    if (reply.chunked) {
      res.set_chunked_content_provider(content_type, [write_all, state](size_t, httplib::DataSink& sink) {
        if (state->exchange(true)) return false;
        if (!write_all(sink)) return false;
        // Writes the closing chunk. It is skipped when write_all fails, so the client sees a
        // broken body and not a complete one.
        sink.done();
        return true;
      });
    } else {
      // The declared length is the sum of the chunks, such as 3 + 4 = 7 bytes, so the body ends by
      // count and needs no closing chunk.
      std::size_t total = 0;
      for (const auto& c : chunks) total += c.size();
      res.set_content_provider(total, content_type,
                               [write_all, state](size_t, size_t, httplib::DataSink& sink) {
                                 if (state->exchange(true)) return false;
                                 return write_all(sink);
                               });
    }
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(false) {}

std::unique_ptr<FakeHttpServer> FakeHttpServer::https() {
  return std::unique_ptr<FakeHttpServer>(new FakeHttpServer(true));
}

// A failed step reports a test failure and returns early, leaving the server or its thread unset;
// stop copes with both.
FakeHttpServer::FakeHttpServer(bool tls) : impl_(std::make_unique<Impl>()), tls_(tls) {
  if (tls) {
    impl_->cert_dir.emplace("plexa-cert-");
    auto cert = impl_->cert_dir->path() / "cert.pem";
    auto key = impl_->cert_dir->path() / "key.pem";
    base::ProcessOptions opts;
    opts.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2",
                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"};
    opts.stdout_mode = base::Stdio::null;
    auto child = base::Process::spawn(opts);
    if (!child) {
      ADD_FAILURE() << "starting openssl: " << child.error().to_string();
      return;
    }
    auto out = child->collect({}, {.timeout = std::chrono::seconds(30)});
    if (!out.status || !out.status->success()) {
      ADD_FAILURE() << "openssl failed: " << out.err;
      return;
    }
    cert_file_ = cert;
    impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& svr = *impl_->server;
  // Stalled replies each hold a worker; 16 leaves room for tests that keep
  // several streams open at once.
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // An idle kept-alive connection occupies a worker until this time runs out, so it is kept short.
  svr.set_keep_alive_timeout(1);
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(5, 0);
  svr.set_tcp_nodelay(true);
  Impl* impl = impl_.get();
  // One handler takes every path and looks the route up when the request arrives, so on can add or
  // change routes while the server runs.
  auto h = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Patch(".*", h);
  svr.Delete(".*", h);
  svr.Options(".*", h);
  // Bound here and not in the thread, so the port is known to url as soon as the constructor
  // returns.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "FakeHttpServer could not bind 127.0.0.1";
    return;
  }
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // httplib's stop() does nothing before the accept loop runs, so a server
  // stopped right away would never end: wait for the loop to start.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!svr.is_running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
}

FakeHttpServer::~FakeHttpServer() { stop(); }

// The flag and the wake-up come first: a worker in an endless hold would otherwise keep the join
// from returning. Calling it again is harmless, as the destructor does after an explicit stop.
void FakeHttpServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttpServer::url(std::string_view path) const {
  std::string u = std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  u += path;
  return u;
}

// Repeated calls for one route queue their replies in order instead of replacing them; a handler
// set earlier is dropped.
void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  auto& route = impl_->routes[{std::move(method), std::move(path)}];
  route.handler = nullptr;
  route.replies.push_back(std::move(reply));
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  auto& route = impl_->routes[{std::move(method), std::move(path)}];
  route.replies.clear();
  route.served = 0;
  route.handler = std::move(handler);
}

// Also forgets how many replies each route has given, but keeps the recorded requests and
// disconnects.
void FakeHttpServer::clear_routes() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

// Returns a copy made under the lock, so the caller can read it while workers go on recording.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Counts from the server's start, not from this call, so it returns at once if enough have
// arrived. False means the timeout passed first.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

int FakeHttpServer::disconnects() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->disconnected.size());
}

std::vector<std::string> FakeHttpServer::disconnected_paths() const {
  std::lock_guard lock(impl_->mu);
  return impl_->disconnected;
}

// A disconnect noted before the call counts too, since the list is never emptied.
bool FakeHttpServer::wait_for_disconnect(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return !impl_->disconnected.empty(); });
}

}  // namespace plexa::testing
