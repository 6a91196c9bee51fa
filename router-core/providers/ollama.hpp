#pragma once
// A server that speaks the Ollama API.

#include <memory>
#include <optional>
#include <string>

#include "base/http_client.hpp"
#include "providers/provider.hpp"
#include "providers/sse.hpp"

namespace plexa::providers {

class OllamaProvider : public Provider {
 public:
  OllamaProvider(std::string id, std::string label, std::string base_url);

  store::ProviderKind kind() const override { return store::ProviderKind::Ollama; }
  ProviderStatus status(std::stop_token stop = {}) const override;
  base::Result<std::vector<ModelInfo>> list_models(std::stop_token stop = {}) const override;
  base::Status chat(const std::string& model, ChatRequest request, EventSender events,
                    std::stop_token stop = {}) const override;

  // The parsed /api/show answer for one model, or none on any failure.
  std::optional<nlohmann::json> show(const std::string& name, std::stop_token stop = {}) const;

  const std::string& base_url() const { return base_url_; }
  const base::HttpClient& client() const { return *client_; }

 private:
  std::string base_url_;
  std::unique_ptr<base::HttpClient> client_;
};

namespace ollama {

// These listings have no limit of their own in the protocol; a server that
// accepts them and never answers must not hold the model list up for ever.
inline constexpr std::chrono::seconds kPsTimeout{10};
inline constexpr std::chrono::seconds kShowTimeout{10};
inline constexpr std::size_t kShowConcurrency = 8;

nlohmann::json message_json(const ChatMessage& message, const std::vector<ChatMessage>& messages);
nlohmann::json chat_body(const std::string& model, const ChatRequest& request);
// The model record built from one /api/tags element and its /api/show answer.
ModelInfo model_from_tags(const std::string& provider_id, std::string_view base_url, const std::string& name,
                          const nlohmann::json& tags_element, const std::optional<nlohmann::json>& show,
                          bool loaded);

// The events of one streamed answer, one JSON document per line.
base::Status read_chat_stream(sse::LineReader& reader, const std::string& model, EventSender& events,
                              std::stop_token stop = {});

base::Status stream_ollama_chat(const OllamaProvider& provider, const std::string& model, ChatRequest request,
                                EventSender events, std::stop_token stop);

}  // namespace ollama

}  // namespace plexa::providers
