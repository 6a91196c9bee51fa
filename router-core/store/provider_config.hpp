#pragma once
// One connection record, tagged by "kind". The stored list never holds API
// keys: split_secret takes a key out, with_secret puts one back.

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plexa::store {

enum class ProviderKind { Ollama, OpenAiCompat, Anthropic, CliAgent, Tenvo };
enum class CliAgentKind { ClaudeCode, Codex, Gemini, Hermes, OpenCode };

std::string_view name(ProviderKind kind);
std::string_view name(CliAgentKind kind);
base::Result<ProviderKind> provider_kind_from_name(std::string_view name);
base::Result<CliAgentKind> cli_agent_kind_from_name(std::string_view name);
// The executable looked for on PATH and the label that detection gives.
std::string_view executable(CliAgentKind kind);
std::string_view detected_label(CliAgentKind kind);

struct ProviderConfig {
  struct Ollama {
    std::string id, label, base_url;
    bool operator==(const Ollama&) const = default;
  };
  struct OpenAiCompat {
    std::string id, label, base_url;
    std::optional<std::string> api_key;
    bool operator==(const OpenAiCompat&) const = default;
  };
  struct Anthropic {
    std::string id, label, api_key;
    bool operator==(const Anthropic&) const = default;
  };
  struct CliAgent {
    std::string id, label;
    CliAgentKind agent = CliAgentKind::ClaudeCode;
    std::string binary;
    bool operator==(const CliAgent&) const = default;
  };
  struct Tenvo {
    std::string id, label;
    std::optional<std::string> deployment_id, base_url, api_key;
    bool operator==(const Tenvo&) const = default;
  };

  std::variant<Ollama, OpenAiCompat, Anthropic, CliAgent, Tenvo> config;

  ProviderKind kind() const { return static_cast<ProviderKind>(config.index()); }
  const std::string& id() const;
  const std::string& label() const;
  template <class T> const T* get() const { return std::get_if<T>(&config); }
  template <class T> T* get() { return std::get_if<T>(&config); }

  // A copy without its key, and the key when it was not empty.
  std::pair<ProviderConfig, std::optional<std::string>> split_secret() const;
  // The record with api_key replaced (Anthropic takes "" for none).
  ProviderConfig with_secret(std::optional<std::string> key) const;

  std::string serialize() const;
  static base::Result<ProviderConfig> from_json(std::string_view text);
  static base::Result<ProviderConfig> from_command_arg(const nlohmann::json& value);

  // The stored list under "providers": a JSON array of records.
  static base::Result<std::vector<ProviderConfig>> deserialize(std::string_view text);
  static std::string serialize_list(const std::vector<ProviderConfig>& list);

  bool operator==(const ProviderConfig&) const = default;
};

}  // namespace plexa::store
