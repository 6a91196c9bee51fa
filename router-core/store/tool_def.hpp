#pragma once
// A tool definition as a turn's tool set lists it. It lives with the shared
// records because the provider clients, which sit below the tools, send it to
// model servers.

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
