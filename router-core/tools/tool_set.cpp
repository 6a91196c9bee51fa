/*
 * Flattens the tools of several providers into one list, each entry paired with its provider's
 * index, and routes a call by scanning that list in order.
 */
#include "tools/tool_set.hpp"

namespace plexa::tools {

void ToolSet::add(std::shared_ptr<ToolProvider> provider) {
  // Taken before the push, so it names the slot this provider is about to fill.
  const std::size_t index = providers_.size();
  for (ToolDef& def : provider->definitions()) defs_.emplace_back(std::move(def), index);
  providers_.push_back(std::move(provider));
}

std::vector<ToolDef> ToolSet::definitions() const {
  std::vector<ToolDef> out;
  out.reserve(defs_.size());
  for (const auto& [def, index] : defs_) out.push_back(def);
  return out;
}

ToolOutput ToolSet::call(const std::string& name, const nlohmann::json& input,
                         std::stop_token stop) const {
  for (const auto& [def, index] : defs_) {
    if (def.name == name) return providers_[index]->call(name, input, std::move(stop));
  }
  return ToolOutput::error("unknown tool " + name);
}

}  // namespace plexa::tools
