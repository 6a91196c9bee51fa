#pragma once
// The one record of application-wide preferences, stored under "settings".

#include "base/error.hpp"
#include "base/record.hpp"
#include "store/model_ref.hpp"
#include "store/roles.hpp"
#include "store/route.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::store {

struct Settings {
  // std::string orders by unsigned bytes, which is the order the sets keep.
  std::set<std::string> disabled_providers;
  std::set<std::string> disabled_models;
  bool prefer_local = true;
  // Held and written in category order.
  std::map<Category, std::vector<std::string>> category_preferences;
  SearchProvider search_provider = SearchProvider::Auto;
  std::optional<std::string> searxng_url;
  ApprovalMode approval_mode = ApprovalMode::AskChanges;
  std::uint32_t compress_after_tokens = 20000;
  std::optional<ModelRef> compression_model;

  // False when the connection or the model key is switched off.
  bool is_enabled(const ModelRef& model) const;

  std::string to_json() const;
  static base::Result<Settings> from_json(std::string_view text);
  static base::Result<Settings> from_value(const nlohmann::json& value);

  bool operator==(const Settings&) const = default;
};

}  // namespace plexa::store

namespace plexa::base::record {

namespace detail {
// A set of texts travels as an array of strings; repeats collapse on reading.
struct StringSet {
  using V = std::set<std::string>;
  static bool read(const Src& s, V& v, Ctx& c) {
    std::vector<std::string> list;
    if (!Codec<std::vector<std::string>>::read(s, list, c)) return false;
    v = V(list.begin(), list.end());
    return true;
  }
  static void write(std::string& o, const V& v) {
    o += '[';
    for (const auto& e : v) {
      if (o.back() != '[') o += ',';
      json::write_string(o, e);
    }
    o += ']';
  }
  static nlohmann::json to_value(const V& v) { return nlohmann::json(std::vector<std::string>(v.begin(), v.end())); }
};
}  // namespace detail

template <>
struct Schema<store::Settings> {
  using T = store::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("disabled_providers", &T::disabled_providers, with_default, via<detail::StringSet>),
      field("disabled_models", &T::disabled_models, with_default, via<detail::StringSet>),
      field("prefer_local", &T::prefer_local, default_value(true)),
      field("category_preferences", &T::category_preferences, with_default),
      field("search_provider", &T::search_provider, default_value(store::SearchProvider::Auto)),
      field("searxng_url", &T::searxng_url, with_default),
      field("approval_mode", &T::approval_mode, default_value(store::ApprovalMode::AskChanges)),
      field("compress_after_tokens", &T::compress_after_tokens, default_value(std::uint32_t{20000})),
      field("compression_model", &T::compression_model, with_default)};
};

}  // namespace plexa::base::record
