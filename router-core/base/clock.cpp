#include "base/clock.hpp"

#include <atomic>
#include <chrono>

namespace plexa::base {

std::int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

std::uint64_t now_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string to_hex(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  if (value == 0) return "0";
  std::string out;
  while (value) {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  }
  return out;
}

std::string make_id(char prefix) {
  // Two ids made within one clock tick would collide and one record would
  // overwrite the other, so the value only ever grows.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = now_ns();
  std::uint64_t prev = last.load();
  std::uint64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  std::string id(1, prefix);
  id += to_hex(next);
  return id;
}

}  // namespace plexa::base
