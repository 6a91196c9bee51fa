/*
 * Receives the browser's sign-in POST on a loopback port and turns it into a CallbackOutcome.
 * bind() comes first and yields the port, accept() hands over a raw socket that the caller must
 * close, and serve_sign_in_callback() reads the request from it. Every wait goes through
 * wait_readable(), which watches one deadline and one stop token. Once a request is complete,
 * answer() sends the page and returns the matching outcome together; a failed read returns an
 * error and sends no page.
 */
#include "tenvo_account/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"

namespace plexa::tenvo_account {
namespace {

using SteadyClock = std::chrono::steady_clock;
// A stop request cannot wake poll(), so waits are cut into slices and a stop is noticed after
// about 50 ms at most.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

base::Error system_error(int err) { return base::Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"); }

// Waits until fd is readable: true when it is, an error on stall or stop.
base::Result<bool> wait_readable(int fd, SteadyClock::time_point deadline, std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return base::Error("request aborted");
    auto now = SteadyClock::now();
    if (now >= deadline) return base::Error(kConnectionStalled);
    auto slice = std::min<SteadyClock::duration>(deadline - now, kPollSlice);
    pollfd p{fd, POLLIN, 0};
    // Rounds up, because a remainder of 0.4 ms cut to 0 would make poll() return at once and the
    // loop spin until the deadline.
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    // A hang-up or socket error also counts as ready; the recv() or accept4() that follows then
    // reports it.
    if (n > 0) return true;
  }
}

// One read of at most kReadChunk bytes appended to buf; the count read.
base::Result<std::size_t> read_some(int fd, std::string& buf, SteadyClock::time_point deadline, std::stop_token& stop) {
  PLEXA_TRY(wait_readable(fd, deadline, stop));
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    // A count of 0 means the peer has finished sending. That is no error here: the head loop
    // rejects it, the body loop accepts it as the end.
    buf.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying. With v at 1844674407370955161 a final 5 still fits
    // and gives the 64-bit maximum, while a 6 is refused.
    if (v > (UINT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The first Content-Length line decides, in any letter case. A missing, malformed or overflowing
// value counts as 0, so the body is taken as empty and a POST then fails the state check.
std::uint64_t content_length(std::string_view head) {
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? head.size() : end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::utf8::to_lower(base::utf8::trim(line.substr(0, colon))) != "content-length") continue;
    return parse_decimal(base::utf8::trim(line.substr(colon + 1))).value_or(0);
  }
  return 0;
}

struct Page {
  std::string_view status, title, text;
};
constexpr Page kNotFound{"404 Not Found", "Not found", "There is nothing here."};
constexpr Page kExpired{"400 Bad Request", "Sign-in link expired", "Start signing in again from Plexa."};
constexpr Page kCancelled{"200 OK", "Sign-in cancelled", "You can close this tab."};
constexpr Page kSignedIn{"200 OK", "Plexa is signed in", "You can close this tab and return to Plexa."};
constexpr Page kFailed{"400 Bad Request", "Sign-in failed", "No session was sent. Start again from Plexa."};

CallbackOutcome answer(int fd, const Page& page, CallbackOutcome outcome) {
  write_page(fd, page.status, page.title, page.text);
  return outcome;
}

}  // namespace

base::Result<LoopbackListener> LoopbackListener::bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return system_error(err);
  }
  socklen_t len = sizeof addr;
  // Port 0 was only a request for a free port, so the number actually given has to be asked for.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return system_error(err);
  }
  return LoopbackListener(fd, ntohs(addr.sin_port));
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  // Without this check a self-move would close the socket and leave the listener empty.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a repeated close() harmless: the descriptor number may already belong to another file by
  // the time the destructor runs.
  fd_ = -1;
}

base::Result<std::optional<int>> LoopbackListener::accept(SteadyClock::time_point deadline, std::stop_token stop) {
  for (;;) {
    auto ready = wait_readable(fd_, deadline, stop);
    if (!ready) {
      // Running out of time or being stopped is an ordinary end and gives an empty optional; other
      // wait failures stay errors.
      if (ready.error().root() == kConnectionStalled || stop.stop_requested()) return std::optional<int>();
      return std::move(ready).take_error();
    }
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return std::optional<int>(conn);
    // The waiting connection can vanish between poll() and accept4(), so this goes back to waiting
    // under the same deadline.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    return system_error(errno);
  }
}

base::Result<CallbackOutcome> serve_sign_in_callback(int fd, std::string_view expected_state,
                                                     SteadyClock::time_point deadline, std::stop_token stop) {
  std::string buf;
  buf.reserve(kReadChunk);
  std::size_t head_end = 0;
  for (;;) {
    std::size_t n = PLEXA_TRY(read_some(fd, buf, deadline, stop));
    if (n == 0) return base::Error("connection closed before the request ended");
    // The whole buffer is searched each time, so an end mark split over two reads is still found.
    // The search precedes the size check, which keeps the buffer to at most kMaxHead plus one
    // chunk.
    if (auto at = find_subslice(buf, "\r\n\r\n")) {
      head_end = *at + 4;
      break;
    }
    if (buf.size() > kMaxHead) return base::Error("request too large");
  }
  // Offsets are always taken in the raw buffer, because decoding can change lengths: one invalid
  // byte becomes the three bytes of U+FFFD.
  const std::string head = base::utf8::decode_lossy(std::string_view(buf).substr(0, head_end));
  const std::uint64_t length = content_length(head);
  if (length > kMaxBody) return base::Error("request too large");
  while (buf.size() < head_end + length) {
    std::size_t n = PLEXA_TRY(read_some(fd, buf, deadline, stop));
    // A body cut short is judged by what did arrive, not refused.
    if (n == 0) break;
  }
  const std::string body = base::utf8::decode_lossy(std::string_view(buf).substr(head_end, length));

  std::string_view request_line = std::string_view(head).substr(0, head.find('\n'));
  auto words = base::utf8::split_white_space(request_line);
  std::string_view method = words.size() > 0 ? words[0] : "";
  std::string_view target = words.size() > 1 ? words[1] : "";
  // The method is case-sensitive and the query is cut off, so "/callback?x=1" passes while
  // "/callback/x" gets the 404 page.
  if (method != "POST" || target.substr(0, target.find('?')) != "/callback")
    return answer(fd, kNotFound, {});

  const Form form = parse_form(body);
  // Checked before the other fields, so a request with the wrong state can neither cancel nor
  // finish the sign-in. A missing state compares as empty text.
  if (!constant_time_eq(form_value(form, "state").value_or(""), expected_state)) return answer(fd, kExpired, {});
  // The mere presence of "error" cancels, even when it is empty or a token came along.
  if (form_value(form, "error")) return answer(fd, kCancelled, {CallbackOutcome::Kind::Cancelled, ""});
  if (auto token = form_value(form, "token"); token && !token->empty())
    return answer(fd, kSignedIn, {CallbackOutcome::Kind::Token, *token});
  return answer(fd, kFailed, {});
}

Form parse_form(std::string_view body) {
  Form form;
  std::size_t start = 0;
  // Runs once more when start equals the size, which yields an empty piece that is skipped; after
  // the last piece start is size + 1 and the loop ends.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view piece = body.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Only the first '=' splits, and decoding comes after, so "a=b%26c=d" is one pair with the
    // value "b&c=d".
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      form.emplace_back(percent_decode(piece), "");
    else
      form.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
  }
  return form;
}

std::string percent_decode(std::string_view encoded) {
  std::string bytes;
  bytes.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < encoded.size() && is_hex(encoded[i + 1]) && is_hex(encoded[i + 2])) {
      // For "%2B" this is 2 * 16 + 11 = 43, a plus sign. An incomplete or non-hex escape such as
      // "%4" or "%zz" is kept as written.
      bytes += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Decoded only once all bytes are there, because one character may span several escapes, as in
  // "%C3%A9".
  return base::utf8::decode_lossy(bytes);
}

std::optional<std::string> form_value(const Form& form, std::string_view key) {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return std::nullopt;
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // XOR is zero only for equal bytes and OR keeps every difference found, so the loop needs no
  // early exit.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::size_t> find_subslice(std::string_view haystack, std::string_view pattern) {
  auto at = haystack.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Title and text go into the page unescaped, so they must already be valid HTML, as the fixed
// pages above are.
void write_page(int fd, std::string_view status, std::string_view title, std::string_view text) {
  std::string body;
  body += R"(<!doctype html><html><head><meta charset=utf-8><meta name=viewport content="width=device-width"><title>)";
  body += title;
  body +=
      "</title><style>body{font:15px system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;"
      "color:#222;background:#fafafa}@media(prefers-color-scheme:dark){body{color:#eee;background:#141414}}"
      "main{text-align:center;padding:24px}h1{font-size:20px;margin:0 0 8px}p{opacity:.7}</style></head><body><main>"
      "<h1>";
  body += title;
  body += "</h1><p>";
  body += text;
  body += "</p></main></body></html>";
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  out += body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    // Without MSG_NOSIGNAL a browser that has already gone would raise SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send only ends the writing; the outcome already decided still stands.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace plexa::tenvo_account
