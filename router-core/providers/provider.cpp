/*
 * Describes a tool as JSON and merges the model lists of several providers, each fetched on its
 * own thread.
 */
#include "providers/provider.hpp"

#include <thread>

#include "base/trace.hpp"

namespace plexa::providers {

nlohmann::json tool_spec_json(const store::ToolDef& tool) {
  return nlohmann::json{
      {"type", "function"},
      {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.input_schema}}}};
}

std::vector<ModelInfo> list_all_models(const std::vector<SharedProvider>& providers, std::stop_token stop) {
  // One slot per provider, sized before the threads start: each thread fills only its own slot, so
  // no lock is needed. The inner block's end joins them all, which is why the merge can read every
  // slot unchecked.
  std::vector<std::optional<base::Result<std::vector<ModelInfo>>>> results(providers.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(providers.size());
    for (std::size_t i = 0; i < providers.size(); ++i)
      workers.emplace_back([&, i] { results[i].emplace(providers[i]->list_models(stop)); });
  }
  std::vector<ModelInfo> all;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    auto& result = *results[i];
    if (!result.ok()) {
      base::trace::warn("listing models failed: " + result.error().to_string(), {{"provider", providers[i]->id()}});
      continue;
    }
    for (auto& m : *result) all.push_back(std::move(m));
  }
  return all;
}

}  // namespace plexa::providers
