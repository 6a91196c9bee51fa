#pragma once
// The Anthropic Messages API.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/http_client.hpp"
#include "providers/provider.hpp"
#include "providers/sse.hpp"

namespace plexa::providers {

class AnthropicProvider : public Provider {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com/v1";

  // base_url is a client setting, not part of the connection record: the
  // public API unless a test points it elsewhere.
  AnthropicProvider(std::string id, std::string label, std::string api_key,
                    std::string base_url = std::string(kDefaultBaseUrl));

  store::ProviderKind kind() const override { return store::ProviderKind::Anthropic; }
  ProviderStatus status(std::stop_token stop = {}) const override;
  base::Result<std::vector<ModelInfo>> list_models(std::stop_token stop = {}) const override;
  base::Status chat(const std::string& model, ChatRequest request, EventSender events,
                    std::stop_token stop = {}) const override;

  // base address + path with the key and version headers.
  base::HttpRequest headers(std::string method, std::string_view path) const;
  const base::HttpClient& client() const { return *client_; }

 private:
  std::string api_key_;
  std::string base_url_;
  std::unique_ptr<base::HttpClient> client_;
};

namespace anthropic {

// The model list has no limit of its own in the protocol.
inline constexpr std::chrono::seconds kListTimeout{30};

// The joined system text (none without system messages) and the messages.
std::pair<std::optional<std::string>, nlohmann::json> messages_json(const std::vector<ChatMessage>& messages);
nlohmann::json chat_body(const std::string& model, const ChatRequest& request);

// The events of one streamed answer.
base::Status read_chat_stream(sse::LineReader& reader, const std::string& model, EventSender& events,
                              std::stop_token stop = {});

base::Status stream_messages(const AnthropicProvider& provider, const std::string& model, ChatRequest request,
                             EventSender events, std::stop_token stop);

}  // namespace anthropic

}  // namespace plexa::providers
