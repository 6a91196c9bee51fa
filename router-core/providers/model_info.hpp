#pragma once
// The records that describe models and connections to the router and to the
// page.

#include <cstdint>
#include <optional>
#include <string>

namespace plexa::providers {

struct Caps {
  bool vision = false;
  bool tools = false;
  bool thinking = false;
  std::optional<std::uint32_t> context_len;

  bool operator==(const Caps&) const = default;
};

enum class Locality { Local = 0, Remote = 1, Cloud = 2 };

const char* locality_name(Locality locality);

struct ModelInfo {
  std::string provider_id;
  std::string model;
  std::string display_name;
  Caps caps;
  Locality locality = Locality::Local;
  std::optional<float> params_b;
  std::optional<std::uint64_t> size_bytes;
  bool loaded = false;

  bool operator==(const ModelInfo&) const = default;
};

struct ProviderStatus {
  bool online = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;

  static ProviderStatus up(std::uint64_t latency_ms) { return {true, latency_ms, std::nullopt}; }
  static ProviderStatus down(std::string error) { return {false, std::nullopt, std::move(error)}; }
  bool operator==(const ProviderStatus&) const = default;
};

}  // namespace plexa::providers
