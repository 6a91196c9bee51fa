#pragma once
// The lowest layer of the cloud account: the service's two base addresses,
// authenticated GET requests against its API, and the readers that turn its
// answers into records. A client lives for one operation and keeps nothing.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "store/account.hpp"

namespace plexa::tenvo_account {

// The built-in addresses; a build may set others.
#ifndef PLEXA_TENVO_API_URL
#define PLEXA_TENVO_API_URL "https://api.tenvo.ai"
#endif
#ifndef PLEXA_TENVO_CONSOLE_URL
#define PLEXA_TENVO_CONSOLE_URL "https://console.tenvo.ai"
#endif
inline constexpr std::string_view kDefaultApiUrl = PLEXA_TENVO_API_URL;
inline constexpr std::string_view kDefaultConsoleUrl = PLEXA_TENVO_CONSOLE_URL;
inline constexpr std::string_view kUserAgent = "Plexa/0.1.1";
// The secret store key of the session token, and the key/value key of the account.
inline constexpr std::string_view kTokenSecret = "tenvo-account";
inline constexpr std::string_view kAccountKey = "tenvo_account";
inline constexpr std::string_view kSessionExpired = "Your Tenvo session has expired. Sign in again.";

// The variable's value when it is set to valid text that is not blank (used
// untrimmed), else the default; every trailing "/" removed.
std::string env_or_default(const char* variable, std::string_view fallback);
// TENVO_API_URL / TENVO_CONSOLE_URL or the built-in addresses, read afresh.
std::string api_url();
std::string console_url();

bool is_session_expired(const base::Error& error);

struct Deployment {
  std::string id;
  std::string name;
  std::string model;
  std::optional<std::string> served_model;
  std::string status;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> region;
  std::vector<std::string> allowlist;
  std::optional<std::string> api_key_prefix;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> connection_id;

  bool operator==(const Deployment&) const = default;
};

struct AccountStatus {
  bool signed_in = false;
  std::optional<std::string> email;
  std::vector<store::Workspace> workspaces;
  std::optional<std::string> workspace_id;
  std::optional<std::int64_t> expires_at;
  bool login_pending = false;
  std::optional<std::string> login_error;
  std::string console_url;
};

struct Me {
  std::optional<std::string> email;
  std::vector<store::Workspace> workspaces;
};

class CloudClient {
 public:
  CloudClient(std::string token, std::string base_url);

  const std::string& base_url() const { return base_url_; }
  // path begins with "/" and may carry a query.
  base::Result<nlohmann::json> get_json(std::string_view path, std::stop_token stop = {}) const;
  base::Result<Me> me(std::stop_token stop = {}) const;

 private:
  std::string base_url_;
  std::string token_;
};

std::optional<store::Workspace> parse_workspace(const nlohmann::json& team);
std::optional<Deployment> parse_deployment(const nlohmann::json& item);
// The "exp" claim of a JSON Web Token, its signature unchecked.
std::optional<std::int64_t> jwt_expiry(std::string_view token);
// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX.
std::string percent_encode(std::string_view text);

}  // namespace plexa::tenvo_account

namespace plexa::base::record {

template <>
struct Schema<tenvo_account::Deployment> {
  using T = tenvo_account::Deployment;
  static constexpr std::string_view name = "Deployment";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("model", &T::model),
      field("served_model", &T::served_model),
      field("status", &T::status),
      field("endpoint_url", &T::endpoint_url),
      field("region", &T::region),
      field("allowlist", &T::allowlist),
      field("api_key_prefix", &T::api_key_prefix),
      field("created_at", &T::created_at),
      field("connection_id", &T::connection_id)};
};

template <>
struct Schema<tenvo_account::AccountStatus> {
  using T = tenvo_account::AccountStatus;
  static constexpr std::string_view name = "AccountStatus";
  static constexpr auto fields = std::tuple{
      field("signed_in", &T::signed_in),
      field("email", &T::email),
      field("workspaces", &T::workspaces),
      field("workspace_id", &T::workspace_id),
      field("expires_at", &T::expires_at),
      field("login_pending", &T::login_pending),
      field("login_error", &T::login_error),
      field("console_url", &T::console_url)};
};

}  // namespace plexa::base::record
