#pragma once
// Structured trace events. The program installs no sink, so warnings are not
// recorded; tests install a capture to see them. PLEXA_TRACE=1 in the
// environment prints them to standard error while debugging.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::base::trace {

enum class Level { Debug, Info, Warn, Error };

struct Field {
  std::string key;
  std::string value;
};

struct Event {
  Level level;
  std::string message;
  std::vector<Field> fields;

  // The value of a field, or empty.
  std::string field(std::string_view key) const;
};

void emit(Level level, std::string message, std::vector<Field> fields = {});
inline void warn(std::string message, std::vector<Field> fields = {}) {
  emit(Level::Warn, std::move(message), std::move(fields));
}
inline void info(std::string message, std::vector<Field> fields = {}) {
  emit(Level::Info, std::move(message), std::move(fields));
}
inline void debug(std::string message, std::vector<Field> fields = {}) {
  emit(Level::Debug, std::move(message), std::move(fields));
}

using Sink = std::function<void(const Event&)>;
// Adds a sink; returns its handle for remove_sink.
int add_sink(Sink sink);
void remove_sink(int handle);

// Collects every event while it lives (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Event> events() const;
  // True when some event's message starts with the given text.
  bool saw(std::string_view message_prefix) const;

 private:
  int handle_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace plexa::base::trace
