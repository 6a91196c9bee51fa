/*
 * Operations on a connection record work on the variant's active alternative, while JSON goes
 * through the schemas declared beside the type. Moving a key out or in is done on a copy, so the
 * record it is called on is unchanged.
 */
#include "store/provider_config.hpp"

#include "store/roles.hpp"

namespace plexa::store {

namespace rec = base::record;

namespace {
// Both tables are indexed by the enumerator's number, so they must follow the order of
// CliAgentKind: OpenCode is 4 and picks the fifth entry. A new agent needs an entry in each.
constexpr std::string_view kExecutables[] = {"claude", "codex", "gemini", "hermes", "opencode"};
constexpr std::string_view kLabels[] = {"Claude Code", "Codex CLI", "Gemini CLI", "Hermes Agent", "opencode"};
}  // namespace

std::string_view name(ProviderKind kind) { return rec::name_of(kind); }
std::string_view name(CliAgentKind kind) { return rec::name_of(kind); }
std::string_view executable(CliAgentKind kind) { return kExecutables[static_cast<int>(kind)]; }
std::string_view detected_label(CliAgentKind kind) { return kLabels[static_cast<int>(kind)]; }

// The lookup template comes from roles.hpp and matches the whole name exactly.
base::Result<ProviderKind> provider_kind_from_name(std::string_view n) { return enum_from_name<ProviderKind>(n); }
base::Result<CliAgentKind> cli_agent_kind_from_name(std::string_view n) { return enum_from_name<CliAgentKind>(n); }

const std::string& ProviderConfig::id() const {
  // The spelled-out return type matters: a lambda returning plain auto would copy the string, and
  // id() would return a reference to a temporary.
  return std::visit([](const auto& c) -> const std::string& { return c.id; }, config);
}

const std::string& ProviderConfig::label() const {
  return std::visit([](const auto& c) -> const std::string& { return c.label; }, config);
}

std::pair<ProviderConfig, std::optional<std::string>> ProviderConfig::split_secret() const {
  ProviderConfig copy = *this;
  std::optional<std::string> key;
  auto take = [&key](std::string taken) {
    // An empty key counts as no key, so "" and none both leave the result unset.
    if (!taken.empty()) key = std::move(taken);
  };
  if (auto* c = copy.get<OpenAiCompat>()) {
    if (c->api_key) take(std::move(*c->api_key));
    // Moving the string out leaves the optional engaged; only reset makes it none, which is
    // written as null.
    c->api_key.reset();
  } else if (auto* t = copy.get<Tenvo>()) {
    if (t->api_key) take(std::move(*t->api_key));
    t->api_key.reset();
  } else if (auto* a = copy.get<Anthropic>()) {
    take(std::move(a->api_key));
    a->api_key.clear();
  }
  return {std::move(copy), std::move(key)};
}

ProviderConfig ProviderConfig::with_secret(std::optional<std::string> key) const {
  ProviderConfig copy = *this;
  // Ollama and CliAgent match no branch, so a key given for them is dropped.
  if (auto* c = copy.get<OpenAiCompat>()) c->api_key = std::move(key);
  else if (auto* t = copy.get<Tenvo>()) t->api_key = std::move(key);
  else if (auto* a = copy.get<Anthropic>()) a->api_key = key.value_or("");
  return copy;
}

std::string ProviderConfig::serialize() const { return rec::to_text(*this); }

base::Result<ProviderConfig> ProviderConfig::from_json(std::string_view text) {
  return rec::from_text<ProviderConfig>(text);
}

base::Result<ProviderConfig> ProviderConfig::from_command_arg(const nlohmann::json& value) {
  return rec::from_value<ProviderConfig>(value);
}

base::Result<std::vector<ProviderConfig>> ProviderConfig::deserialize(std::string_view text) {
  return rec::from_text<std::vector<ProviderConfig>>(text);
}

std::string ProviderConfig::serialize_list(const std::vector<ProviderConfig>& list) { return rec::to_text(list); }

}  // namespace plexa::store
