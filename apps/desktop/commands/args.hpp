#pragma once
// Reading a command's arguments from the page's JSON object, one key at a
// time in the command's fixed order. The first argument that fails ends the
// call with the frame "invalid args `key` for command `name`: " and the
// reader's reason, before the command's body runs.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"

namespace plexa::commands {

class Args {
 public:
  Args(std::string command, const nlohmann::json& payload) : command_(std::move(command)), payload_(payload) {}

  const std::string& command() const { return command_; }

  // A required argument; null counts as a value (and fails unless T reads it).
  template <class T>
  base::Result<T> required(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return frame(key, "command " + command_ + " missing required key " + std::string(key));
    return read<T>(key, *v);
  }

  // An argument marked "or null": missing and null both give none.
  template <class T>
  base::Result<std::optional<T>> optional(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>();
    return std::optional<T>(PLEXA_TRY(read<T>(key, *v)));
  }

  // The id of the page channel named by "__CHANNEL__:<id>".
  base::Result<std::uint32_t> channel(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (!payload_.is_object()) return nullptr;
    auto it = payload_.find(key);
    return it == payload_.end() ? nullptr : &*it;
  }
  template <class T>
  base::Result<T> read(std::string_view key, const nlohmann::json& v) const {
    auto r = base::record::from_value<T>(v);
    if (!r.ok()) return frame(key, r.error().to_string());
    return std::move(r).take_value();
  }
  base::Error frame(std::string_view key, const std::string& reason) const {
    return base::Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
  }

  std::string command_;
  const nlohmann::json& payload_;
};

// Parses "__CHANNEL__:<decimal u32>"; none for anything else.
std::optional<std::uint32_t> parse_channel_ref(std::string_view text);

}  // namespace plexa::commands
