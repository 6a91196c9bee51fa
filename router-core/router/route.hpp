#pragma once
// The route decision: which of the user's models answers a turn, with up to
// three fallbacks and a one-line reason. Stateless: everything comes in as
// arguments, and nothing is remembered between turns.

#include "base/error.hpp"
#include "providers/chat.hpp"
#include "providers/model_info.hpp"
#include "router/classifier.hpp"
#include "store/route.hpp"
#include "store/settings.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plexa::router {

// Connection id, "/", model name: the key of the settings and the tie-break.
std::string model_key(const providers::ModelInfo& model);

// The content of the last user message, or empty.
std::string last_user_text(const providers::ChatRequest& request);

// The candidates that can serve the request, in their input order.
std::vector<const providers::ModelInfo*> eligible_candidates(
    const providers::ChatRequest& request, const std::vector<providers::ModelInfo>& candidates,
    const store::Settings& settings);

// The same models, best first.
std::vector<const providers::ModelInfo*> rank_candidates(
    std::vector<const providers::ModelInfo*> eligible,
    const std::optional<store::Classification>& classification, const store::Settings& settings);

// Estimated strength from 0.05 to 1: from the parameter count when known,
// else from the model's name.
float capability(const providers::ModelInfo& model);

// Heuristic fitness, about -1 to 1.4, of a model for a task.
float route_score(const providers::ModelInfo& model, store::Category category, float complexity,
                  bool prefer_local);

// "code (87%), moderate → Name", or the text without a classification.
std::string route_reason(const std::optional<store::Classification>& classification,
                         const std::string& chosen_name);

// Blocks while a classifier works. Fails only with the fixed texts for an
// unusable pinned model or no eligible model; a failing classifier is
// warned about and skipped.
base::Result<store::RouteDecision> route(const Router& router,
                                         const providers::ChatRequest& request,
                                         const std::vector<providers::ModelInfo>& candidates,
                                         const store::Settings& settings);

}  // namespace plexa::router
