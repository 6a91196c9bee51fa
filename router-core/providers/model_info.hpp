/*
 * Holds plain value records for models and their connections, and describes most of them to the
 * record layer. A ModelInfo and the routing state are joined by ModelEntry::from, and a
 * ConnectionEntry gathers such entries with the connection's configuration and status. The Schema
 * specialisations at the end pair members with field names, so a new member needs an entry there
 * as well to be part of the described record.
 */
#pragma once
// The records that describe models and connections to the router and to the
// page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "store/provider_config.hpp"

namespace plexa::providers {

struct Caps {
  bool vision = false;
  bool tools = false;
  bool thinking = false;
  // None is distinct from a length of 0, so readers should test for presence first.
  std::optional<std::uint32_t> context_len;

  bool operator==(const Caps&) const = default;
};

enum class Locality { Local = 0, Remote = 1, Cloud = 2 };

struct ModelInfo {
  std::string provider_id;
  std::string model;
  std::string display_name;
  Caps caps;
  Locality locality = Locality::Local;
  // Compared exactly by the defaulted equality; a NaN here would make a record unequal to its own
  // copy.
  std::optional<float> params_b;
  std::optional<std::uint64_t> size_bytes;
  bool loaded = false;

  bool operator==(const ModelInfo&) const = default;
};

struct ProviderStatus {
  bool online = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;

  // Both helpers fill the members by position, so they depend on the declaration order above. up()
  // leaves no error and down() no latency, but the members are public and nothing enforces this
  // elsewhere.
  static ProviderStatus up(std::uint64_t latency_ms) { return {true, latency_ms, std::nullopt}; }
  static ProviderStatus down(std::string error) { return {false, std::nullopt, std::move(error)}; }
  bool operator==(const ProviderStatus&) const = default;
};

// One model as the connection listing shows it: the ModelInfo fields, then
// whether it may be routed to and the error of its last failed request.
struct ModelEntry {
  // Repeats the members of ModelInfo, so one added there has to be added here, in from() and in
  // the schema to reach the listing.
  std::string provider_id;
  std::string model;
  std::string display_name;
  Caps caps;
  Locality locality = Locality::Local;
  std::optional<float> params_b;
  std::optional<std::uint64_t> size_bytes;
  bool loaded = false;
  bool enabled = true;
  std::optional<std::string> last_error;

  // The values are matched by position. The first three are all strings, so swapping their
  // declarations would still compile and put them in the wrong members.
  static ModelEntry from(const ModelInfo& m, bool enabled, std::optional<std::string> last_error) {
    return {m.provider_id, m.model,    m.display_name, m.caps,  m.locality, m.params_b,
            m.size_bytes,  m.loaded,   enabled,        std::move(last_error)};
  }
  bool operator==(const ModelEntry&) const = default;
};

// One connection as the page lists it.
struct ConnectionEntry {
  store::ProviderConfig config;  // without its key
  store::ProviderKind kind = store::ProviderKind::Ollama;
  std::string label;
  bool enabled = true;
  bool has_secret = false;
  std::optional<ProviderStatus> status;  // none while its check runs
  std::vector<ModelEntry> models;
  std::optional<std::string> note;
  bool pending = false;  // its status or its listing had not answered yet; asking again joins it

  bool operator==(const ConnectionEntry&) const = default;
};

}  // namespace plexa::providers

namespace plexa::base::record {

template <>
struct Schema<providers::Locality> {
  using E = providers::Locality;
  // A new enumerator needs its text here; the table is written by hand and does not follow the
  // enum.
  static constexpr EnumName<E> names[] = {{E::Local, "local"}, {E::Remote, "remote"}, {E::Cloud, "cloud"}};
};

template <>
struct Schema<providers::Caps> {
  using T = providers::Caps;
  static constexpr std::string_view name = "Caps";
  static constexpr auto fields = std::tuple{field("vision", &T::vision), field("tools", &T::tools),
                                            field("thinking", &T::thinking), field("context_len", &T::context_len)};
};

template <>
struct Schema<providers::ProviderStatus> {
  using T = providers::ProviderStatus;
  static constexpr std::string_view name = "ProviderStatus";
  static constexpr auto fields =
      std::tuple{field("online", &T::online), field("latency_ms", &T::latency_ms), field("error", &T::error)};
};

template <>
struct Schema<providers::ModelEntry> {
  using T = providers::ModelEntry;
  static constexpr std::string_view name = "ModelEntry";
  // The text names are separate from the member names, so renaming a member need not change its
  // described name.
  static constexpr auto fields = std::tuple{
      field("provider_id", &T::provider_id), field("model", &T::model),   field("display_name", &T::display_name),
      field("caps", &T::caps),               field("locality", &T::locality), field("params_b", &T::params_b),
      field("size_bytes", &T::size_bytes),   field("loaded", &T::loaded), field("enabled", &T::enabled),
      field("last_error", &T::last_error)};
};

template <>
struct Schema<providers::ConnectionEntry> {
  using T = providers::ConnectionEntry;
  static constexpr std::string_view name = "ConnectionEntry";
  static constexpr auto fields =
      std::tuple{field("config", &T::config),         field("kind", &T::kind),     field("label", &T::label),
                 field("enabled", &T::enabled),       field("has_secret", &T::has_secret),
                 field("status", &T::status),         field("models", &T::models), field("note", &T::note),
                 field("pending", &T::pending)};
};

}  // namespace plexa::base::record
