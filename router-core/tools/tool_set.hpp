#pragma once
// The tools of one turn: the groups the agent switched on, with their
// definitions taken once when each group is added.

#include "tools/tool.hpp"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace plexa::tools {

// Belongs to one turn and is used by that turn's task only.
class ToolSet {
 public:
  void add(std::shared_ptr<ToolProvider> provider);

  // Providers in the order added, each with its tools in its own order.
  std::vector<ToolDef> definitions() const;

  // The first definition with exactly this name wins; a duplicate name in a
  // later group is listed but never reached.
  ToolOutput call(const std::string& name, const nlohmann::json& input,
                  std::stop_token stop = {}) const;

  const std::vector<std::shared_ptr<ToolProvider>>& providers() const { return providers_; }

 private:
  std::vector<std::shared_ptr<ToolProvider>> providers_;
  std::vector<std::pair<ToolDef, std::size_t>> defs_;
};

}  // namespace plexa::tools
