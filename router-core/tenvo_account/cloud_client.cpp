/*
 * Turns a bearer token and a base address into authenticated GET requests, and the JSON that comes
 * back into account and deployment records. Requests go through one shared HTTP client; get_json
 * sorts the outcome into an error or a JSON value, and me and the parse functions read such values
 * through small lookup helpers. Those helpers answer a missing key or a wrong type with nothing,
 * so an odd answer costs a field or a record, not the whole call. The other functions work on
 * plain text: addresses from the environment, a token's expiry and percent encoding.
 */
#include "tenvo_account/cloud_client.hpp"

#include <cstdlib>
#include <limits>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/http_status.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace plexa::tenvo_account {
namespace {

using nlohmann::json;

// Built on first use and then shared by every CloudClient, so a client itself holds just its token
// and address.
const base::HttpClient& shared_http() {
  static const base::HttpClient client([] {
    base::HttpClientOptions options;
    options.user_agent = std::string(kUserAgent);
    return options;
  }());
  return client;
}

// The pointer leads into obj, so obj must outlive it. A value that isn't an object gives null,
// which lets callers pass the null that get_json returns for an unreadable body.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> non_empty_text(const json& obj, std::string_view key) {
  auto t = text_of(obj, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

std::optional<std::string> first_non_empty(const json& obj, std::string_view a, std::string_view b) {
  if (auto t = non_empty_text(obj, a)) return t;
  return non_empty_text(obj, b);
}

// Unsigned values go first because is_number_integer is true for them too, and one above 2^63-1
// doesn't fit: 18446744073709551615 gives nothing. Floats such as 42.0 also give nothing.
std::optional<std::int64_t> signed_integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string env_or_default(const char* variable, std::string_view fallback) {
  // The default goes through the same slash loop as the variable, so a path that begins with "/"
  // can follow either.
  std::string value(fallback);
  if (const char* raw = std::getenv(variable)) {
    std::string_view v(raw);
    if (base::utf8::is_valid(v) && !base::utf8::trim(v).empty()) value = std::string(v);
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string api_url() { return env_or_default("TENVO_API_URL", kDefaultApiUrl); }
std::string console_url() { return env_or_default("TENVO_CONSOLE_URL", kDefaultConsoleUrl); }

bool is_session_expired(const base::Error& error) { return error.root() == kSessionExpired; }

CloudClient::CloudClient(std::string token, std::string base_url)
    : base_url_(std::move(base_url)), token_(std::move(token)) {}

base::Result<json> CloudClient::get_json(std::string_view path, std::stop_token stop) const {
  auto request = base::HttpRequest::get(base_url_ + std::string(path));
  request.header("Authorization", "Bearer " + token_);
  request.timeout = std::chrono::seconds(20);
  // The service's answers are small records; more is not read.
  request.max_body_bytes = 4u << 20;
  auto sent = shared_http().send(request, stop);
  if (!sent) return std::move(sent).take_error().context("couldn't reach " + base_url_);
  const auto& response = *sent;
  // Returned before the body is looked at, so the service's own wording can't replace the text
  // that is_session_expired compares.
  if (response.status() == 401) return base::Error(kSessionExpired);
  // An unparsable body stays null: a success then reads as an empty answer, and a failure keeps
  // the message "request failed".
  json body = nullptr;
  if (auto parsed = base::json::parse_value(response.body)) body = std::move(parsed).take_value();
  if (response.head.success()) return body;
  std::string message = "request failed";
  // An empty "message" still wins over "error", because text_of accepts empty text; a number there
  // is passed over.
  if (auto m = text_of(body, "message"))
    message = *m;
  else if (auto e = text_of(body, "error"))
    message = *e;
  return base::Error("Tenvo: " + message + " (HTTP " + base::http_status_text(response.status()) + ")");
}

base::Result<Me> CloudClient::me(std::stop_token stop) const {
  json answer = PLEXA_TRY(get_json("/api/auth/me", stop));
  Me me;
  if (const json* user = member(answer, "user")) me.email = text_of(*user, "email");
  if (const json* teams = member(answer, "teams"); teams && teams->is_array())
    for (const auto& team : *teams)
      if (auto w = parse_workspace(team)) me.workspaces.push_back(std::move(*w));
  return me;
}

std::optional<store::Workspace> parse_workspace(const json& team) {
  auto id = text_of(team, "id");
  if (!id) return std::nullopt;
  return store::Workspace{std::move(*id), text_of(team, "name").value_or("Workspace"), text_of(team, "role").value_or("")};
}

// The id must be text and not empty, while parse_workspace accepts an empty one. Anything else
// missing or of the wrong type falls back to a default or stays unset.
std::optional<Deployment> parse_deployment(const json& item) {
  auto id = non_empty_text(item, "id");
  if (!id) return std::nullopt;
  Deployment d;
  d.id = std::move(*id);
  d.name = non_empty_text(item, "name").value_or("Deployment");
  // hfModelId stands in for both model names: with "model":"" and no servedModel, both fields take
  // its value.
  d.model = first_non_empty(item, "model", "hfModelId").value_or("");
  d.served_model = first_non_empty(item, "servedModel", "hfModelId");
  d.status = non_empty_text(item, "status").value_or("unknown");
  d.endpoint_url = first_non_empty(item, "httpsEndpointUrl", "endpointUrl");
  if (const json* infra = member(item, "infra")) d.region = text_of(*infra, "region");
  if (const json* list = member(item, "allowlist"); list && list->is_array())
    for (const auto& entry : *list)
      if (entry.is_string()) d.allowlist.push_back(entry.get<std::string>());
  d.api_key_prefix = non_empty_text(item, "apiKeyPrefix");
  d.created_at = signed_integer(member(item, "createdAt"));
  return d;
}

std::optional<std::int64_t> jwt_expiry(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view piece = token.substr(first + 1);
  // Without a second dot the payload runs to the end, so "h.payload" reads like "h.payload.sig".
  if (auto second = piece.find('.'); second != std::string_view::npos) piece = piece.substr(0, second);
  while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
  auto bytes = base::base64url_decode(piece);
  if (!bytes) return std::nullopt;
  auto payload = base::json::parse_value(*bytes);
  if (!payload) return std::nullopt;
  return signed_integer(member(*payload, "exp"));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // As an unsigned char, 0xC3 splits into the indexes 12 and 3 and gives %C3; a negative char
  // would index outside kHex.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace plexa::tenvo_account
