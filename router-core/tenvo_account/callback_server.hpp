#pragma once
// The loopback listener of a browser sign-in and the handling of one of its
// connections: one HTTP/1.1 request read within fixed limits, a form POST to
// "/callback" checked against the sign-in's state, one fixed page answered.
// Not a general server: no keep-alive, no chunked bodies.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace plexa::tenvo_account {

inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kMaxHead = 65536;
inline constexpr std::size_t kMaxBody = 65536;
// The error of a connection that outlived its bound.
inline constexpr std::string_view kConnectionStalled = "the callback connection stalled";

struct CallbackOutcome {
  enum class Kind { Token, Cancelled, Nothing } kind = Kind::Nothing;
  std::string token;  // for Token, never empty

  bool operator==(const CallbackOutcome&) const = default;
};

using Form = std::vector<std::pair<std::string, std::string>>;

// A TCP listener on 127.0.0.1 with a port the system picks; closed when dropped.
class LoopbackListener {
 public:
  static base::Result<LoopbackListener> bind();
  LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  // The next connection's socket, none when the deadline passed or a stop was
  // asked for first.
  base::Result<std::optional<int>> accept(std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  void close();

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Handles one accepted connection; the connection stays open for the caller
// to close. Fails with kConnectionStalled once `deadline` passes, and with
// "request aborted" on a stop.
base::Result<CallbackOutcome> serve_sign_in_callback(int fd, std::string_view expected_state,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::stop_token stop = {});

Form parse_form(std::string_view body);
std::string percent_decode(std::string_view encoded);
std::optional<std::string> form_value(const Form& form, std::string_view key);
// Equal-length inputs take the same time wherever they differ.
bool constant_time_eq(std::string_view a, std::string_view b);
std::optional<std::size_t> find_subslice(std::string_view haystack, std::string_view pattern);
void write_page(int fd, std::string_view status, std::string_view title, std::string_view text);

}  // namespace plexa::tenvo_account
