#pragma once
// The text tool-call protocol of the command-line agents: tools are described
// in the prompt, the model writes calls as tagged blocks into its reply, and
// the client hides those blocks from the streamed text and turns them into
// tool calls once the agent has finished.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/chat.hpp"

namespace plexa::providers::cli_agent {

// The whole conversation as the one prompt text that an agent receives.
std::string build_prompt(const ChatRequest& request);

// The name of the first call, in message order then call order, with this id.
std::optional<std::string> tool_result_name(const std::vector<ChatMessage>& messages, std::string_view call_id);

// The value of the name="..." (or name='...') attribute of a tag header.
std::optional<std::string> attr_value(std::string_view header);

// How many bytes of held text may be shown while no marker has been seen: all
// but a trailing "<" run that could still grow into a marker.
std::size_t streamable_prefix(std::string_view held);

// Holds back reply text that may belong to a tool-call block. Once a marker
// has been seen, everything after it stays held until the agent ends.
class StreamingGate {
 public:
  // Appends a piece and answers the text that may be shown now.
  std::string push(std::string_view piece);
  bool marker_seen() const { return marker_; }
  const std::string& held() const { return held_; }

 private:
  std::string held_;
  bool marker_ = false;
};

// The calls written in the held text, in text order. stamp_ns names the
// calls of one reply ("cli_<stamp>_<n>"). An argument nested deeper than
// base::json::kMaxDepth fails the whole reply.
base::Result<std::vector<store::ToolCall>> parse_tool_calls(std::string_view held,
                                                            const std::vector<store::ToolDef>& tools,
                                                            std::uint64_t stamp_ns);

}  // namespace plexa::providers::cli_agent
