/*
 * Chooses the model that answers a chat request. Filtering comes first: switched-off, non-chat and
 * unfit models drop out. A pinned model then either wins outright or ends in an error, without
 * classification. Otherwise the last user text goes to the classifiers, the verdict and the user's
 * preference lists order the remaining models, and the first becomes the choice, with its
 * successors as fallbacks. Between these steps the models travel as pointers into the caller's
 * candidate vector, which must stay unchanged until the decision is filled in.
 */
#include "router/route.hpp"

#include "base/trace.hpp"
#include "providers/model_names.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace plexa::router {
namespace {

using providers::ModelInfo;
using store::Category;

constexpr std::size_t kMaxFallbacks = 3;
constexpr std::uint64_t kBaseContext = 2048;
// Natural logarithm of 400, so that a model with 400 billion parameters reaches a capability of
// about 1.
constexpr float kLn400 = 5.9914646f;

using Words = std::initializer_list<std::string_view>;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Finds the words anywhere in the text and is case-sensitive; the word lists are lower case, so a
// model name goes through ascii_lower first.
bool contains_any(std::string_view text, Words words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

bool same_model(const ModelInfo& m, const store::ModelRef& ref) {
  return m.provider_id == ref.provider_id && m.model == ref.model;
}

// Code models lose points outside code and unmatched creative work.
bool is_code_model(std::string_view id) { return contains_any(id, {"coder", "codestral", "devstral"}); }

float category_bonus(std::string_view id, Category category) {
  switch (category) {
    case Category::Code:
      return contains_any(id, {"coder", "code", "codestral", "devstral", "deepseek-coder"}) ? 0.2f
                                                                                           : 0.0f;
    case Category::MathReasoning:
      return contains_any(id, {"math", "qwq", "-r1", "reason", "o3", "o4"}) ? 0.15f : 0.0f;
    case Category::Creative:
      if (contains_any(id, {"hermes", "muse", "creative", "story"})) return 0.1f;
      return is_code_model(id) ? -0.2f : 0.0f;
    case Category::SummarizeExtract:
      return 0.0f;
    case Category::General:
      return is_code_model(id) ? -0.2f : 0.0f;
  }
  return 0.0f;
}

float locality_bonus(providers::Locality locality, float complexity) {
  switch (locality) {
    case providers::Locality::Local: return 0.15f;
    case providers::Locality::Remote: return 0.08f;
    // The deduction stops at 3, so for hard tasks a cloud model is held back only by the bonus
    // that nearer models get.
    case providers::Locality::Cloud: return complexity < 3.0f ? -0.25f : 0.0f;
  }
  return 0.0f;
}

// Half away from zero; a negative or undefined value counts as level 0.
std::string_view difficulty_name(float complexity) {
  static constexpr std::array<std::string_view, 5> kLevels = {"trivial", "simple", "moderate",
                                                              "hard", "expert"};
  // Written as a negation so that NaN, for which the comparison is false, also returns here;
  // converting NaN to an index would be undefined.
  if (!(complexity > 0.0f)) return kLevels[0];
  float level = std::min(std::round(complexity), 4.0f);
  return kLevels[static_cast<std::size_t>(level)];
}

// No decimals; an exact half goes to the even neighbour, as printf rounds.
std::string percent(float confidence) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(confidence * 100.0f));
  return buf;
}

// The first classifier to succeed decides, and later ones are not asked. A failure is only traced,
// so an empty result means that there was no classifier or that none succeeded.
std::optional<store::Classification> classify(const Router& router, const std::string& text) {
  for (const auto& classifier : router.classifiers) {
    auto verdict = classifier->classify(text);
    if (verdict.ok()) return with_finite_scores(std::move(verdict).take_value());
    base::trace::warn("classification failed: " + verdict.error().to_string(),
                      {{"classifier", classifier->name()}});
  }
  return std::nullopt;
}

base::Error pinned_error(const store::ModelRef& pinned,
                         const std::vector<ModelInfo>& candidates,
                         const store::Settings& settings) {
  // Called once the pinned model is known not to be eligible. The order of the tests picks the
  // explanation: a switched-off connection is named before a switched-off model, and a model that
  // is listed and enabled must have failed another filter.
  std::string_view why;
  if (settings.disabled_providers.contains(pinned.provider_id))
    why = " is pinned, but its connection is switched off in Connections";
  else if (!settings.is_enabled(pinned))
    why = " is pinned, but it is switched off in Connections";
  else if (std::any_of(candidates.begin(), candidates.end(),
                       [&](const ModelInfo& m) { return same_model(m, pinned); }))
    why = " can't handle this request (needs vision or a longer context)";
  else
    why = " is pinned, but it's offline or recently failed";
  return base::Error(pinned.model + std::string(why));
}

}  // namespace

std::string model_key(const ModelInfo& model) { return model.provider_id + "/" + model.model; }

std::string last_user_text(const providers::ChatRequest& request) {
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
    if (it->role == store::Role::User) return it->content;
  return {};
}

std::vector<const ModelInfo*> eligible_candidates(const providers::ChatRequest& request,
                                                  const std::vector<ModelInfo>& candidates,
                                                  const store::Settings& settings) {
  bool needs_vision = false;
  std::uint64_t content_bytes = 0;
  // The whole conversation counts, so an image in an early message still demands vision.
  for (const auto& m : request.messages) {
    needs_vision = needs_vision || !m.images.empty();
    content_bytes += m.content.size();
  }
  const bool needs_tools = !request.tools.empty();
  // Kept in 64 bits: a sum that does not fit 32 bits would wrap to a small need.
  const std::uint64_t needs_context = kBaseContext + content_bytes / 4;

  std::vector<const ModelInfo*> out;
  for (const auto& m : candidates) {
    if (!settings.is_enabled(store::ModelRef{m.provider_id, m.model})) continue;
    if (providers::is_non_chat_model(m.model)) continue;
    if (needs_vision && !m.caps.vision) continue;
    if (needs_tools && !m.caps.tools) continue;
    // Four content bytes count as one token: 8000 bytes need 2048 + 2000 = 4048, and a model of
    // exactly that length stays. An unknown length is not held against the model.
    if (m.caps.context_len && *m.caps.context_len < needs_context) continue;
    out.push_back(&m);
  }
  return out;
}

float capability(const ModelInfo& model) {
  if (model.params_b && *model.params_b > 0.0f) {
    // The logarithm flattens size differences: 7 gives 1.946 / 5.991 = 0.32 and 70 gives 0.71.
    // Counts below 1 are raised to 1, whose logarithm 0 the clamp then lifts to 0.05.
    float c = std::log(std::max(*model.params_b, 1.0f)) / kLn400;
    return std::clamp(c, 0.05f, 1.0f);
  }
  // The name rules run in order and the first match wins. A name holding both "sonnet" and "nano"
  // is barred from the second rule and gets 0.5 from the third; a name that matches no rule gets
  // 0.75.
  const std::string id = ascii_lower(model.model);
  if (contains_any(id, {"opus", "gpt-5", "grok-4", "o3", "gemini-3-pro", "gemini-2.5-pro"}) &&
      !contains_any(id, {"mini", "nano", "flash"}))
    return 0.98f;
  if (contains_any(id, {"sonnet", "gpt-4.1", "gpt-4o", "grok-3", "pro"}) &&
      !contains_any(id, {"mini", "nano"}))
    return 0.85f;
  if (contains_any(id, {"haiku", "mini", "flash", "nano", "lite", "fast"})) return 0.5f;
  return 0.75f;
}

float route_score(const ModelInfo& model, Category category, float complexity, bool prefer_local) {
  // The need runs from 0.2 at complexity 0 to 1.0 at 4. Falling short costs 1.6 per unit of gap,
  // being too strong only 0.6. At complexity 2 the need is 0.6, so a capability of 0.5 gives 1 -
  // 0.16 = 0.84, while 0.85 gives 1 - 0.15 = 0.85.
  const float gap = capability(model) - (0.2f * complexity + 0.2f);
  const float base = gap < 0.0f ? 1.0f + gap * 1.6f : 1.0f + gap * -0.6f;
  float score = base + category_bonus(ascii_lower(model.model), category);
  if (model.loaded) score += 0.05f;
  if (prefer_local) score += locality_bonus(model.locality, complexity);
  return score;
}

std::vector<const ModelInfo*> rank_candidates(
    std::vector<const ModelInfo*> eligible,
    const std::optional<store::Classification>& classification, const store::Settings& settings) {
  const Category category = classification ? classification->category : Category::General;
  // A finite score can still lie off the scale; clamping 9 to 4 keeps the need in route_score at
  // or below 1.
  const float complexity =
      std::clamp(classification ? classification->complexity : kDefaultComplexity, 0.0f, 4.0f);
  const std::vector<std::string>* preferences = nullptr;
  if (auto it = settings.category_preferences.find(category);
      it != settings.category_preferences.end())
    preferences = &it->second;

  struct Scored {
    const ModelInfo* model;
    std::string key;
    float score;
  };
  std::vector<Scored> scored;
  scored.reserve(eligible.size());
  for (const ModelInfo* m : eligible) {
    std::string key = model_key(*m);
    float score;
    auto listed = preferences ? std::find(preferences->begin(), preferences->end(), key)
                              : std::vector<std::string>::const_iterator{};
    // A listed model scores 100 minus its place, so the first three places give 100, 99 and 98,
    // far above route scores, which peak near 1.4. Ineligible entries keep their place in the
    // count.
    if (preferences && listed != preferences->end())
      score = 100.0f - static_cast<float>(listed - preferences->begin());
    else
      score = route_score(*m, category, complexity, settings.prefer_local);
    scored.push_back({m, std::move(key), score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    // strong_order gives floats, NaN included, a total order, so the comparison stays consistent
    // as the sort requires. The arguments are swapped to put high scores first, and the key makes
    // ties independent of input order.
    auto order = std::strong_order(b.score, a.score);
    if (order != 0) return order < 0;
    return a.key < b.key;
  });
  std::vector<const ModelInfo*> out;
  out.reserve(scored.size());
  for (const auto& s : scored) out.push_back(s.model);
  return out;
}

std::string route_reason(const std::optional<store::Classification>& classification,
                         const std::string& chosen_name) {
  if (!classification) return "router model not installed → " + chosen_name;
  return std::string(store::name(classification->category)) + " (" +
         percent(classification->confidence) + "%), " +
         std::string(difficulty_name(classification->complexity)) + " → " + chosen_name;
}

base::Result<store::RouteDecision> route(const Router& router,
                                         const providers::ChatRequest& request,
                                         const std::vector<ModelInfo>& candidates,
                                         const store::Settings& settings) {
  const auto started = std::chrono::steady_clock::now();
  auto eligible = eligible_candidates(request, candidates, settings);

  // A pin skips the classifiers, the fallbacks and the closing trace event. If the model is not
  // eligible, the user gets an error and not a substitute.
  if (request.pinned) {
    const auto& pinned = *request.pinned;
    auto found = std::find_if(eligible.begin(), eligible.end(),
                              [&](const ModelInfo* m) { return same_model(*m, pinned); });
    if (found == eligible.end()) return pinned_error(pinned, candidates, settings);
    store::RouteDecision d;
    d.chosen = pinned;
    d.chosen_name = (*found)->display_name;
    d.reason = "Pinned by you";
    d.pinned = true;
    return d;
  }

  // Must come before ranked.front(), which is undefined on an empty vector, and it also spares a
  // blocking classification.
  if (eligible.empty())
    return base::Error("No enabled model can handle this request. Check Connections.");

  auto classification = classify(router, last_user_text(request));
  auto ranked = rank_candidates(std::move(eligible), classification, settings);

  store::RouteDecision d;
  d.chosen = {ranked.front()->provider_id, ranked.front()->model};
  d.chosen_name = ranked.front()->display_name;
  for (std::size_t i = 1; i < ranked.size() && d.fallbacks.size() < kMaxFallbacks; ++i)
    d.fallbacks.push_back({ranked[i]->provider_id, ranked[i]->model});
  d.classification = classification;
  d.reason = route_reason(classification, d.chosen_name);
  d.pinned = false;

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  base::trace::debug("routed", {{"elapsed_ms", std::to_string(elapsed.count())},
                                {"reason", d.reason}});
  return d;
}

}  // namespace plexa::router
