/*
 * Makes the provider object for a stored connection and lists ready-made base URLs. Which class is
 * built depends only on the alternative the config's variant holds, whose fields are passed on to
 * the constructor.
 */
#include "providers/factory.hpp"

#include "providers/anthropic.hpp"
#include "providers/cli_agent.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_compat.hpp"
#include "providers/tenvo.hpp"

namespace plexa::providers {

SharedProvider build_provider(const store::ProviderConfig& config) {
  using C = store::ProviderConfig;
  // The lambda names its return type because std::visit needs one type from every alternative, and
  // the branches make different ones.
  return std::visit(
      [](const auto& c) -> SharedProvider {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Ollama>) {
          return std::make_shared<OllamaProvider>(c.id, c.label, c.base_url);
        } else if constexpr (std::is_same_v<T, C::OpenAiCompat>) {
          return std::make_shared<OpenAiCompatProvider>(c.id, c.label, c.base_url, c.api_key);
        } else if constexpr (std::is_same_v<T, C::Anthropic>) {
          return std::make_shared<AnthropicProvider>(c.id, c.label, c.api_key);
        } else if constexpr (std::is_same_v<T, C::CliAgent>) {
          return std::make_shared<CliAgentProvider>(c.id, c.label, std::filesystem::path(c.binary), c.agent);
        } else {
          // An alternative added to the variant without a branch of its own lands here and stops
          // the build.
          static_assert(std::is_same_v<T, C::Tenvo>);
          return std::make_shared<TenvoProvider>(c.id, c.label, c.base_url, c.api_key);
        }
      },
      config.config);
}

const std::vector<Preset>& presets() {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference.
  static const std::vector<Preset> list = {
      {"OpenAI", "https://api.openai.com/v1"},
      {"xAI (Grok)", "https://api.x.ai/v1"},
      {"OpenRouter", "https://openrouter.ai/api/v1"},
      {"Nous Portal (Hermes)", "https://inference-api.nousresearch.com/v1"},
      {"LM Studio", "http://localhost:1234/v1"},
      {"llama.cpp server", "http://localhost:8080/v1"},
      {"vLLM", "http://localhost:8000/v1"},
  };
  return list;
}

}  // namespace plexa::providers
