#pragma once
// One model on one connection. Its text key (connection id, "/", model name)
// names a model wherever a single text must do.

#include "base/error.hpp"
#include "base/record.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::store {

struct ModelRef {
  std::string provider_id;
  std::string model;

  std::string key() const { return provider_id + "/" + model; }
  // {"provider_id":…,"model":…}
  std::string to_json_text() const;

  static base::Result<ModelRef> deserialize(std::string_view text);
  static base::Result<ModelRef> deserialize(const nlohmann::json& value);
  // JSON null, or (for a parsed argument) an absent value, gives none.
  static base::Result<std::optional<ModelRef>> deserialize_option(std::string_view text);
  static base::Result<std::optional<ModelRef>> deserialize_option(const nlohmann::json* value);
  static base::Result<std::vector<ModelRef>> deserialize_list(std::string_view text);
  static base::Result<std::vector<ModelRef>> deserialize_list(const nlohmann::json& value);
  // A literal is JSON text, not a JSON string value.
  static base::Result<ModelRef> deserialize(const char* text) { return deserialize(std::string_view(text)); }
  static base::Result<std::optional<ModelRef>> deserialize_option(const char* text) {
    return deserialize_option(std::string_view(text));
  }
  static base::Result<std::vector<ModelRef>> deserialize_list(const char* text) {
    return deserialize_list(std::string_view(text));
  }

  bool operator==(const ModelRef&) const = default;
};

}  // namespace plexa::store

template <>
struct plexa::base::record::Schema<plexa::store::ModelRef> {
  using T = plexa::store::ModelRef;
  static constexpr std::string_view name = "ModelRef";
  static constexpr auto fields = std::tuple{field("provider_id", &T::provider_id), field("model", &T::model)};
};
