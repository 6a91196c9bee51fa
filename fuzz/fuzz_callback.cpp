// The sign-in callback server's request reader: the bytes a browser (or any
// local program) sends to the loopback port, read through a socket pair.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "tenvo_account/callback_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plexa::tenvo_account;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // What does not fit the socket's buffer at once is left out: the reader's
  // own bounds (head and body) lie well inside it.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::write(fds[1], data + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto outcome = serve_sign_in_callback(fds[0], "s3cr3t-state",
                                        std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (outcome.ok() && outcome->kind == CallbackOutcome::Kind::Token && outcome->token.empty()) std::abort();
  ::close(fds[0]);
  ::close(fds[1]);
  const auto form = parse_form(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)form_value(form, "token");
  return 0;
}
