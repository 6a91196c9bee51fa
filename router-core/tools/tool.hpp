#pragma once
// The contract between a tool group and the chat turn: a provider lists its
// tools and runs calls, and every call ends in a ToolOutput, never in an
// error or an exception.

#include "base/error.hpp"
#include "store/tool_def.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools {

using store::ToolDef;

struct ToolOutput {
  std::string text;
  bool is_error = false;

  static ToolOutput ok(std::string text) { return {std::move(text), false}; }
  static ToolOutput error(std::string text) { return {std::move(text), true}; }
  // An error chain as the model reads it: outermost context first.
  static ToolOutput from_error(const base::Error& e) { return {e.to_string(), true}; }

  bool operator==(const ToolOutput&) const = default;
};

// For test failure messages and logs.
std::ostream& operator<<(std::ostream& os, const ToolOutput& out);

// Providers are shared between turns (a running plugin serves several chats),
// so call() must be safe to run concurrently on one provider.
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;

  // The group's tools in its own order; no side effects.
  virtual std::vector<ToolDef> definitions() const = 0;

  // Runs one call to its end on the calling thread. A stop request cancels
  // the run: blocking work inside (child processes, transfers) is abandoned
  // and what the output then says is the provider's business.
  virtual ToolOutput call(const std::string& name, const nlohmann::json& input,
                          std::stop_token stop = {}) = 0;
};

// A required text argument; an empty string counts as given.
base::Result<std::string> str_arg(const nlohmann::json& input, std::string_view key);

// Cuts text to at most `limit` bytes of head and tail around a marker that
// says how many bytes were left out. Never splits a UTF-8 character.
std::string truncate_middle(std::string_view text, std::size_t limit);

// The same cut for a text of `total` bytes known only by its ends (output
// that was too long to keep whole). `prefix` holds at least the first
// min(total, 2*limit/3 + 1) bytes, `suffix` exactly the last limit/3 bytes
// when total > limit; when total <= limit, prefix is the whole text.
std::string truncate_middle_of(std::string_view prefix, std::string_view suffix,
                               std::size_t total, std::size_t limit);

}  // namespace plexa::tools
