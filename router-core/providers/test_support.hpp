#pragma once
// Helpers for the provider tests: prepared chunk sources, and running a chat
// while draining its events as the engine would.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "providers/provider.hpp"
#include "providers/sse.hpp"

namespace plexa::providers::test {

// Hands out prepared chunks, then the end (or a transport error).
class FakeChunks : public sse::ChunkSource {
 public:
  explicit FakeChunks(std::vector<std::string> chunks, bool fail_at_end = false)
      : chunks_(chunks.begin(), chunks.end()), fail_(fail_at_end) {}
  base::Result<std::optional<std::string>> next_chunk() override {
    if (chunks_.empty()) {
      if (fail_) return base::Error("connection reset");
      return std::optional<std::string>();
    }
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return std::optional<std::string>(std::move(c));
  }

 private:
  std::deque<std::string> chunks_;
  bool fail_;
};

// The body cut at the given offsets (empty pieces left out).
inline std::vector<std::string> split_at(const std::string& body, std::vector<std::size_t> cuts) {
  std::vector<std::string> out;
  std::size_t from = 0;
  cuts.push_back(body.size());
  for (auto c : cuts) {
    if (c > from) out.push_back(body.substr(from, c - from));
    from = std::max(from, c);
  }
  return out;
}

struct ChatRun {
  base::Status status;
  std::vector<store::StreamEvent> events;
};

// Runs `body(sender)` on its own thread and collects every event it sends.
inline ChatRun collect(const std::function<base::Status(EventSender)>& body) {
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>();
  ChatRun run;
  std::jthread producer([&, tx = std::move(tx)]() mutable { run.status = body(std::move(tx)); });
  while (auto e = rx.recv()) run.events.push_back(std::move(*e));
  producer.join();
  return run;
}

inline ChatRun run_chat(const Provider& p, const std::string& model, ChatRequest request) {
  return collect([&](EventSender tx) { return p.chat(model, std::move(request), std::move(tx)); });
}

// A reader over prepared chunks driven by one of the clients' stream
// readers, on this thread: the queue holds every event of a short stream.
inline ChatRun read_stream(std::vector<std::string> chunks,
                           const std::function<base::Status(sse::LineReader&, EventSender&)>& reader_fn,
                           bool fail_at_end = false) {
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>();
  ChatRun run;
  {
    sse::LineReader reader(std::make_unique<FakeChunks>(std::move(chunks), fail_at_end));
    EventSender sender = std::move(tx);
    run.status = reader_fn(reader, sender);
  }
  while (auto e = rx.try_recv()) run.events.push_back(std::move(*e));
  return run;
}

// A loopback address where nothing listens: a port bound and released.
inline std::string refused_url(std::string_view path = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + std::string(path);
}

// Accepts one connection on loopback, keeps the raw request head and answers
// with fixed bytes: for checks on headers that a parsing server would drop.
class RawHeadCapture {
 public:
  explicit RawHeadCapture(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~RawHeadCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request head; call after the exchange.
  const std::string& head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

// A compact text of the events, one per line, to compare whole runs.
inline std::string describe(const std::vector<store::StreamEvent>& events) {
  auto count = [](const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  std::string out;
  for (const auto& e : events) {
    if (auto* d = e.get<store::StreamEvent::Delta>()) out += "delta " + d->text;
    else if (auto* t = e.get<store::StreamEvent::Thinking>()) out += "thinking " + t->text;
    else if (auto* c = e.get<store::StreamEvent::ToolCall>())
      out += "tool_call " + c->call.id + " " + c->call.name + " " + c->call.input.dump();
    else if (auto* n = e.get<store::StreamEvent::Done>())
      out += "done " + count(n->input_tokens) + " " + count(n->output_tokens);
    else out += "other";
    out += '\n';
  }
  return out;
}

inline ChatMessage message(store::Role role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// One stream body, the events it must give (generated "call_<ms>_<n>" ids
// written as call_*) and the start of the error it must end with, if any.
struct StreamCase {
  const char* name;
  std::string body;
  std::string events;
  std::optional<std::string> error;
};

inline void expect_stream_cases(const std::vector<StreamCase>& cases,
                                const std::function<ChatRun(std::vector<std::string>)>& read) {
  const std::regex call_id("call_[0-9]+_[0-9]+");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = read({c.body});
    EXPECT_EQ(std::regex_replace(describe(run.events), call_id, "call_*"), c.events);
    if (c.error) {
      ASSERT_FALSE(run.status.ok());
      EXPECT_THAT(run.status.error().to_string(), ::testing::StartsWith(*c.error));
    } else {
      EXPECT_TRUE(run.status.ok()) << run.status.error().to_string();
    }
  }
}

}  // namespace plexa::providers::test
