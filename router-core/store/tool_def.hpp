#pragma once
// A tool definition as a turn's tool set lists it. It lives with the shared
// records because the provider clients, which sit below the tools, send it to
// model servers.

#include "base/record.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace plexa::store {

struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // JSON Schema of the tool's input

  bool operator==(const ToolDef&) const = default;
};

}  // namespace plexa::store

template <>
struct plexa::base::record::Schema<plexa::store::ToolDef> {
  using T = plexa::store::ToolDef;
  static constexpr std::string_view name = "ToolDef";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("description", &T::description),
                                            field("input_schema", &T::input_schema)};
};
