/*
 * A connection is held as a variant, and the schemas at the end tell the record reader and writer
 * how it looks in JSON. On reading, the tag picks the alternative, whose fields are then taken by
 * name from an object or by position from an array. Writing includes whatever key the record
 * holds, so split_secret has to run before serialize or serialize_list when the text must not
 * contain one.
 */
#pragma once
// One connection record, tagged by "kind". The stored list never holds API
// keys: split_secret takes a key out, with_secret puts one back.

#include "base/error.hpp"
#include "base/record.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plexa::store {

// The order must equal that of the alternatives in ProviderConfig::config, because kind() casts
// the variant's index: Tenvo is 4 in both.
enum class ProviderKind { Ollama, OpenAiCompat, Anthropic, CliAgent, Tenvo };
// These numbers index the executable and label tables in provider_config.cpp, so reordering here
// means reordering there.
enum class CliAgentKind { ClaudeCode, Codex, Gemini, Hermes, OpenCode };

std::string_view name(ProviderKind kind);
std::string_view name(CliAgentKind kind);
// Case matters: "tenvo" gives Tenvo, while "Tenvo" fails with an error listing the accepted names.
base::Result<ProviderKind> provider_kind_from_name(std::string_view name);
base::Result<CliAgentKind> cli_agent_kind_from_name(std::string_view name);
// The executable looked for on PATH and the label that detection gives.
std::string_view executable(CliAgentKind kind);
// An agent has three separate spellings: ClaudeCode is stored as "claude_code", run as "claude"
// and labelled "Claude Code".
std::string_view detected_label(CliAgentKind kind);

struct ProviderConfig {
  struct Ollama {
    std::string id, label, base_url;
    bool operator==(const Ollama&) const = default;
  };
  struct OpenAiCompat {
    std::string id, label, base_url;
    // None and "" are different values here: they compare unequal and are written as null and "".
    // split_secret yields no key for either and leaves none behind.
    std::optional<std::string> api_key;
    bool operator==(const OpenAiCompat&) const = default;
  };
  struct Anthropic {
    // The key is a plain string, so a JSON null is refused and "" stands for no key.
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
    // When absent from the input these become none, yet they are written out as explicit nulls.
    std::optional<std::string> deployment_id, base_url, api_key;
    bool operator==(const Tenvo&) const = default;
  };

  // A default-constructed record holds the first alternative, an Ollama with empty strings.
  std::variant<Ollama, OpenAiCompat, Anthropic, CliAgent, Tenvo> config;

  ProviderKind kind() const { return static_cast<ProviderKind>(config.index()); }
  // The reference points into config, so it must not outlive the record or an assignment to it.
  const std::string& id() const;
  const std::string& label() const;
  // Gives null when another alternative is active, so callers test the pointer before using it.
  template <class T> const T* get() const { return std::get_if<T>(&config); }
  template <class T> T* get() { return std::get_if<T>(&config); }

  // A copy without its key, and the key when it was not empty.
  std::pair<ProviderConfig, std::optional<std::string>> split_secret() const;
  // The record with api_key replaced (Anthropic takes "" for none).
  ProviderConfig with_secret(std::optional<std::string> key) const;

  std::string serialize() const;
  // Takes JSON text, while from_command_arg takes an already parsed value; both read through the
  // same schema.
  static base::Result<ProviderConfig> from_json(std::string_view text);
  static base::Result<ProviderConfig> from_command_arg(const nlohmann::json& value);

  // The stored list under "providers": a JSON array of records.
  static base::Result<std::vector<ProviderConfig>> deserialize(std::string_view text);
  static std::string serialize_list(const std::vector<ProviderConfig>& list);

  // Keys take part in the comparison, so a record with a non-empty key differs from the copy
  // split_secret returns.
  bool operator==(const ProviderConfig&) const = default;
};

}  // namespace plexa::store

// In the object form a missing OpenAiCompat api_key is none, but its place in
// the array form must be filled; the Tenvo fields may be left off in both.
namespace plexa::base::record {

template <>
struct Schema<store::ProviderKind> {
  using E = store::ProviderKind;
  // These strings must agree with the tags in the ProviderConfig schema below. Their order is also
  // the order in which an unknown-variant error lists them.
  static constexpr EnumName<E> names[] = {{E::Ollama, "ollama"},
                                          {E::OpenAiCompat, "open_ai_compat"},
                                          {E::Anthropic, "anthropic"},
                                          {E::CliAgent, "cli_agent"},
                                          {E::Tenvo, "tenvo"}};
};

template <>
struct Schema<store::CliAgentKind> {
  using E = store::CliAgentKind;
  // The stored name is "open_code" although the program is "opencode"; reading "opencode" as an
  // agent fails.
  static constexpr EnumName<E> names[] = {{E::ClaudeCode, "claude_code"},
                                          {E::Codex, "codex"},
                                          {E::Gemini, "gemini"},
                                          {E::Hermes, "hermes"},
                                          {E::OpenCode, "open_code"}};
};

template <>
struct Schema<store::ProviderConfig::Ollama> {
  using T = store::ProviderConfig::Ollama;
  static constexpr std::string_view name = "ProviderConfig::Ollama";
  // The order is part of the format: it sets the order of written members and the positions in the
  // array form, as in ["ollama", id, label, base_url].
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("label", &T::label), field("base_url", &T::base_url)};
};

template <>
struct Schema<store::ProviderConfig::OpenAiCompat> {
  using T = store::ProviderConfig::OpenAiCompat;
  static constexpr std::string_view name = "ProviderConfig::OpenAiCompat";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("label", &T::label),
                                            field("base_url", &T::base_url), field("api_key", &T::api_key)};
};

template <>
struct Schema<store::ProviderConfig::Anthropic> {
  using T = store::ProviderConfig::Anthropic;
  static constexpr std::string_view name = "ProviderConfig::Anthropic";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("label", &T::label), field("api_key", &T::api_key)};
};

template <>
struct Schema<store::ProviderConfig::CliAgent> {
  using T = store::ProviderConfig::CliAgent;
  static constexpr std::string_view name = "ProviderConfig::CliAgent";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("label", &T::label),
                                            field("agent", &T::agent), field("binary", &T::binary)};
};

template <>
struct Schema<store::ProviderConfig::Tenvo> {
  using T = store::ProviderConfig::Tenvo;
  static constexpr std::string_view name = "ProviderConfig::Tenvo";
  // The optional fields stand last so that an array can stop early: ["tenvo","i","l"] reads as a
  // record with three nones.
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("label", &T::label), field("deployment_id", &T::deployment_id, with_default),
                 field("base_url", &T::base_url, with_default), field("api_key", &T::api_key, with_default)};
};

template <>
struct Schema<store::ProviderConfig> {
  using T = store::ProviderConfig;
  static constexpr std::string_view name = "ProviderConfig";
  static constexpr std::string_view tag = "kind";
  static constexpr auto member = &T::config;
  // Each tag is tied to a type here, not to a ProviderKind, so a new alternative needs an entry
  // both here and in the enumeration's name table.
  static constexpr auto cases = std::tuple{tagged<T::Ollama>("ollama"), tagged<T::OpenAiCompat>("open_ai_compat"),
                                           tagged<T::Anthropic>("anthropic"), tagged<T::CliAgent>("cli_agent"),
                                           tagged<T::Tenvo>("tenvo")};
};

}  // namespace plexa::base::record
