/*
 * Parses the page's text into a command name and payload, giving one plain error for a bad shape
 * and keeping the cause when the text is nested too deep.
 */
#include "shell/bridge_message.hpp"

#include "base/json.hpp"

namespace plexa::shell {

base::Result<BridgeMessage> read_bridge_message(std::string_view text) {
  constexpr std::string_view kMalformed = "malformed bridge message";
  auto parsed = base::json::parse_bounded(text);
  if (!parsed.ok()) {
    if (base::json::is_too_deep(parsed.error())) return std::move(parsed).take_error().context(std::string(kMalformed));
    return base::Error(kMalformed);
  }
  nlohmann::json& msg = *parsed;
  auto cmd = msg.is_object() ? msg.find("cmd") : msg.end();
  if (!msg.is_object() || cmd == msg.end() || !cmd->is_string()) return base::Error(kMalformed);
  BridgeMessage out;
  out.cmd = cmd->get<std::string>();
  auto payload = msg.find("payload");
  // Only a missing key becomes an empty object; an explicit null stays null.
  out.payload = payload != msg.end() ? std::move(*payload) : nlohmann::json::object();
  return out;
}

}  // namespace plexa::shell
