#pragma once
// Any server that speaks the OpenAI chat-completions API.

#include <memory>
#include <optional>
#include <string>

#include "base/http_client.hpp"
#include "providers/provider.hpp"
#include "providers/sse.hpp"

namespace plexa::providers {

class OpenAiCompatProvider : public Provider {
 public:
  // Trailing "/" of the address are dropped; an empty key counts as none.
  OpenAiCompatProvider(std::string id, std::string label, std::string base_url,
                       std::optional<std::string> api_key);

  store::ProviderKind kind() const override { return store::ProviderKind::OpenAiCompat; }
  ProviderStatus status(std::stop_token stop = {}) const override;
  base::Result<std::vector<ModelInfo>> list_models(std::stop_token stop = {}) const override;
  base::Status chat(const std::string& model, ChatRequest request, EventSender events,
                    std::stop_token stop = {}) const override;

  // base_url + path, with the bearer header when there is a key.
  base::HttpRequest request(std::string method, std::string_view path) const;
  const std::string& base_url() const { return base_url_; }
  const base::HttpClient& client() const { return *client_; }

 private:
  std::string base_url_;
  std::optional<std::string> api_key_;
  std::unique_ptr<base::HttpClient> client_;
};

namespace openai_compat {

nlohmann::json messages_json(const std::vector<ChatMessage>& messages);
nlohmann::json chat_body(const std::string& model, const ChatRequest& request);
Locality locality_of(std::string_view base_url);

// The events of one streamed answer; `context` names the chat in errors.
base::Status read_chat_stream(sse::LineReader& reader, const std::string& context, EventSender& events,
                              std::stop_token stop = {});

base::Status stream_chat_completions(const OpenAiCompatProvider& provider, const std::string& model,
                                     ChatRequest request, EventSender events, std::stop_token stop);

}  // namespace openai_compat

}  // namespace plexa::providers
