// One chat turn: from the stored user message to the stored answer, with the
// model request and its fallback, the step loop and the approval gate.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "engine/attachments.hpp"
#include "engine/builtin_tools.hpp"
#include "engine/engine.hpp"
#include "engine/prompt.hpp"
#include "router/route.hpp"
#include "tools/local_tools.hpp"
#include "tools/office/office_tools.hpp"
#include "tools/risk.hpp"
#include "tools/web/web_tools.hpp"

namespace plexa::engine {
namespace {

void emit(EventSender& events, store::StreamEvent ev, std::stop_token stop) {
  (void)events.send(std::move(ev), stop);  // a page that is gone is noticed elsewhere
}

base::Error cancelled_error() { return base::Error("cancelled"); }

// How long a stopped request waits for its provider thread to end.
constexpr auto kProviderStopGrace = std::chrono::milliseconds(250);

// What a provider thread hands back, kept alive by whichever side ends last.
struct ProviderRun {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<base::Error> error;
};

store::Agent load_agent(store::Store& s, const std::string& id, base::Status& error) {
  auto got = s.get_agent(id);
  if (!got.ok()) {
    error = got.error();
    return store::default_agent();
  }
  return got.value() ? *got.value() : store::default_agent();
}

// Releases the call ids a turn claimed, however it ends.
struct TurnIds {
  std::function<void()> release;
  ~TurnIds() { release(); }
};

}  // namespace

std::optional<base::Result<store::RouteDecision>> Engine::route_unless_stopped(
    const providers::ChatRequest& request, const std::vector<providers::ModelInfo>& cands,
    const store::Settings& settings, std::stop_token stop) {
  // The classifier may be busy with another chat's prompt (one inference at
  // a time), so a stopped turn leaves the routing to finish on its own thread,
  // which owns copies of what it reads, and drops its verdict.
  auto [tx, rx] = base::oneshot<base::Result<store::RouteDecision>>();
  std::thread([weak = weak_from_this(), request, cands, settings, tx = std::move(tx)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    auto r = self->router();
    self.reset();
    (void)tx.send(router::route(*r, request, cands, settings));
  }).detach();
  return rx.wait(stop);
}

base::Status Engine::send(const std::string& chat_id, std::string content, std::vector<std::string> images,
                          const std::vector<store::Attachment>& files, std::optional<store::ModelRef> pinned,
                          EventSender events, std::stop_token stop) {
  // Checked first, so that a message for a missing chat leaves no uploaded
  // files behind and is refused in words rather than by the database.
  const bool chat_found = PLEXA_TRY(with_store([&](store::Store& s) { return s.chat_exists(chat_id); }));
  if (!chat_found) return base::Error("chat `" + chat_id + "` not found");
  if (!files.empty()) {
    store::Agent agent = PLEXA_TRY(with_store([&](store::Store& s) -> base::Result<store::Agent> {
      std::string agent_id = PLEXA_TRY(s.chat_agent_id(chat_id));
      auto got = PLEXA_TRY(s.get_agent(agent_id));
      return got ? *got : store::default_agent();
    }));
    content += PLEXA_TRY(save_attachments(*this, agent, files));
  }
  return submit_message(chat_id, content, images, std::move(pinned), std::move(events), true, stop);
}

base::Status Engine::submit_message(const std::string& chat_id, const std::string& content,
                                    const std::vector<std::string>& images, std::optional<store::ModelRef> pinned,
                                    EventSender events, bool attended, std::stop_token stop) {
  PLEXA_TRY(with_store([&](store::Store& s) -> base::Status {
    // Checked again under the same lock as the write: the chat may have
    // been deleted since the caller looked.
    if (!PLEXA_TRY(s.chat_exists(chat_id))) return base::Error(kChatDeletedText);
    auto before = PLEXA_TRY(s.list_messages(chat_id));
    PLEXA_TRY(s.add_message(chat_id, store::Role::User, content, images, std::nullopt, std::nullopt, {}));
    if (before.empty()) {
      auto chats = PLEXA_TRY(s.list_chats());
      for (const auto& c : chats) {
        if (c.id == chat_id && c.title == kNewChatTitle) PLEXA_TRY(s.rename_chat(chat_id, chat_title(content)));
      }
    }
    return base::ok();
  }));
  return run_turn(chat_id, std::move(pinned), std::move(events), attended, stop);
}

base::Status Engine::rerun(const std::string& chat_id, const std::optional<store::ModelRef>& model,
                           EventSender events, std::stop_token stop) {
  PLEXA_TRY(with_store([&](store::Store& s) -> base::Status {
    PLEXA_TRY(s.delete_last_assistant_message(chat_id));
    if (!model) return base::ok();
    auto messages = PLEXA_TRY(s.list_messages(chat_id));
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role == store::Role::User) {
        PLEXA_TRY(s.record_override(it->content, model->key()));
        break;
      }
    }
    return base::ok();
  }));
  return run_turn(chat_id, model, std::move(events), true, stop);
}

base::Status Engine::run_turn(const std::string& chat_id, std::optional<store::ModelRef> pinned, EventSender events,
                              bool attended, std::stop_token stop) {
  // 1. Load.
  store::Agent agent;
  std::vector<store::StoredMessage> history;
  PLEXA_TRY(with_store([&](store::Store& s) -> base::Status {
    std::string agent_id = PLEXA_TRY(s.chat_agent_id(chat_id));
    auto got = PLEXA_TRY(s.get_agent(agent_id));
    agent = got ? *got : store::default_agent();
    history = PLEXA_TRY(s.list_messages(chat_id));
    return base::ok();
  }));
  const store::Settings settings = this->settings();

  // 2-4. Tool groups and their notices.
  TurnTools turn_tools = build_tools(agent, settings, stop);
  if (stop.stop_requested()) return cancelled_error();
  for (const auto& n : turn_tools.notices) emit(events, store::StreamEvent::notice(n), stop);
  std::vector<store::ToolDef> definitions = std::move(turn_tools.definitions);

  // 5-8. Candidates and the tool check.
  std::optional<store::ModelRef> effective = pinned ? pinned : agent.model;
  std::vector<providers::ModelInfo> cands = candidates(effective, stop);
  if (stop.stop_requested()) return cancelled_error();
  const providers::ModelInfo* pinned_info = nullptr;
  if (effective)
    for (const auto& c : cands)
      if (c.provider_id == effective->provider_id && c.model == effective->model) {
        pinned_info = &c;
        break;
      }
  bool some_enabled_with_tools = false;
  for (const auto& c : cands)
    if (c.caps.tools && settings.is_enabled(store::ModelRef{c.provider_id, c.model})) some_enabled_with_tools = true;
  if (!definitions.empty()) {
    std::optional<std::string> text =
        effective ? cannot_use_tools_notice(pinned_info && !pinned_info->caps.tools ? pinned_info : nullptr)
                  : no_tool_model_notice(!some_enabled_with_tools);
    if (text) {
      definitions.clear();
      emit(events, store::StreamEvent::notice(*text), stop);
    }
  }
  const bool tools_usable = effective ? (pinned_info && pinned_info->caps.tools) : some_enabled_with_tools;

  // 9-10. Earlier chunks and the messages after them.
  auto [chunks, tail] = compact_history(chat_id, history, settings, events, stop);
  if (!chunks.empty() && tools_usable) definitions.push_back(open_chunk_spec());

  // 11-12. System prompt and request.
  providers::ChatRequest request;
  providers::ChatMessage system;
  system.role = store::Role::System;
  system.content = build_system_prompt(agent, agent_workspace(agent), definitions, chunks, base::now_ms());
  request.messages.push_back(std::move(system));
  for (auto& m : history_messages(tail)) request.messages.push_back(std::move(m));
  request.tools = definitions;
  request.pinned = effective;

  // 13. Route.
  auto route_run = route_unless_stopped(request, cands, settings, stop);
  if (!route_run) return cancelled_error();
  auto routed = std::move(*route_run);
  if (!routed.ok()) {
    emit(events, store::StreamEvent::error(routed.error().to_string()), stop);
    return std::move(routed).take_error();
  }
  store::RouteDecision decision = std::move(routed).take_value();

  // 14-15. Route log and the routed event.
  if (!decision.pinned) {
    std::string prompt = router::last_user_text(request);
    PLEXA_TRY(with_store([&](store::Store& s) -> base::Status {
      PLEXA_TRY(s.log_route(prompt, decision));
      return base::ok();
    }));
  }
  emit(events, store::StreamEvent::routed(decision), stop);

  // 16. Step loop.
  store::ModelRef current = decision.chosen;
  std::uint32_t input_tokens = 0, output_tokens = 0;
  std::vector<store::RunStep> steps;
  base::Status step_error = run_steps(chat_id, decision, request, events, current, input_tokens, output_tokens,
                                      steps, agent, turn_tools.set, attended, stop);
  // An aborted stream ends here: nothing more is stored or sent.
  if (stop.stop_requested()) return cancelled_error();

  // 17. Store the answer.
  if (!steps.empty()) {
    if (current.provider_id != decision.chosen.provider_id || current.model != decision.chosen.model) {
      decision.reason += " (fell back to " + current.model + ")";
      decision.chosen = current;
    }
    std::string content;
    bool any_tool = false;
    for (const auto& st : steps) {
      if (const auto* t = st.as_text()) {
        if (!content.empty()) content += "\n\n";
        content += t->text;
      } else {
        any_tool = true;
      }
    }
    std::vector<store::RunStep> stored = any_tool ? steps : std::vector<store::RunStep>{};
    PLEXA_TRY(with_store([&](store::Store& s) -> base::Status {
      // The chat may have been deleted while it answered; then the answer
      // goes with it.
      if (!PLEXA_TRY(s.chat_exists(chat_id))) return base::Error(kChatDeletedText);
      PLEXA_TRY(s.add_message(chat_id, store::Role::Assistant, content, {}, current.key(), decision, stored));
      return base::ok();
    }));
  }

  // 18. Close the stream.
  if (!step_error.ok()) {
    emit(events, store::StreamEvent::error(step_error.error().to_string()), stop);
    return step_error;
  }
  emit(events,
       store::StreamEvent::done(input_tokens ? std::optional<std::uint32_t>(input_tokens) : std::nullopt,
                                output_tokens ? std::optional<std::uint32_t>(output_tokens) : std::nullopt),
       stop);
  return base::ok();
}

base::Result<ModelReply> Engine::request_model(const store::ModelRef& model, const providers::ChatRequest& request,
                                               EventSender& events, std::stop_token stop, std::uint64_t turn) {
  auto provider = lookup_provider(model.provider_id);
  if (!provider) return base::Error("unknown provider " + model.provider_id);
  ModelReply reply;
  if (stop.stop_requested()) {
    reply.cancelled = true;
    return reply;
  }

  auto [tx, rx] = base::bounded_channel<store::StreamEvent>(base::kStreamQueueCapacity);
  // Shared with the provider thread, which a stop may leave behind.
  auto run = std::make_shared<ProviderRun>();
  std::stop_source task_stop;
  // The provider runs on its own thread; its sender goes when the thread ends,
  // which is how the reply knows it is complete.
  std::jthread task([p = *provider, name = model.model, req = request, tx = std::move(tx), run,
                     token = task_stop.get_token()]() mutable {
    std::optional<base::Error> failure;
    try {
      base::Status st = p->chat(name, std::move(req), tx, token);
      if (!st.ok()) failure = st.error();
    } catch (const std::exception& e) {
      failure = base::Error(std::string("provider task failed: ") + e.what());
    } catch (...) {
      failure = base::Error("provider task failed: unknown failure");
    }
    tx.reset();
    std::lock_guard lock(run->mu);
    run->error = std::move(failure);
    run->ended = true;
    run->cv.notify_all();
  });
  std::stop_callback forward_abort(stop, [&] { task_stop.request_stop(); });
  // Stops the provider and gives it a moment to end, as every provider that
  // honours its stop token does; one that ignores it is left to end on its
  // own thread, so it holds the turn, and with it the cancel, no longer.
  auto abandon = [&, &rx = rx] {  // named: clang can not capture a structured binding
    task_stop.request_stop();
    rx.close();
    rx.reset();
    bool ended;
    {
      std::unique_lock lock(run->mu);
      ended = run->cv.wait_for(lock, kProviderStopGrace, [&] { return run->ended; });
    }
    if (ended)
      task.join();
    else
      task.detach();
    reply.cancelled = true;
  };

  while (auto ev = rx.recv(stop)) {
    if (const auto* d = ev->get<store::StreamEvent::Delta>()) reply.text += d->text;
    if (auto* c = std::get_if<store::StreamEvent::ToolCall>(&ev->event)) {
      if (turn) c->call.id = claim_call_id(c->call.id, turn);
      reply.tool_calls.push_back(c->call);
    }
    if (const auto* done = ev->get<store::StreamEvent::Done>()) {
      reply.input_tokens = done->input_tokens;
      reply.output_tokens = done->output_tokens;
      continue;
    }
    if (!events.send(std::move(*ev), stop)) {
      abandon();
      return reply;
    }
  }
  if (stop.stop_requested()) {
    abandon();
    return reply;
  }
  task.join();
  reply.error = std::move(run->error);
  return reply;
}

base::Result<std::pair<ModelReply, store::ModelRef>> Engine::request_with_fallback(
    const std::vector<store::ModelRef>& cands, const providers::ChatRequest& request, EventSender& events,
    std::stop_token stop, std::uint64_t turn) {
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const store::ModelRef& cand = cands[i];
    ModelReply reply = PLEXA_TRY(request_model(cand, request, events, stop, turn));
    if (!reply.error) {
      std::unique_lock lock(failures_mu_);
      failures_.erase(cand.key());
      return std::make_pair(std::move(reply), cand);
    }
    base::Error err = *reply.error;
    if (!reply.text.empty() || !reply.tool_calls.empty()) return err;
    {
      std::unique_lock lock(failures_mu_);
      failures_.insert_or_assign(
          cand.key(), std::make_pair(cand, ModelFailure{options_.now(), std::string(base::utf8::take_chars(
                                                                             err.to_string(), kFailureTextChars))}));
    }
    if (i + 1 == cands.size()) return err;
    emit(events, store::StreamEvent::fallback(cand, cands[i + 1], err.to_string()), stop);
  }
  return base::Error("no model to ask");
}

GateOutcome Engine::approval_gate(const std::string& chat_id, const std::string& agent_id,
                                  const store::ToolCall& call, EventSender& events, bool attended,
                                  std::stop_token stop) {
  GateOutcome out;
  std::optional<store::ApprovalMode> chat_mode;
  bool mode_unreadable = false;
  with_store([&](store::Store& s) {
    base::Status ignored;
    out.agent = load_agent(s, agent_id, ignored);
    auto mode = s.chat_approval_mode(chat_id);
    if (mode.ok()) chat_mode = mode.value();
    else mode_unreadable = true;
    return 0;
  });
  // A mode that cannot be read never makes the gate weaker than asking.
  store::ApprovalMode mode = mode_unreadable ? store::ApprovalMode::AskAll
                                             : chat_mode.value_or(settings().approval_mode);
  if (!tools::needs_approval(mode, call.name)) return out;
  for (const auto& name : out.agent.auto_approve)
    if (name == call.name) return out;
  if (!attended) {
    out.kind = GateOutcome::Kind::Output;
    out.output = tools::ToolOutput::error(
        "Not run: this action needs the user's approval and this run is unattended (a routine). Do what you can "
        "without it and tell the user what needs their go-ahead, or ask them to always allow `" +
        call.name + "` for you.");
    return out;
  }

  auto [answer_tx, answer_rx] = base::oneshot<store::Approval>();
  {
    std::lock_guard lock(approvals_mu_);
    approvals_.insert_or_assign(call.id, Pending{std::move(answer_tx)});
  }
  auto forget = [&] {
    std::lock_guard lock(approvals_mu_);
    approvals_.erase(call.id);
  };
  if (!events.send(store::StreamEvent::tool_approval(call.id), stop)) {
    forget();
    out.kind = GateOutcome::Kind::Stop;
    return out;
  }
  // Waits for the answer or for its sender to go unsent (the entry was
  // replaced); an entry already taken by `approve` still has its sender,
  // so a wake-up in between is never read as a refusal.
  std::optional<store::Approval> answer;
  for (;;) {
    answer = answer_rx.wait_for(std::chrono::milliseconds(100), stop);
    if (answer || answer_rx.abandoned()) break;
    // The page went away, or the stream was cancelled: stop quietly.
    if (events.is_closed() || stop.stop_requested()) {
      forget();
      out.kind = GateOutcome::Kind::Stop;
      return out;
    }
  }
  if (!answer || *answer == store::Approval::Deny) {
    out.kind = GateOutcome::Kind::Output;
    out.output = tools::ToolOutput::error("Not run: the user declined to run this.");
    return out;
  }
  if (*answer == store::Approval::Always) {
    with_store([&](store::Store& s) {
      auto got = s.get_agent(agent_id);
      if (got.ok() && got.value()) {
        store::Agent a = *got.value();
        if (std::find(a.auto_approve.begin(), a.auto_approve.end(), call.name) == a.auto_approve.end()) {
          a.auto_approve.push_back(call.name);
          (void)s.save_agent(a);
        }
        out.agent = a;
      }
      return 0;
    });
  }
  return out;
}

base::Status Engine::run_steps(const std::string& chat_id, const store::RouteDecision& decision,
                               providers::ChatRequest& request, EventSender& events, store::ModelRef& current,
                               std::uint32_t& input_tokens, std::uint32_t& output_tokens,
                               std::vector<store::RunStep>& steps, const store::Agent& agent,
                               const tools::ToolSet& tools, bool attended, std::stop_token stop) {
  const std::uint64_t turn = next_turn_++;
  TurnIds ids{[this, turn] { release_call_ids(turn); }};

  std::vector<store::ModelRef> cands{decision.chosen};
  cands.insert(cands.end(), decision.fallbacks.begin(), decision.fallbacks.end());
  auto first = PLEXA_TRY(request_with_fallback(cands, request, events, stop, turn));
  ModelReply reply = std::move(first.first);
  current = first.second;

  for (int n = 1;; ++n) {
    if (stop.stop_requested()) return cancelled_error();
    input_tokens += reply.input_tokens.value_or(0);
    output_tokens += reply.output_tokens.value_or(0);
    if (!base::utf8::trim(reply.text).empty()) steps.push_back(store::RunStep::text(reply.text));
    if (reply.cancelled || reply.tool_calls.empty()) return base::ok();
    if (n >= kMaxToolSteps) {
      emit(events,
           store::StreamEvent::notice("Stopped after " + std::to_string(kMaxToolSteps) +
                                      " tool steps. Send a message to let it continue."),
           stop);
      return base::ok();
    }
    // Each call already carries the id its turn claimed (request_model), in
    // its `tool_call` event as in everything sent or stored after it.

    providers::ChatMessage assistant;
    assistant.role = store::Role::Assistant;
    assistant.content = reply.text;
    assistant.tool_calls = reply.tool_calls;
    request.messages.push_back(std::move(assistant));

    for (const auto& call : reply.tool_calls) {
      GateOutcome gate = approval_gate(chat_id, agent.id, call, events, attended, stop);
      if (gate.kind == GateOutcome::Kind::Stop) return base::ok();
      tools::ToolOutput output;
      if (gate.kind == GateOutcome::Kind::Output) {
        output = gate.output;
      } else if (auto builtin = run_builtin(*this, chat_id, gate.agent, call, request.tools)) {
        // The engine's own tools answer first, and only when this turn offered them.
        output = std::move(*builtin);
      } else {
        output = tools.call(call.name, call.input, stop);
      }
      bool denied = output.is_error && output.text.rfind("Not run", 0) == 0;
      // The page and the stored step get what the model gets, so a tool's
      // long answer is held once, at the model's bound.
      std::string shown = tools::truncate_middle(output.text, kToolOutputForModel);
      output.text.clear();
      output.text.shrink_to_fit();
      emit(events, store::StreamEvent::tool_result(call.id, shown, output.is_error), stop);
      providers::ChatMessage tool_msg;
      tool_msg.role = store::Role::Tool;
      tool_msg.content = shown;
      tool_msg.tool_call_id = call.id;
      request.messages.push_back(std::move(tool_msg));
      steps.push_back(store::RunStep::tool(call, std::move(shown), output.is_error, denied));
    }
    reply = PLEXA_TRY(request_model(current, request, events, stop, turn));
    if (reply.error) return *reply.error;
  }
}

Engine::TurnTools Engine::build_tools(const store::Agent& agent, const store::Settings& settings,
                                      std::stop_token stop) {
  TurnTools out;
  auto has = [&](std::string_view name) {
    return std::find(agent.tools.begin(), agent.tools.end(), name) != agent.tools.end();
  };
  if (has("files") || has("terminal")) {
    auto local = tools::LocalTools::create(agent_workspace(agent), has("files"), has("terminal"));
    if (local.ok())
      out.set.add(std::make_shared<tools::LocalTools>(std::move(local).take_value()));
    else
      out.notices.push_back("Files and terminal are unavailable: " + local.error().to_string());
  }
  if (has("office")) {
    // Its own LocalTools, so the office group works, and creates the
    // workspace, with "files" off.
    auto local = tools::LocalTools::create(agent_workspace(agent), true, false);
    if (local.ok())
      out.set.add(std::make_shared<tools::office::OfficeTools>(std::move(local).take_value()));
    else
      out.notices.push_back("Office tools are unavailable: " + local.error().to_string());
  }
  if (has("web"))
    out.set.add(std::make_shared<tools::web::WebTools>(tools::web::WebTools::create(search_backends(settings))));
  for (const auto& entry : agent.tools) {
    if (entry.size() < 7 || entry.rfind("plugin:", 0) != 0) continue;
    const std::string id = entry.substr(7);
    if (stop.stop_requested()) break;
    auto plugin = connect_plugin(id, false, stop);
    if (!plugin.ok())
      out.notices.push_back("Plugin " + id + " didn't start: " + plugin.error().to_string());
    else if (*plugin)
      out.set.add(*plugin);
  }
  // Offer each tool name once: the first group that defines it wins, as the
  // step loop dispatches a call to the first definition anyway.
  std::set<std::string> seen;
  auto defs = out.set.definitions();
  if (has("routines"))
    for (auto& d : routine_tool_specs()) defs.push_back(std::move(d));
  for (auto& def : defs)
    if (seen.insert(def.name).second) out.definitions.push_back(std::move(def));
  return out;
}

}  // namespace plexa::engine
