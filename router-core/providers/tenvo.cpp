/*
 * Forwards each operation to an inner OpenAI-compatible client, or answers for itself while there
 * is no endpoint.
 */
#include "providers/tenvo.hpp"

namespace plexa::providers {

TenvoProvider::TenvoProvider(std::string id, std::string label, std::optional<std::string> base_url,
                             std::optional<std::string> api_key)
    : Provider(id, label) {
  // The base class was given copies of id and label, so they can still be moved from here.
  if (base_url && !base_url->empty())
    inner_ = std::make_unique<OpenAiCompatProvider>(std::move(id), std::move(label), std::move(*base_url),
                                                    std::move(api_key));
}

ProviderStatus TenvoProvider::status(std::stop_token stop) const {
  if (!inner_) return ProviderStatus::down("This deployment has no endpoint yet");
  return inner_->status(stop);
}

base::Result<std::vector<ModelInfo>> TenvoProvider::list_models(std::stop_token stop) const {
  // An empty list, not an error, so list_all_models raises no warning for a deployment still being
  // set up.
  if (!inner_) return std::vector<ModelInfo>{};
  auto models = PLEXA_TRY(inner_->list_models(stop));
  // Replaces whatever locality the inner client assigned.
  for (auto& m : models) m.locality = Locality::Remote;
  return models;
}

base::Status TenvoProvider::chat(const std::string& model, ChatRequest request, EventSender events,
                                 std::stop_token stop) const {
  if (!inner_) return base::Error("This Tenvo deployment has no endpoint yet");
  return inner_->chat(model, std::move(request), std::move(events), stop);
}

}  // namespace plexa::providers
