/*
 * Serves the embedded page over loopback HTTP and carries its bridge traffic. A command arrives as
 * a POST, goes to the dispatcher, and the request thread waits for the answer; channel messages go
 * into a queue per page, which that page's event stream empties. Both routes find the page by the
 * key its script made up. One mutex guards the queues and the stop flag, and a condition variable
 * wakes the streams when either changes. start registers the routes and binds the port before the
 * server thread runs, and the destructor raises the stop flag before it stops the server.
 */
#include "shell/test_bridge.hpp"

#include <httplib.h>
#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/app_config.hpp"
#include "shell/bridge_message.hpp"

namespace plexa::shell {
namespace {

// The page-side bridge: the same object the window's bridge installs.
constexpr const char* kTestBridgeScript = R"JS((() => {
  const src = document.currentScript ? document.currentScript.src : "";
  const token = new URL(src).searchParams.get("t") || "";
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const channels = new Map();
  let nextChannel = 1;
  const events = new EventSource("/__events?t=" + encodeURIComponent(token) + "&page=" + page);
  events.onmessage = (e) => {
    const m = JSON.parse(e.data);
    const cb = channels.get(m.channel);
    if (cb) cb(JSON.parse(m.message));
  };
  const ready = new Promise((resolve) => { events.onopen = resolve; });
  // The window refuses every navigation but the page's first load; so does
  // this page, so that a flow sees what the window's user sees.
  if (window.navigation) window.navigation.addEventListener("navigate", (e) => { if (e.cancelable) e.preventDefault(); });
  window.__PLEXA_BRIDGE__ = Object.freeze({
    async invoke(command, payload) {
      await ready;
      const res = await fetch("/__invoke?page=" + page, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Plexa-Token": token },
        body: JSON.stringify({ cmd: command, payload: payload === undefined ? {} : payload }),
      });
      const body = await res.json();
      if ("error" in body) throw body.error;
      return body.ok === undefined ? null : body.ok;
    },
    openChannel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return id;
    },
    closeChannel(id) { channels.delete(id); },
  });
})();)JS";

// Writes 24 random bytes as 48 hex digits, high half first: the byte 0xa7 becomes "a7". The result
// needs no escaping in an address or a script tag.
std::string random_token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// sodium_memcmp takes the same time wherever the texts differ, but needs equal lengths, so the
// sizes are compared first.
bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

struct TestBridge::Impl {
  // Borrowed: the table must outlive the server, whose handlers read it on each page request.
  const AssetTable* assets = nullptr;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string token;

  // Channel messages waiting for each page's event stream, in send order.
  struct Page {
    // 0 means not numbered yet; page_id replaces it on first sight of the key.
    std::uint64_t id = 0;
    std::deque<std::string> queue;
    bool open = true;
  };
  // Guards pages, next_page and stopping, which request threads and channel senders share.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Page> pages;
  std::uint64_t next_page = kFirstBridgePage;
  bool stopping = false;

  // The whole header has to match, port included, so another name that resolves to loopback is
  // refused.
  bool host_ok(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
  }
  bool token_ok(const httplib::Request& req) const {
    // The query is the fallback because the browser's EventSource and a plain address cannot set a
    // header.
    std::string t = req.has_header("X-Plexa-Token") ? req.get_header_value("X-Plexa-Token") : req.get_param_value("t");
    return same_text(t, token);
  }
  std::uint64_t page_id(const std::string& key) {
    std::lock_guard lock(mu);
    // Creates the entry when the key is new, so a command and the event stream get the same number
    // whichever comes first.
    auto& p = pages[key];
    if (p.id == 0) p.id = next_page++;
    return p.id;
  }
};

namespace {

// Holds the bridge weakly, so a sender that keeps a channel neither prolongs the bridge's life nor
// touches freed memory. send then returns false, as it does once the bridge is stopping or the
// page has closed.
class BridgeChannel final : public commands::Channel {
 public:
  BridgeChannel(std::weak_ptr<TestBridge::Impl> impl, std::string page, std::uint32_t id)
      : impl_(std::move(impl)), page_(std::move(page)), id_(id) {}
  bool send(const std::string& json_text) override {
    auto impl = impl_.lock();
    if (!impl) return false;
    std::lock_guard lock(impl->mu);
    auto it = impl->pages.find(page_);
    if (impl->stopping || it == impl->pages.end() || !it->second.open) return false;
    // The message travels as a string inside the JSON, and the page script parses it a second
    // time: {"a":1} on channel 3 becomes {"channel":3,"message":"{\"a\":1}"}. dump escapes line
    // breaks, so the result fits one data line of the stream.
    nlohmann::json m = {{"channel", id_}, {"message", json_text}};
    it->second.queue.push_back(m.dump());
    impl->cv.notify_all();
    return true;
  }

 private:
  std::weak_ptr<TestBridge::Impl> impl_;
  std::string page_;
  std::uint32_t id_;
};

}  // namespace

base::Result<std::unique_ptr<TestBridge>> TestBridge::start(const AssetTable* assets,
                                                            std::shared_ptr<commands::Dispatcher> dispatcher, int port) {
  if (sodium_init() < 0) return base::Error("libsodium failed to start");
  std::unique_ptr<TestBridge> bridge(new TestBridge());
  bridge->impl_ = std::make_shared<Impl>();
  // A shared pointer in the handlers would make Impl own itself through its server and never be
  // freed. The raw one holds because the destructor joins the server thread first.
  Impl* impl = bridge->impl_.get();  // the server's handlers live inside it
  std::weak_ptr<Impl> weak = bridge->impl_;
  impl->assets = assets;
  impl->dispatcher = std::move(dispatcher);
  impl->token = random_token();

  // Runs ahead of the routes below, so the host check does not have to be repeated in them.
  impl->server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl->host_ok(req)) {
      res.status = 421;
      res.set_content("wrong host", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  impl->server.Get("/__test_bridge.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kTestBridgeScript, "text/javascript");
  });

  impl->server.Post("/__invoke", [impl, weak](const httplib::Request& req, httplib::Response& res) {
    if (!impl->token_ok(req)) {
      res.status = 403;
      return;
    }
    auto msg = read_bridge_message(req.body);
    if (!msg.ok()) {
      res.status = 400;
      res.set_content(nlohmann::json{{"error", msg.error().to_string()}}.dump(), "application/json");
      return;
    }
    std::string page = req.get_param_value("page");
    std::uint64_t pid = impl->page_id(page);
    // The dispatcher opens channels through this function. They are tied to the page that sent the
    // command, so messages reach that page's stream.
    commands::CallContext ctx{[weak, page](std::uint32_t id) -> std::shared_ptr<commands::Channel> {
                                return std::make_shared<BridgeChannel>(weak, page, id);
                              },
                              pid};
    std::mutex m;
    std::condition_variable done_cv;
    std::optional<base::Result<std::string>> answer;
    // The callback refers to locals of this handler, so the handler must not return before the
    // answer is in. It may come on this thread or another.
    impl->dispatcher->dispatch(msg->cmd, msg->payload, ctx,
                               [&](base::Result<std::string> r) {
                                 // Notified with the lock held: the waiting handler cannot go on
                                 // and destroy done_cv while this call still uses it.
                                 std::lock_guard lock(m);
                                 answer.emplace(std::move(r));
                                 done_cv.notify_all();
                               });
    std::unique_lock lock(m);
    done_cv.wait(lock, [&] { return answer.has_value(); });
    nlohmann::json body;
    if (answer->ok())
      body["ok"] = nlohmann::json::parse(answer->value(), nullptr, false);
    else
      body["error"] = answer->error().to_string();
    // A failed command also goes out with the default status; the page script tells the two apart
    // by the "error" key.
    res.set_content(body.dump(), "application/json");
  });

  impl->server.Get("/__events", [impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl->token_ok(req)) {
      res.status = 403;
      return;
    }
    std::string page = req.get_param_value("page");
    // Enters the page in the map before streaming starts, so that messages for it are accepted
    // from then on.
    impl->page_id(page);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [impl, page](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(impl->mu);
          // The server calls this again and again until it returns false. The half-second limit
          // makes an idle stream write a line starting with a colon, which EventSource ignores,
          // and so notice a browser that has left.
          impl->cv.wait_for(lock, std::chrono::milliseconds(500), [&] {
            return impl->stopping || !impl->pages[page].queue.empty();
          });
          if (impl->stopping) return false;
          auto& q = impl->pages[page].queue;
          std::string out = q.empty() ? ": keep-alive\n\n" : "";
          while (!q.empty()) {
            out += "data: " + q.front() + "\n\n";
            q.pop_front();
          }
          // The write can block on a slow browser, so the lock is released first and senders are
          // not held up.
          lock.unlock();
          return sink.write(out.data(), out.size());
        },
        [impl, page](bool) {
          // The page is gone: its channels stop accepting messages.
          std::uint64_t id = 0;
          {
            std::lock_guard lock(impl->mu);
            auto& p = impl->pages[page];
            p.open = false;
            id = p.id;
          }
          // Called after mu is released, so that a send made from within it could take the lock.
          impl->dispatcher->page_closed(id);
        });
  });

  // Registered last, because the server tries GET routes in order and this pattern matches any
  // path. req.path has no query, so the token does not disturb the asset lookup.
  impl->server.Get(R"(/.*)", [impl](const httplib::Request& req, httplib::Response& res) {
    auto served = serve_asset(*impl->assets, req.path, config::kContentSecurityPolicy);
    if (!served) {
      res.status = 404;
      return;
    }
    std::string body = std::move(served->body);
    if (served->content_type == "text/html") {
      if (!impl->token_ok(req)) {
        res.status = 403;
        res.set_content("open the address with its token", "text/plain");
        return;
      }
      std::string tag = "<script src=\"/__test_bridge.js?t=" + impl->token + "\"></script>";
      auto head = body.find("<head>");
      // Skips the 6 characters of "<head>", so the bridge object exists before the page's own
      // scripts run. Without that tag the script goes to the very start.
      body.insert(head == std::string::npos ? 0 : head + 6, tag);
      // The page's origin here is plain http on loopback; the bridge script is
      // served from it, so 'self' covers it.
      res.set_header("Content-Security-Policy",
                     build_content_security_policy(config::kContentSecurityPolicy, impl->assets->script_hashes));
    }
    res.set_content(body, served->content_type);
  });

  // Either way a failed bind ends as a value of 0 or less. The port is stored before the server
  // thread starts, so host_ok can read it without a lock.
  impl->port = port ? (impl->server.bind_to_port("127.0.0.1", port) ? port : -1)
                    : impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return base::Error("the test bridge could not listen on 127.0.0.1");
  // Binding came first, so the thread only has to accept. The loop below holds start back until
  // the server runs, which keeps a stop() from arriving before it.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return bridge;
}

TestBridge::~TestBridge() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    // Set before the server stops, so that waiting event streams wake and end; the join below
    // would otherwise have to wait for them.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int TestBridge::port() const { return impl_->port; }
const std::string& TestBridge::token() const { return impl_->token; }
std::string TestBridge::entry_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?t=" + impl_->token;
}

}  // namespace plexa::shell
