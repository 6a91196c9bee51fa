/*
 * Turns each emit call into one Event, prints it to standard error if the environment asks for
 * that, then passes it to the registered sinks in order of their handles. The sinks sit in one
 * process-wide registry behind a mutex. Capture is such a sink and copies events into its own list
 * under a second mutex.
 */
#include "base/trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace plexa::base::trace {
namespace {

struct Registry {
  std::mutex mu;
  std::map<int, Sink> sinks;
  int next = 1;
};

// Built on first use, so it is ready even for code that runs during static initialisation.
Registry& registry() {
  static Registry r;
  return r;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "?";
}

}  // namespace

// With duplicate keys the first one wins.
std::string Event::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return f.value;
  return {};
}

void emit(Level level, std::string message, std::vector<Field> fields) {
  // Read once, at the first emit; later changes to the variable have no effect. Unset, empty and
  // "0" mean off.
  static const bool to_stderr = [] {
    const char* v = std::getenv("PLEXA_TRACE");
    return v && *v && std::string_view(v) != "0";
  }();
  Event ev{level, std::move(message), std::move(fields)};
  if (to_stderr) {
    std::string line = std::string("[") + level_name(level) + "] " + ev.message;
    for (const auto& f : ev.fields) line += " " + f.key + "=" + f.value;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Sinks run with the registry locked, and the mutex is not recursive: a sink must not call emit,
  // add_sink or remove_sink.
  for (auto& [_, sink] : r.sinks) sink(ev);
}

int add_sink(Sink sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  int h = r.next++;
  r.sinks.emplace(h, std::move(sink));
  return h;
}

void remove_sink(int handle) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks.erase(handle);
}

Capture::Capture() {
  handle_ = add_sink([this](const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  });
}

// Waits for the registry lock, so no emit is still using this object when its members are
// destroyed.
Capture::~Capture() { remove_sink(handle_); }

std::vector<Event> Capture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool Capture::saw(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  for (const auto& e : events_)
    if (std::string_view(e.message).substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace plexa::base::trace
