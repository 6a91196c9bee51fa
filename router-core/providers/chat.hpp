#pragma once
// What the engine hands a provider for one model request.

#include <optional>
#include <string>
#include <vector>

#include "store/model_ref.hpp"
#include "store/roles.hpp"
#include "store/run_step.hpp"
#include "store/tool_def.hpp"

namespace plexa::providers {

struct ChatMessage {
  store::Role role = store::Role::User;
  std::string content;
  std::vector<std::string> images;  // base64 without any data: prefix
  std::vector<store::ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;  // set on a tool message

  bool operator==(const ChatMessage&) const = default;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::vector<store::ToolDef> tools;
  std::optional<store::ModelRef> pinned;  // for the router; providers ignore it
  std::optional<float> temperature;

  bool operator==(const ChatRequest&) const = default;
};

}  // namespace plexa::providers
