#pragma once
// Test-only: a model connection that is always up and lists a fixed set of
// models; each test's subclass says how chat answers.

#include <string>
#include <utility>
#include <vector>

#include "providers/provider.hpp"

namespace plexa::testing {

// A large model, by default one that takes tools: the kind routing picks for any message.
inline providers::ModelInfo fake_model(const std::string& provider, const std::string& name, bool tools = true) {
  providers::ModelInfo m;
  m.provider_id = provider;
  m.model = name;
  m.display_name = name;
  m.caps.tools = tools;
  m.params_b = 70.0f;
  return m;
}

class FakeModelProvider : public providers::Provider {
 public:
  FakeModelProvider(std::string id, std::string label, std::vector<providers::ModelInfo> models)
      : Provider(std::move(id), std::move(label)), models_(std::move(models)) {}

  store::ProviderKind kind() const override { return store::ProviderKind::OpenAiCompat; }
  providers::ProviderStatus status(std::stop_token) const override { return providers::ProviderStatus::up(1); }
  base::Result<std::vector<providers::ModelInfo>> list_models(std::stop_token) const override { return models_; }

 private:
  std::vector<providers::ModelInfo> models_;
};

}  // namespace plexa::testing
