#pragma once
// A model deployment on the Tenvo cloud: an OpenAI-compatible endpoint of its
// own, or nothing yet while the deployment is being set up.

#include <memory>
#include <optional>
#include <string>

#include "providers/openai_compat.hpp"

namespace plexa::providers {

class TenvoProvider : public Provider {
 public:
  // No endpoint (none or empty) leaves the provider without a client; the
  // key is then dropped.
  TenvoProvider(std::string id, std::string label, std::optional<std::string> base_url,
                std::optional<std::string> api_key);

  store::ProviderKind kind() const override { return store::ProviderKind::Tenvo; }
  ProviderStatus status(std::stop_token stop = {}) const override;
  base::Result<std::vector<ModelInfo>> list_models(std::stop_token stop = {}) const override;
  base::Status chat(const std::string& model, ChatRequest request, EventSender events,
                    std::stop_token stop = {}) const override;

  const OpenAiCompatProvider* inner() const { return inner_.get(); }

 private:
  std::unique_ptr<OpenAiCompatProvider> inner_;
};

}  // namespace plexa::providers
