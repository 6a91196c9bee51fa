/*
 * Drives the callback handler over real loopback connections and checks both what it returns and
 * what the client receives. Each exchange() binds its own listener, sends a raw request from a
 * second thread and serves it on the test's thread, so cases share no sockets. The tables cover
 * the order of decisions, the size limits and early closes, and the form helpers are tested
 * directly at the end.
 */
#include "tenvo_account/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace plexa::tenvo_account {
namespace {

using Kind = CallbackOutcome::Kind;
using namespace std::chrono_literals;

constexpr std::string_view kState = "s3cr3t-state";

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Collects until the peer ends the connection or recv() fails, so it returns only after the server
// side is done sending.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Exchange {
  // Starts as an error, so an exchange that never reached the handler cannot pass for a decided
  // one.
  base::Result<CallbackOutcome> outcome = base::Error("not run");
  std::string response;  // what the client received
};

// Sends `request` over a real loopback connection; `close_send` then shuts
// the client's sending side.
Exchange exchange(const std::string& request, bool close_send = false,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  // The listener is bound before the client connects, and the system queues the connection until
  // accept() takes it, so both can run on one thread.
  auto listener = LoopbackListener::bind();
  EXPECT_TRUE(listener.ok());
  int client = connect_to(listener->port());
  // Sending needs its own thread: a large request may not fit the socket buffers, and send() would
  // then block until the handler reads.
  auto sender = std::async(std::launch::async, [&] {
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(client, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // Expected when the handler refuses a request early and its socket is closed while data is
      // still being sent.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (close_send) ::shutdown(client, SHUT_WR);
  });
  Exchange ex;
  auto conn = listener->accept(std::chrono::steady_clock::now() + 5s, {});
  EXPECT_TRUE(conn.ok() && *conn);
  ex.outcome = serve_sign_in_callback(**conn, kState, std::chrono::steady_clock::now() + bound);
  ::close(**conn);
  // The server's socket is closed before this wait, so a sender still blocked on an unread request
  // fails and finishes instead of hanging the test.
  sender.wait();
  ex.response = read_all(client);
  ::close(client);
  return ex;
}

std::string post(std::string body, std::string target = "/callback") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(SignInCallback, DecidesByPathStateErrorAndToken) {
  const std::string good = "state=" + std::string(kState);
  // The first token shows both decodings: "%2B" becomes a plus and "+" a space, giving "abc+d e".
  // In the last case "ten" counts as length 0, so the good state behind it is never read and the
  // link is called expired.
  struct Case {
    const char* name;
    std::string request;
    Kind kind;
    std::string token;
    std::string status_line;
    std::string title;
  } cases[] = {
      {"token", post(good + "&token=abc%2Bd+e"), Kind::Token, "abc+d e", "HTTP/1.1 200 OK", "Plexa is signed in"},
      {"query ignored", post(good + "&token=t", "/callback?x=1"), Kind::Token, "t", "HTTP/1.1 200 OK",
       "Plexa is signed in"},
      {"error wins over token", post("token=t&" + good + "&error="), Kind::Cancelled, "", "HTTP/1.1 200 OK",
       "Sign-in cancelled"},
      {"empty token", post(good + "&token="), Kind::Nothing, "", "HTTP/1.1 400 Bad Request", "Sign-in failed"},
      {"wrong state", post("state=other&token=t&error=x"), Kind::Nothing, "", "HTTP/1.1 400 Bad Request",
       "Sign-in link expired"},
      {"state prefix only", post("state=s3cr3t&token=t"), Kind::Nothing, "", "HTTP/1.1 400 Bad Request",
       "Sign-in link expired"},
      {"no state", post("token=t"), Kind::Nothing, "", "HTTP/1.1 400 Bad Request", "Sign-in link expired"},
      {"get", "GET /callback?" + good + "&token=t HTTP/1.1\r\n\r\n", Kind::Nothing, "", "HTTP/1.1 404 Not Found",
       "Not found"},
      {"lower-case method", "post /callback HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Kind::Nothing, "",
       "HTTP/1.1 404 Not Found", "Not found"},
      {"other path", post(good + "&token=t", "/callback/x"), Kind::Nothing, "", "HTTP/1.1 404 Not Found",
       "Not found"},
      {"length not a number", "POST /callback HTTP/1.1\r\ncontent-LENGTH: ten\r\n\r\n" + good + "&token=t",
       Kind::Nothing, "", "HTTP/1.1 400 Bad Request", "Sign-in link expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = exchange(c.request);
    ASSERT_TRUE(ex.outcome.ok()) << ex.outcome.error().to_string();
    EXPECT_EQ(ex.outcome->kind, c.kind);
    EXPECT_EQ(ex.outcome->token, c.token);
    EXPECT_EQ(ex.response.substr(0, ex.response.find("\r\n")), c.status_line);
    // The title appears twice in a page, as document title and as heading, and both are checked.
    EXPECT_NE(ex.response.find("<title>" + c.title + "</title>"), std::string::npos);
    EXPECT_NE(ex.response.find("<h1>" + c.title + "</h1>"), std::string::npos);
  }
}

TEST(SignInCallback, PageHeadersAreFixed) {
  auto ex = exchange(post("state=" + std::string(kState) + "&token=t"));
  const auto head_end = ex.response.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string body = ex.response.substr(head_end + 4);
  EXPECT_EQ(ex.response.substr(0, head_end + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
  // rfind() with position 0 can match only at the start, so this tests the page's prefix.
  EXPECT_EQ(body.rfind("<!doctype html><html><head><meta charset=utf-8>", 0), 0u);
  EXPECT_NE(body.find("<p>You can close this tab and return to Plexa.</p></main></body></html>"), std::string::npos);
}

TEST(SignInCallback, LimitsAndEarlyEnds) {
  // The head of over 70000 bytes passes the 65536 limit without an end mark, and 65537 is one byte
  // more than a body may have. The short body announces 500 bytes but still yields its token,
  // because the client closes its sending side.
  struct Case {
    const char* name;
    std::string request;
    bool close_send;
    std::string error;  // empty: decided
    Kind kind;
  } cases[] = {
      {"head without end", "POST /callback HTTP/1.1\r\nX: " + std::string(70000, 'a'), false, "request too large",
       Kind::Nothing},
      {"length above the limit", "POST /callback HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", false,
       "request too large", Kind::Nothing},
      {"closed before the head", "POST /callback HTTP/1.1\r\n", true, "connection closed before the request ended",
       Kind::Nothing},
      {"short body then close", "POST /callback HTTP/1.1\r\nContent-Length: 500\r\n\r\nstate=" +
                                    std::string(kState) + "&token=t",
       true, "", Kind::Token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = exchange(c.request, c.close_send);
    if (c.error.empty()) {
      ASSERT_TRUE(ex.outcome.ok()) << ex.outcome.error().to_string();
      EXPECT_EQ(ex.outcome->kind, c.kind);
    } else {
      ASSERT_FALSE(ex.outcome.ok());
      EXPECT_EQ(ex.outcome.error().to_string(), c.error);
      // Read errors return before any answer is written, so the client sees the connection end
      // with nothing received.
      EXPECT_EQ(ex.response, "") << "no page is written";
    }
  }
  // The largest body allowed is read whole.
  std::string body = "state=" + std::string(kState) + "&token=t&pad=";
  // Pads the body to exactly 65536 bytes, the limit itself, which passes because only larger
  // lengths are refused. It also takes many reads of 4096 bytes.
  body += std::string(65536 - body.size(), 'x');
  auto ex = exchange(post(body));
  ASSERT_TRUE(ex.outcome.ok()) << ex.outcome.error().to_string();
  EXPECT_EQ(ex.outcome->kind, Kind::Token);
}

TEST(SignInCallback, ASilentPeerStallsWithinTheBound) {
  // The head never ends and the client keeps its socket open, so only the 100 ms deadline can end
  // the read.
  auto ex = exchange("POST /callback HTTP/1.1\r\n", false, 100ms);
  ASSERT_FALSE(ex.outcome.ok());
  EXPECT_EQ(ex.outcome.error().to_string(), kConnectionStalled);
}

TEST(FormDecoding, PairsKeepOrderAndDecodeLeniently) {
  // Empty pieces between or after '&' vanish, a key without '=' gets an empty value, and an empty
  // key is kept. Broken escapes stay as text, while "%FF" is no valid UTF-8 and turns into U+FFFD.
  Form expected{{"a", "1"}, {"b", ""}, {"a", "2 3"}, {"c", "%zz%4"}, {"d", "\xEF\xBF\xBD"}, {"", "x"}};
  EXPECT_EQ(parse_form("a=1&&b&a=2+3&c=%zz%4&d=%FF&=x&"), expected);
  EXPECT_EQ(percent_decode("%41%6a%2B+%"), "Aj+ %");
  // "a" occurs twice and the first value wins; the next line shows that keys are case-sensitive.
  EXPECT_EQ(form_value(expected, "a"), std::optional<std::string>("1"));
  EXPECT_EQ(form_value(expected, "A"), std::nullopt);
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  // Different lengths are unequal even when one text starts with the other.
  EXPECT_FALSE(constant_time_eq("abc", "abcd"));
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_EQ(find_subslice("ab\r\n\r\ncd", "\r\n\r\n"), std::optional<std::size_t>(2));
  EXPECT_EQ(find_subslice("ab\r\n", "\r\n\r\n"), std::nullopt);
}

}  // namespace
}  // namespace plexa::tenvo_account
