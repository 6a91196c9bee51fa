#pragma once
// The tools the engine answers itself, over its own records: open_chunk
// reopens a compressed stretch of the conversation, list_routines and
// create_routine work on the routines of the chat's agent. Every failure is
// an error output for the model, never an error of the turn.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "store/agent.hpp"
#include "store/chat.hpp"
#include "store/run_step.hpp"
#include "store/tool_def.hpp"
#include "tools/tool.hpp"

namespace plexa::engine {

// create_routine, then list_routines; offered to agents with the "routines" group.
std::vector<store::ToolDef> routine_tool_specs();
// Offered when the turn has chunks and a model that can use tools.
store::ToolDef open_chunk_spec();

// The messages whose id lies in the chunk's range, both ends included, in order.
std::vector<store::StoredMessage> messages_in_chunk(std::vector<store::StoredMessage> messages,
                                                    const store::Chunk& chunk);

tools::ToolOutput open_chunk(Engine& engine, const std::string& chat_id, const nlohmann::json& input);
tools::ToolOutput list_routines_tool(Engine& engine, const store::Agent& agent);
tools::ToolOutput create_routine_tool(Engine& engine, const store::Agent& agent, const nlohmann::json& input);

// Answers a call of a built-in tool that this turn offered (`offered` is the
// definition list the model was sent). None for any other call, which then
// goes to the turn's tool set like every other name: a model cannot reach a
// built-in its agent was not given by naming it.
std::optional<tools::ToolOutput> run_builtin(Engine& engine, const std::string& chat_id, const store::Agent& agent,
                                             const store::ToolCall& call,
                                             const std::vector<store::ToolDef>& offered);

}  // namespace plexa::engine
