// Agents and routines.

#include "commands/command_table.hpp"
#include "engine/chat_services.hpp"
#include "engine/routines.hpp"

namespace plexa::commands {
namespace {

Answer agents(AppState& state, const Args&, const CallContext&) {
  auto list = PLEXA_TRY(state.engine->with_store([](store::Store& s) { return s.list_agents(); }));
  return answer_json(list);
}

// Answers the agent that engine::save_agent returns, not the argument, which has been moved away
// by then.
Answer save_agent(AppState& state, const Args& args, const CallContext&) {
  auto agent = PLEXA_TRY(args.required<store::Agent>("agent"));
  return answer_json(PLEXA_TRY(engine::save_agent(*state.engine, std::move(agent))));
}

Answer delete_agent(AppState& state, const Args& args, const CallContext&) {
  auto id = PLEXA_TRY(args.required<std::string>("id"));
  PLEXA_TRY(state.engine->with_store([&](store::Store& s) { return s.delete_agent(id); }));
  return kNull;
}

// A missing or null agentId reaches list_routines as none instead of failing the call.
Answer routines(AppState& state, const Args& args, const CallContext&) {
  auto agent_id = PLEXA_TRY(args.optional<std::string>("agentId"));
  return answer_json(PLEXA_TRY(engine::list_routines(*state.engine, agent_id)));
}

Answer save_routine(AppState& state, const Args& args, const CallContext&) {
  auto routine = PLEXA_TRY(args.required<store::Routine>("routine"));
  return answer_json(PLEXA_TRY(engine::save_routine(*state.engine, std::move(routine))));
}

Answer delete_routine(AppState& state, const Args& args, const CallContext&) {
  auto id = PLEXA_TRY(args.required<std::string>("id"));
  PLEXA_TRY(engine::delete_routine(*state.engine, id));
  return kNull;
}

// Answers the id of the routine's chat, not the outcome of the run, so the page can show that
// chat. The chat is settled before the run starts: a failure there starts nothing, and the routine
// is moved into start_routine_run afterwards, so nothing may read it after that call.
Answer run_routine(AppState& state, const Args& args, const CallContext&) {
  auto id = PLEXA_TRY(args.required<std::string>("id"));
  auto routine = PLEXA_TRY(state.engine->with_store([&](store::Store& s) { return s.get_routine(id); }));
  // A store failure has already returned above; an empty result here means the read worked but no
  // routine has this id.
  if (!routine) return base::Error("unknown routine");
  std::string chat_id = PLEXA_TRY(engine::routine_chat(*state.engine, *routine));
  engine::start_routine_run(state.engine, std::move(*routine));
  return answer_json(chat_id);
}

}  // namespace

// Appends to the table and keeps what is already in it. The strings are the names a caller uses,
// so renaming a function here doesn't change the command.
void add_agent_commands(std::vector<Command>& t) {
  t.insert(t.end(), {{"agents", agents},
                     {"save_agent", save_agent},
                     {"delete_agent", delete_agent},
                     {"routines", routines},
                     {"save_routine", save_routine},
                     {"delete_routine", delete_routine},
                     {"run_routine", run_routine}});
}

}  // namespace plexa::commands
