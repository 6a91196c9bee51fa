/*
 * Describes the engine's own tools to the model and answers the calls it makes to them. The spec
 * functions build the definitions sent with a turn; when a call comes back, run_builtin compares
 * its name with the built-in names and with that same definition list, then passes it to one
 * handler. The handlers read the model's JSON themselves, because it may have any shape, and turn
 * bad arguments and storage failures into error outputs. They keep no state of their own: chunks,
 * messages and routines are reached through the engine.
 */
#include "engine/builtin_tools.hpp"

#include <algorithm>
#include <cstdint>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "engine/prompt.hpp"
#include "engine/routines.hpp"
#include "engine/schedule.hpp"

namespace plexa::engine {
namespace {

using nlohmann::json;

// Used both in the definitions and in run_builtin's dispatch, so the name the model is told is the
// name that is matched.
constexpr std::string_view kOpenChunk = "open_chunk";
constexpr std::string_view kListRoutines = "list_routines";
constexpr std::string_view kCreateRoutine = "create_routine";

// A non-negative JSON integer, or a text of decimal digits (white space
// around it and a leading "+" allowed) that fits in 64 bits.
std::optional<std::uint64_t> chunk_number(const json& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("chunk");
  if (it == input.end()) return std::nullopt;
  // The library stores parsed non-negative integers as unsigned, but a value built in code from an
  // int is signed, so both kinds are read. A fraction is neither, so 2.0 is refused even though it
  // is whole.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (!it->is_string()) return std::nullopt;
  return base::parse_unsigned(base::utf8::trim(it->get_ref<const std::string&>()));
}

bool was_offered(const std::vector<store::ToolDef>& offered, std::string_view name) {
  return std::any_of(offered.begin(), offered.end(), [&](const store::ToolDef& d) { return d.name == name; });
}

}  // namespace

std::vector<store::ToolDef> routine_tool_specs() {
  // One flat schema covers both kinds of schedule, so only "kind" can be required; which other
  // fields belong to which kind is told in the description and checked by Schedule::from_value
  // when the call arrives.
  json schedule = {
      {"type", "object"},
      {"description",
       "Either {\"kind\":\"daily\",\"time\":\"08:00\",\"days\":[1,2,3,4,5]} (local time; days 0=Sunday..6=Saturday, "
       "empty = every day) or {\"kind\":\"interval\",\"minutes\":60}"},
      {"properties",
       {{"kind", {{"type", "string"}, {"enum", {"daily", "interval"}}}},
        {"time", {{"type", "string"}}},
        {"days", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
        {"minutes", {{"type", "integer"}}}}},
      {"required", {"kind"}}};
  store::ToolDef create{
      std::string(kCreateRoutine),
      "Schedule a recurring task for yourself. At each run you receive `prompt` as a new message in a conversation "
      "named after the routine. Use for briefings, reminders, monitoring and reports.",
      {{"type", "object"},
       {"properties",
        {{"name", {{"type", "string"}, {"description", "Short name, e.g. \"Morning briefing\""}}},
         {"prompt", {{"type", "string"}, {"description", "The instruction you will receive at each run"}}},
         {"schedule", std::move(schedule)}}},
       {"required", {"name", "prompt", "schedule"}}}};
  store::ToolDef list{std::string(kListRoutines), "List your scheduled routines and when they last ran.",
                      {{"type", "object"}, {"properties", json::object()}}};
  return {std::move(create), std::move(list)};
}

store::ToolDef open_chunk_spec() {
  return store::ToolDef{
      std::string(kOpenChunk),
      "Read a compressed chunk of this conversation in full. Earlier messages are summarised in your instructions as "
      "numbered chunks; open one when you need its exact details.",
      {{"type", "object"},
       {"properties", {{"chunk", {{"type", "integer"}, {"description", "Chunk number"}}}}},
       {"required", {"chunk"}}}};
}

std::vector<store::StoredMessage> messages_in_chunk(std::vector<store::StoredMessage> messages,
                                                    const store::Chunk& chunk) {
  // Selects by message id alone and keeps the order given: with ids 1 to 6, a chunk from 3 to 4
  // leaves messages 3 and 4. A range that matches nothing gives an empty list.
  std::erase_if(messages, [&](const store::StoredMessage& m) { return m.id < chunk.first_msg || m.id > chunk.last_msg; });
  return messages;
}

tools::ToolOutput open_chunk(Engine& engine, const std::string& chat_id, const json& input) {
  auto n = chunk_number(input);
  if (!n) return tools::ToolOutput::error("pass the chunk number, e.g. {\"chunk\": 2}");

  struct Found {
    std::size_t count = 0;
    std::optional<store::Chunk> chunk;
    std::vector<store::StoredMessage> messages;
  };
  // One hold of the lock, so the messages match the chunk list just read.
  auto found = engine.with_store([&](store::Store& s) -> base::Result<Found> {
    Found out;
    auto chunks = PLEXA_TRY(s.list_chunks(chat_id));
    out.count = chunks.size();
    // Looks for the number itself and doesn't use it as an index, so 0 or a huge number simply
    // isn't found.
    auto it = std::find_if(chunks.begin(), chunks.end(), [&](const store::Chunk& c) { return c.seq == *n; });
    // Not a failure of the store: the empty chunk field, with the count already set, lets the
    // caller tell the model which numbers exist.
    if (it == chunks.end()) return out;
    out.chunk = *it;
    out.messages = PLEXA_TRY(s.list_messages(chat_id));
    return out;
  });
  if (!found.ok()) return tools::ToolOutput::from_error(found.error());
  if (!found->chunk)
    return tools::ToolOutput::error("there is no chunk " + std::to_string(*n) + "; chunks are numbered 1 to " +
                                    std::to_string(found->count));
  const store::Chunk& chunk = *found->chunk;
  // Filtering and formatting happen on the copies, after the store has been let go.
  auto part = messages_in_chunk(std::move(found->messages), chunk);
  return tools::ToolOutput::ok("Chunk " + std::to_string(chunk.seq) + " (" + chunk.title + "), " +
                               std::to_string(part.size()) + " messages in full:\n\n" + transcript(part));
}

tools::ToolOutput list_routines_tool(Engine& engine, const store::Agent& agent) {
  auto routines = list_routines(engine, agent.id);
  if (!routines.ok()) return tools::ToolOutput::from_error(routines.error());
  if (routines->empty()) return tools::ToolOutput::ok("No routines yet.");
  std::string text;
  for (const auto& r : *routines) {
    if (!text.empty()) text += "\n";
    text += format_routine_list(r);
  }
  return tools::ToolOutput::ok(std::move(text));
}

tools::ToolOutput create_routine_tool(Engine& engine, const store::Agent& agent, const json& input) {
  // Stands in for a missing schedule, or for input that isn't an object, so that both reach
  // from_value as null and get its usual error. It has to outlive the pointer below.
  const json absent;
  const json* schedule_value = &absent;
  if (input.is_object()) {
    auto it = input.find("schedule");
    if (it != input.end()) schedule_value = &*it;
  }
  // The schedule is checked before the name and the prompt, so its error is the one reported when
  // several arguments are bad.
  auto schedule = store::Schedule::from_value(*schedule_value);
  if (!schedule.ok()) return tools::ToolOutput::from_error(schedule.error().context("invalid schedule"));
  auto name = tools::str_arg(input, "name");
  if (!name.ok()) return tools::ToolOutput::from_error(name.error());
  auto prompt = tools::str_arg(input, "prompt");
  if (!prompt.ok()) return tools::ToolOutput::from_error(prompt.error());

  store::Routine routine;
  // The owner is the chat's agent and is never read from the input, so a model can't schedule work
  // for another agent.
  routine.agent_id = agent.id;
  routine.name = std::move(name).take_value();
  routine.prompt = std::move(prompt).take_value();
  routine.schedule = std::move(schedule).take_value();
  routine.enabled = true;
  // save_routine has checks of its own, such as a blank name or an unknown agent. The reply uses
  // the routine it returns, since the local one has been moved away.
  auto saved = save_routine(engine, std::move(routine));
  if (!saved.ok()) return tools::ToolOutput::from_error(saved.error());
  return tools::ToolOutput::ok("Scheduled \"" + saved->name + "\": " + describe(saved->schedule) + ".");
}

std::optional<tools::ToolOutput> run_builtin(Engine& engine, const std::string& chat_id, const store::Agent& agent,
                                             const store::ToolCall& call,
                                             const std::vector<store::ToolDef>& offered) {
  // With the names limited here, the last return can only mean create_routine. A new built-in
  // needs its name in this test and a branch of its own below, or its calls would create routines.
  if (call.name != kOpenChunk && call.name != kListRoutines && call.name != kCreateRoutine) return std::nullopt;
  if (!was_offered(offered, call.name)) return std::nullopt;
  if (call.name == kOpenChunk) return open_chunk(engine, chat_id, call.input);
  if (call.name == kListRoutines) return list_routines_tool(engine, agent);
  return create_routine_tool(engine, agent, call.input);
}

}  // namespace plexa::engine
