#pragma once
// The page's command message, {"cmd": name, "payload": value}, as the window's
// script-message handler and the test bridge both read it.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace plexa::shell {

struct BridgeMessage {
  std::string cmd;
  nlohmann::json payload;  // an empty object when the page sent none
};

// The message of the page's text. The payload is outside input to every
// command, so a text nested deeper than base::json::kMaxDepth is refused here,
// before any command copies it.
base::Result<BridgeMessage> read_bridge_message(std::string_view text);

}  // namespace plexa::shell
