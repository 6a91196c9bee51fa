#pragma once
// The one record of application-wide preferences, stored under "settings".

#include "base/error.hpp"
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
