#pragma once
// The router's records as they are stored and shown: the task category, the
// classifier's verdict and the decision of one turn.

#include "base/error.hpp"
#include "base/record.hpp"
#include "store/model_ref.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::store {

enum class Category { Code, MathReasoning, Creative, SummarizeExtract, General };

inline constexpr std::array<Category, 5> kCategories = {
    Category::Code, Category::MathReasoning, Category::Creative, Category::SummarizeExtract,
    Category::General};

std::string_view name(Category value);
// Unknown names fail with the unknown-variant message listing the five keys.
base::Result<Category> category_from_name(std::string_view name);
base::Result<Category> category_from_json(std::string_view text);
base::Result<Category> category_from_value(const nlohmann::json& value);

struct Classification {
  Category category = Category::General;
  float confidence = 0;  // 0 to 1
  float complexity = 0;  // 0 to 4
  std::string backend;
  std::uint64_t latency_ms = 0;

  bool operator==(const Classification&) const = default;
};

struct RouteDecision {
  ModelRef chosen;
  std::string chosen_name;
  std::vector<ModelRef> fallbacks;  // at most 3
  std::optional<Classification> classification;
  std::string reason;
  bool pinned = false;

  // Compact JSON as stored. A classification whose scores are not finite
  // numbers has no readable form and is written as null.
  base::Result<std::string> to_json() const;
  // The same JSON, as the route preview answers it.
  base::Result<std::string> to_ipc_response() const { return to_json(); }
  static base::Result<RouteDecision> deserialize(std::string_view text);
  static base::Result<RouteDecision> from_value(const nlohmann::json& value);

  bool operator==(const RouteDecision&) const = default;
};

}  // namespace plexa::store

namespace plexa::base::record {

template <>
struct Schema<store::Category> {
  using E = store::Category;
  static constexpr EnumName<E> names[] = {{E::Code, "code"},
                                          {E::MathReasoning, "math_reasoning"},
                                          {E::Creative, "creative"},
                                          {E::SummarizeExtract, "summarize_extract"},
                                          {E::General, "general"}};
};

template <>
struct Schema<store::Classification> {
  using T = store::Classification;
  static constexpr std::string_view name = "Classification";
  static constexpr auto fields =
      std::tuple{field("category", &T::category), field("confidence", &T::confidence),
                 field("complexity", &T::complexity), field("backend", &T::backend),
                 field("latency_ms", &T::latency_ms)};
};

namespace detail {
// The reader wants numbers where a score is not finite, so such a verdict is
// written as no verdict: every stored decision reads back.
struct FiniteClassification {
  using V = std::optional<store::Classification>;
  static constexpr bool reads_as_member = true;  // read as V itself
  // Written as V for finite scores, the only ones a text the writer wrote
  // for V can hold (compact::f32_as_written takes no other).
  static constexpr bool writes_as_member = true;
  static bool finite(const V& v) { return v && std::isfinite(v->confidence) && std::isfinite(v->complexity); }
  static bool read(const Src& s, V& v, Ctx& c) { return Codec<V>::read(s, v, c); }
  static void write(std::string& o, const V& v) { Codec<V>::write(o, finite(v) ? v : V()); }
  static nlohmann::json to_value(const V& v) { return Codec<V>::to_value(finite(v) ? v : V()); }
};
}  // namespace detail

template <>
struct Schema<store::RouteDecision> {
  using T = store::RouteDecision;
  static constexpr std::string_view name = "RouteDecision";
  static constexpr auto fields =
      std::tuple{field("chosen", &T::chosen), field("chosen_name", &T::chosen_name),
                 field("fallbacks", &T::fallbacks),
                 field("classification", &T::classification, via<detail::FiniteClassification>),
                 field("reason", &T::reason), field("pinned", &T::pinned)};
};

}  // namespace plexa::base::record
