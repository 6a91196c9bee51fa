#pragma once
// A model's tool call and the steps of an assistant answer (text pieces and
// tool calls with their outcome), stored as one JSON array per message.

#include "base/error.hpp"
#include "base/record.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plexa::store {

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json input;  // kept exactly as received, null included

  // {"id":…,"name":…,"input":…}
  std::string serialize() const;
  static base::Result<ToolCall> deserialize(std::string_view text);
  static base::Result<ToolCall> from_value(const nlohmann::json& value);

  bool operator==(const ToolCall&) const = default;
};

struct RunStep {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Tool {
    ToolCall call;
    std::string output;
    bool is_error = false;
    bool denied = false;  // not run for want of approval
    bool operator==(const Tool&) const = default;
  };

  std::variant<Text, Tool> step;

  static RunStep text(std::string text) { return RunStep{Text{std::move(text)}}; }
  static RunStep tool(ToolCall call, std::string output, bool is_error, bool denied = false) {
    return RunStep{Tool{std::move(call), std::move(output), is_error, denied}};
  }
  bool is_text() const { return std::holds_alternative<Text>(step); }
  bool is_tool() const { return std::holds_alternative<Tool>(step); }
  const Text* as_text() const { return std::get_if<Text>(&step); }
  const Tool* as_tool() const { return std::get_if<Tool>(&step); }

  // One step as a JSON object, tagged by "kind".
  std::string serialize() const;
  static base::Result<RunStep> from_value(const nlohmann::json& value);
  // A stored step list: a JSON array of steps.
  static base::Result<std::vector<RunStep>> deserialize(std::string_view text);

  bool operator==(const RunStep&) const = default;
};

// The compact JSON array of a step list, as the store writes it. Every text it
// writes reads back with RunStep::deserialize: a tool input nested too deep
// for the reader is kept as its JSON text (a string) instead.
base::Result<std::string> serialize_steps(const std::vector<RunStep>& steps);

}  // namespace plexa::store

namespace plexa::base::record {

namespace detail {
// A stored step list puts a call's input three levels deep (list, step,
// call), and the reader stops at 127 levels. An input nested deeper than the
// 124 levels left is written as its compact JSON text, a string, so that the
// message holding it stays readable.
struct StorableInput {
  static constexpr int kMaxDepth = 124;
  static constexpr bool reads_as_member = true;  // read as any JSON value
  // Written as any JSON value up to kMaxDepth levels, the deepest a text
  // taken as the writer's may be (compact::any_as_written).
  static constexpr bool writes_as_member = true;
  static bool read(const Src& s, nlohmann::json& v, Ctx& c) { return Codec<nlohmann::json>::read(s, v, c); }
  static void write(std::string& o, const nlohmann::json& v);
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};
}  // namespace detail

template <>
struct Schema<store::ToolCall> {
  using T = store::ToolCall;
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name),
                                            field("input", &T::input, via<detail::StorableInput>)};
};

template <>
struct Schema<store::RunStep::Text> {
  using T = store::RunStep::Text;
  static constexpr std::string_view name = "RunStep::Text";
  static constexpr auto fields = std::tuple{field("text", &T::text)};
};

template <>
struct Schema<store::RunStep::Tool> {
  using T = store::RunStep::Tool;
  static constexpr std::string_view name = "RunStep::Tool";
  static constexpr auto fields = std::tuple{field("call", &T::call), field("output", &T::output),
                                            field("is_error", &T::is_error), field("denied", &T::denied, with_default)};
};

template <>
struct Schema<store::RunStep> {
  using T = store::RunStep;
  static constexpr std::string_view name = "RunStep";
  static constexpr std::string_view tag = "kind";
  static constexpr auto member = &T::step;
  static constexpr auto cases = std::tuple{tagged<T::Text>("text"), tagged<T::Tool>("tool")};
};

}  // namespace plexa::base::record
