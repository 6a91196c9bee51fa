/*
 * Holds one streaming event as a variant of small structs and describes each struct to the record
 * layer through the schemas at the bottom. Callers build an event with a factory, then ask type()
 * for its tag, serialize() for its text or get() for its fields. A new kind of event needs its
 * struct, a place in Variant, a field schema and a tagged case, and these have to stay in step.
 */
#pragma once
// The one event record of a streaming turn: from a provider into the engine,
// and from the engine to the page. It is only ever written, never read.

#include "base/error.hpp"
#include "store/model_ref.hpp"
#include "store/route.hpp"
#include "store/run_step.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace plexa::store {

struct StreamEvent {
  struct Routed { RouteDecision decision; bool operator==(const Routed&) const = default; };
  struct Delta { std::string text; bool operator==(const Delta&) const = default; };
  struct Thinking { std::string text; bool operator==(const Thinking&) const = default; };
  struct Fallback {
    ModelRef from;
    ModelRef to;
    std::string error;
    bool operator==(const Fallback&) const = default;
  };
  // The field's type is fully qualified because plain ToolCall in here means this nested struct,
  // not the store's record.
  struct ToolCall { ::plexa::store::ToolCall call; bool operator==(const ToolCall&) const = default; };
  struct ToolApproval { std::string call_id; bool operator==(const ToolApproval&) const = default; };
  struct ToolResult {
    std::string call_id;
    std::string output;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  struct Notice { std::string message; bool operator==(const Notice&) const = default; };
  struct Memory {
    std::uint32_t chunks = 0;
    bool compressing = false;
    bool operator==(const Memory&) const = default;
  };
  struct Done {
    // An absent count is written as null and stays distinct from a real 0: done(nullopt, 12) gives
    // "input_tokens":null, done(0, 12) gives "input_tokens":0.
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> output_tokens;
    bool operator==(const Done&) const = default;
  };
  struct Error { std::string message; bool operator==(const Error&) const = default; };

  using Variant = std::variant<Routed, Delta, Thinking, Fallback, ToolCall, ToolApproval,
                               ToolResult, Notice, Memory, Done, Error>;
  // A default-built StreamEvent holds a default Routed, because std::variant starts out with its
  // first alternative.
  Variant event;

  // The factories name the alternative outright, since Delta, Thinking, Notice and Error each wrap
  // one string and the string alone could not tell which is meant. Arguments come by value and are
  // moved in.
  static StreamEvent routed(RouteDecision d) { return {Routed{std::move(d)}}; }
  static StreamEvent delta(std::string t) { return {Delta{std::move(t)}}; }
  static StreamEvent thinking(std::string t) { return {Thinking{std::move(t)}}; }
  static StreamEvent fallback(ModelRef from, ModelRef to, std::string error) {
    return {Fallback{std::move(from), std::move(to), std::move(error)}};
  }
  static StreamEvent tool_call(::plexa::store::ToolCall c) { return {ToolCall{std::move(c)}}; }
  static StreamEvent tool_approval(std::string id) { return {ToolApproval{std::move(id)}}; }
  static StreamEvent tool_result(std::string id, std::string output, bool is_error) {
    return {ToolResult{std::move(id), std::move(output), is_error}};
  }
  static StreamEvent notice(std::string m) { return {Notice{std::move(m)}}; }
  static StreamEvent memory(std::uint32_t chunks, bool compressing) { return {Memory{chunks, compressing}}; }
  static StreamEvent done(std::optional<std::uint32_t> in, std::optional<std::uint32_t> out) {
    return {Done{in, out}};
  }
  static StreamEvent error(std::string m) { return {Error{std::move(m)}}; }

  // The "type" tag of the variant ("routed", "delta", …).
  std::string_view type() const;
  // Null when the event holds another alternative. The pointer looks into this event, so it must
  // not outlive it or a new assignment to event.
  template <class T> const T* get() const { return std::get_if<T>(&event); }

  // One compact JSON object, "type" first, then the variant's fields.
  base::Result<std::string> serialize() const;

  // Two events are equal only if they hold the same alternative with equal fields, so delta("x")
  // differs from thinking("x").
  bool operator==(const StreamEvent&) const = default;
};

}  // namespace plexa::store

namespace plexa::base::record {

// V picks the nested struct and, through #V, also gives its name, as in "StreamEvent::Delta". The
// alias T lets the field lists below write &T::text, and the variadic part carries their commas
// through.
#define PLEXA_EVENT_SCHEMA(V, ...)                                  \
  template <>                                                       \
  struct Schema<store::StreamEvent::V> {                            \
    using T = store::StreamEvent::V;                                \
    static constexpr std::string_view name = "StreamEvent::" #V;    \
    static constexpr auto fields = std::tuple{__VA_ARGS__};         \
  };

// The order of the fields here is the order of the keys in the JSON, and the strings are the keys
// the page sees, so renaming a C++ member leaves the output alone while editing a string changes
// it.
PLEXA_EVENT_SCHEMA(Routed, field("decision", &T::decision))
PLEXA_EVENT_SCHEMA(Delta, field("text", &T::text))
PLEXA_EVENT_SCHEMA(Thinking, field("text", &T::text))
PLEXA_EVENT_SCHEMA(Fallback, field("from", &T::from), field("to", &T::to), field("error", &T::error))
PLEXA_EVENT_SCHEMA(ToolCall, field("call", &T::call))
PLEXA_EVENT_SCHEMA(ToolApproval, field("call_id", &T::call_id))
PLEXA_EVENT_SCHEMA(ToolResult, field("call_id", &T::call_id), field("output", &T::output),
                   field("is_error", &T::is_error))
PLEXA_EVENT_SCHEMA(Notice, field("message", &T::message))
PLEXA_EVENT_SCHEMA(Memory, field("chunks", &T::chunks), field("compressing", &T::compressing))
PLEXA_EVENT_SCHEMA(Done, field("input_tokens", &T::input_tokens), field("output_tokens", &T::output_tokens))
PLEXA_EVENT_SCHEMA(Error, field("message", &T::message))
#undef PLEXA_EVENT_SCHEMA

template <>
struct Schema<store::StreamEvent> {
  using T = store::StreamEvent;
  static constexpr std::string_view name = "StreamEvent";
  static constexpr std::string_view tag = "type";
  static constexpr auto member = &T::event;
  // Ties all eleven alternatives to the strings written under "type", so ToolCall goes out as
  // "tool_call" whatever its struct is called.
  static constexpr auto cases = std::tuple{
      tagged<T::Routed>("routed"),         tagged<T::Delta>("delta"),      tagged<T::Thinking>("thinking"),
      tagged<T::Fallback>("fallback"),     tagged<T::ToolCall>("tool_call"), tagged<T::ToolApproval>("tool_approval"),
      tagged<T::ToolResult>("tool_result"), tagged<T::Notice>("notice"),    tagged<T::Memory>("memory"),
      tagged<T::Done>("done"),             tagged<T::Error>("error")};
};

}  // namespace plexa::base::record
