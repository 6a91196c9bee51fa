#pragma once
// Guesses from a model's name, for servers that do not describe their models.
// All tests are substring tests on the name with ASCII letters lower-cased.

#include <optional>
#include <string_view>

#include "providers/model_info.hpp"

namespace plexa::providers {

// Embedding, reranking, speech and image models: the router never picks them.
bool is_non_chat_model(std::string_view name);

Caps guess_caps(std::string_view name);

// The largest "<number>b" in the name, in billions; an "a<number>b" part is
// the active-parameter count of a mixture model and is not read.
std::optional<float> guess_params_b(std::string_view name);

}  // namespace plexa::providers
