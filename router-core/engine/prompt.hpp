#pragma once
// The texts the engine writes for models and users out of stored records:
// the system prompt of a turn, stored messages as model messages, the note of
// the tools an earlier answer used, transcripts, chat titles and the removal
// of reasoning blocks. Plain functions: no store, no locks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/chat.hpp"
#include "store/agent.hpp"
#include "store/chat.hpp"
#include "store/run_step.hpp"
#include "store/tool_def.hpp"

namespace plexa::engine {

inline constexpr std::string_view kNewChatTitle = "New task";

// now_ms is the moment the prompt is written (tests pass a fixed one).
std::string build_system_prompt(const store::Agent& agent, const std::filesystem::path& workspace,
                                const std::vector<store::ToolDef>& tools, const std::vector<store::Chunk>& chunks,
                                std::int64_t now_ms);
std::vector<providers::ChatMessage> history_messages(const std::vector<store::StoredMessage>& messages);
std::string with_tools_used(const store::StoredMessage& message);
std::optional<std::string> tool_step_label(const store::RunStep& step);
std::string transcript(const std::vector<store::StoredMessage>& messages);
std::string chat_title(std::string_view text);
std::string strip_think(std::string_view text);

// "Monday 14 December 2026, 17:16" in local time, English names.
std::string format_local_long(std::int64_t ms);
// "14 Dec 17:16" in local time; empty when the instant is not a date.
std::string format_local_short(std::int64_t ms);

}  // namespace plexa::engine
