import type { ApiClient, EventSink, StopFn } from "./client";
import { newAgent } from "../lib/agents";
import type {
  Agent,
  ChatSummary,
  Chunk,
  ConnectionEntry,
  Meta,
  ModelInfo,
  ModelRef,
  RouteDecision,
  Routine,
  RunStep,
  Settings,
  StoredMessage,
  StreamEvent,
} from "./types";

// An in-memory host for tests and for the dev mode ("vite --mode fake"): it
// answers every command from its own tables and plays scripted turns.

export interface FakeOptions {
  /** Milliseconds between streamed events; 0 delivers on the next timer tick. */
  tick?: number;
  seed?: boolean;
  now?: () => number;
}

const MINUTE = 60_000;

export function model(provider_id: string, name: string, display: string, extra: Partial<ModelInfo> = {}): ModelInfo {
  return {
    provider_id,
    model: name,
    display_name: display,
    caps: { vision: false, tools: true, thinking: false, context_len: 131072 },
    locality: "local",
    params_b: null,
    size_bytes: null,
    loaded: false,
    enabled: true,
    last_error: null,
    ...extra,
  };
}

export function defaultSettings(): Settings {
  return {
    disabled_providers: [],
    disabled_models: [],
    prefer_local: false,
    category_preferences: {},
    search_provider: "auto",
    searxng_url: null,
    approval_mode: "ask_changes",
    compress_after_tokens: 0,
    compression_model: null,
  };
}

export function blankAgent(over: Partial<Agent>): Agent {
  return { ...newAgent(), color: "", tools: [], ...over };
}

export class FakeHost {
  readonly calls: { command: string; args: unknown[] }[] = [];
  agents: Agent[] = [];
  chats: ChatSummary[] = [];
  messages = new Map<string, StoredMessage[]>();
  chunks = new Map<string, Chunk[]>();
  routines: Routine[] = [];
  connections: ConnectionEntry[] = [];
  settings: Settings = defaultSettings();
  pendingApprovals = new Map<string, (decision: string) => void>();
  private seq = 1;
  private tick: number;
  private now: () => number;

  constructor(opts: FakeOptions = {}) {
    this.tick = opts.tick ?? 40;
    this.now = opts.now ?? (() => Date.now());
    this.agents.push(
      blankAgent({ id: "default", name: "Assistant", role: "General helper", tools: ["files", "web", "office"], color: "#305AFF" }),
    );
    if (opts.seed !== false) this.seedData();
  }

  private id(prefix: string) {
    return prefix + (this.now() * 1000 + this.seq++).toString(16);
  }

  private seedData() {
    const t = this.now();
    this.agents.push(
      blankAgent({
        id: "a1",
        name: "Atlas",
        role: "Code reviewer for TypeScript",
        description: "Reviews pull requests and keeps the build green.",
        tools: ["files", "terminal", "web"],
        color: "#3ECF8E",
        created_at: t - 86_400_000,
        auto_approve: ["read_file"],
      }),
      blankAgent({ id: "a2", name: "Morgan", role: "Research analyst", avatar: "glyph:M", color: "#F06A6A", tools: ["web", "office"], created_at: t - 50_000_000 }),
    );
    this.connections = [
      {
        config: { kind: "ollama", id: "ollama-local", label: "Ollama (this machine)", base_url: "http://127.0.0.1:11434" },
        kind: "ollama",
        label: "Ollama (this machine)",
        enabled: true,
        has_secret: false,
        models: [
          model("ollama-local", "qwen2.5-coder:7b", "Qwen2.5 Coder 7B", { params_b: 7.6, loaded: true }),
          model("ollama-local", "llama3.2-vision:11b", "Llama 3.2 Vision", { params_b: 10.7, caps: { vision: true, tools: false, thinking: false, context_len: 131072 } }),
        ],
        note: null,
        status: { online: true, latency_ms: 12, error: null },
      },
      {
        config: { kind: "open_ai_compat", id: "open_ai_compat-lab", label: "Lab", base_url: "http://127.0.0.1:8000/v1", api_key: null },
        kind: "open_ai_compat",
        label: "Lab",
        enabled: true,
        has_secret: false,
        models: [model("open_ai_compat-lab", "gpt-oss-20b", "gpt-oss 20B", { locality: "remote", params_b: 20.9, last_error: "HTTP 503 Service Unavailable" })],
        note: null,
        status: { online: true, latency_ms: 48, error: null },
      },
    ];
    const chatId = "c1";
    const route: RouteDecision = {
      chosen: { provider_id: "ollama-local", model: "qwen2.5-coder:7b" },
      chosen_name: "Qwen2.5 Coder 7B",
      fallbacks: [{ provider_id: "open_ai_compat-lab", model: "gpt-oss-20b" }],
      classification: { category: "code", confidence: 0.91, complexity: 2.4, backend: "tarsi", latency_ms: 14 },
      reason: "best code model",
      pinned: false,
    };
    const steps: RunStep[] = [
      { kind: "text", text: "Let me look at the project first." },
      { kind: "tool", call: { id: "t1", name: "list_files", input: { path: "" } }, output: "src/\nREADME.md", is_error: false, denied: false },
      { kind: "tool", call: { id: "t2", name: "read_file", input: { path: "src/main.ts" } }, output: "export {}", is_error: false, denied: false },
      { kind: "tool", call: { id: "t3", name: "run_command", input: { command: "npm test" } }, output: "Not run: the user declined", is_error: true, denied: true },
      { kind: "tool", call: { id: "t4", name: "create_spreadsheet", input: { path: "review" } }, output: "Created review.xlsx: 2 sheets", is_error: false, denied: false },
      { kind: "text", text: "The entry point is **empty**. I wrote a summary to `review.xlsx`:\n\n| file | state |\n|---|---|\n| src/main.ts | empty |\n\n- [x] listed files\n- [ ] ran tests" },
    ];
    this.chats.push(
      { id: chatId, title: "Review the main module", updated_at: t - 5 * MINUTE, agent_id: "a1", preview: "The entry point is empty.", preview_role: "assistant", approval_mode: null },
      { id: "c2", title: "Market notes", updated_at: t - 26 * 3_600_000, agent_id: "a2", preview: "Summarise the week", preview_role: "user", approval_mode: "auto" },
    );
    this.messages.set(chatId, [
      { id: 41, role: "user", content: "Please review src/main.ts\n\n[file: uploads/notes.txt · 120 bytes]", images: [], model: null, route: null, steps: [], created_at: t - 6 * MINUTE },
      { id: 42, role: "assistant", content: "The entry point is empty.", images: [], model: "qwen2.5-coder:7b", route, steps, created_at: t - 5 * MINUTE },
    ]);
    this.messages.set("c2", [
      { id: 7, role: "user", content: "Summarise the week", images: [], model: null, route: null, steps: [], created_at: t - 26 * 3_600_000 },
    ]);
    this.routines.push({
      id: "r1",
      agent_id: "a1",
      name: "Morning build check",
      prompt: "Run the tests and report failures.",
      schedule: { kind: "daily", time: "08:00", days: [1, 2, 3, 4, 5] },
      enabled: true,
      chat_id: chatId,
      last_run: t - 3_600_000,
      last_status: "ok",
      next_run: t + 3_600_000,
      created_at: t - 86_400_000,
    });
  }

  private log(command: string, ...args: unknown[]) {
    this.calls.push({ command, args });
  }

  private touch(chatId: string, preview: string, role: "user" | "assistant") {
    const chat = this.chats.find((c) => c.id === chatId);
    if (!chat) return;
    chat.updated_at = this.now();
    chat.preview = preview.replace(/\s+/g, " ").slice(0, 160);
    chat.preview_role = role;
    if (chat.title === "New task" && role === "user") chat.title = preview.slice(0, 40);
    this.chats.sort((a, b) => b.updated_at - a.updated_at);
  }

  private pickModel(pinned: ModelRef | null): RouteDecision {
    const all = this.connections.flatMap((c) => c.models);
    const m = pinned ? all.find((x) => x.provider_id === pinned.provider_id && x.model === pinned.model) : all[0];
    const chosen = pinned ?? (m ? { provider_id: m.provider_id, model: m.model } : { provider_id: "none", model: "none" });
    return {
      chosen,
      chosen_name: m?.display_name ?? chosen.model,
      fallbacks: [],
      classification: pinned ? null : { category: "general", confidence: 0.8, complexity: 1, backend: "tarsi", latency_ms: 9 },
      reason: pinned ? "pinned" : "best general model",
      pinned: !!pinned,
    };
  }

  /** Plays one turn. Words in the prompt pick the script: "tool", "fail". */
  private playTurn(chatId: string, prompt: string, pinned: ModelRef | null, onEvent: EventSink): StopFn {
    let stopped = false;
    const timers: ReturnType<typeof setTimeout>[] = [];
    const emit = (events: StreamEvent[], then?: () => void) => {
      let i = 0;
      const next = () => {
        if (stopped) return;
        if (i < events.length) {
          onEvent(events[i++]);
          timers.push(setTimeout(next, this.tick));
        } else if (then) then();
      };
      timers.push(setTimeout(next, this.tick));
    };
    const decision = this.pickModel(pinned);
    const words = (text: string): StreamEvent[] => text.split(/(?<= )/).map((w) => ({ type: "delta", text: w }));
    // The reply is stored before its closing event, as the host does, so a
    // reload triggered by that event already sees it.
    const finish = (reply: string, steps: RunStep[], done: StreamEvent) => {
      const list = this.messages.get(chatId) ?? [];
      list.push({ id: this.seq++ + 100, role: "assistant", content: reply, images: [], model: decision.chosen.model, route: decision, steps, created_at: this.now() });
      this.messages.set(chatId, list);
      this.touch(chatId, reply, "assistant");
      emit([done]);
    };
    const lower = prompt.toLowerCase();
    if (lower.includes("fail")) {
      emit([{ type: "routed", decision }, { type: "error", message: "model request failed: connection refused" }]);
    } else if (lower.includes("tool")) {
      const callId = "call-" + this.seq++;
      const call = { id: callId, name: "write_file", input: { path: "notes/plan.md", content: "# Plan" } };
      // Registered before the request goes out, so an answer can never find it missing.
      this.pendingApprovals.set(callId, (decision) => {
        const denied = decision === "deny";
        const output = denied ? "Not run: the user declined this action" : "Created notes/plan.md: 1 line";
        const tail = denied ? "Understood, I left the file alone." : "The plan is in notes/plan.md.";
        emit([{ type: "tool_result", call_id: callId, output, is_error: denied }, ...words(tail)], () =>
          finish("I'll write the plan. " + tail, [
            { kind: "text", text: "I'll write the plan. " },
            { kind: "tool", call, output, is_error: denied, denied },
            { kind: "text", text: tail },
          ], { type: "done", input_tokens: 120, output_tokens: 1234 }),
        );
      });
      emit([{ type: "routed", decision }, ...words("I'll write the plan. "), { type: "tool_call", call }, { type: "tool_approval", call_id: callId }]);
    } else {
      const reply = "Here is a short answer to “" + prompt.slice(0, 60) + "”. It streams in **word by word** so the caret shows.";
      emit([{ type: "routed", decision }, { type: "thinking", text: "Thinking about it." }, ...words(reply)], () =>
        finish(reply, [], { type: "done", input_tokens: 42, output_tokens: 17 }),
      );
    }
    return () => {
      stopped = true;
      timers.forEach(clearTimeout);
    };
  }

  client(): ApiClient {
    const ok = <T>(v: T) => Promise.resolve(structuredClone(v));
    const fail = (message: string) => Promise.reject(new Error(message));
    const meta: Meta = {
      classifiers: ["tarsi"],
      openai_presets: [
        { name: "LM Studio", base_url: "http://127.0.0.1:1234/v1" },
        { name: "vLLM", base_url: "http://127.0.0.1:8000/v1" },
      ],
      workspaces_root: "/home/user/Agents",
      search_keys: [],
      search_chain: ["DuckDuckGo", "Wikipedia"],
    };
    return {
      meta: () => ok(meta),
      connections: () => ok(this.connections),
      addProvider: (cfg) => {
        this.log("add_provider", cfg);
        if (cfg.label.includes("fail")) return fail("could not store the key");
        this.connections = this.connections.filter((c) => c.config.id !== cfg.id);
        const config = "api_key" in cfg ? { ...cfg, api_key: cfg.kind === "anthropic" ? "" : null } : cfg;
        this.connections.push({
          config: config as ConnectionEntry["config"],
          kind: cfg.kind,
          label: cfg.label,
          enabled: true,
          has_secret: "api_key" in cfg && !!cfg.api_key,
          models: [model(cfg.id, "fake-model", "Fake model", { locality: "remote" })],
          note: null,
          status: { online: true, latency_ms: 5, error: null },
        });
        return ok(null);
      },
      removeProvider: (id) => {
        this.connections = this.connections.filter((c) => c.config.id !== id);
        return ok(null);
      },
      rescan: () => ok(0),
      settings: () => ok(this.settings),
      updateSettings: (s) => {
        this.settings = structuredClone(s);
        return ok(null);
      },
      agents: () => ok([...this.agents].sort((a, b) => a.created_at - b.created_at || a.id.localeCompare(b.id))),
      saveAgent: (agent) => {
        this.log("save_agent", agent);
        if (!agent.name.trim()) return fail("an agent needs a name");
        const saved = { ...agent };
        if (!saved.id) {
          saved.id = this.id("a");
          saved.created_at = this.now();
        }
        if (!saved.workspace.trim()) saved.workspace = meta.workspaces_root + "/" + saved.name.toLowerCase();
        this.agents = this.agents.filter((a) => a.id !== saved.id).concat(saved);
        return ok(saved);
      },
      deleteAgent: (id) => {
        if (id === "default") return fail("the default agent can't be deleted");
        this.agents = this.agents.filter((a) => a.id !== id);
        this.routines = this.routines.filter((r) => r.agent_id !== id);
        this.chats.forEach((c) => c.agent_id === id && (c.agent_id = "default"));
        return ok(null);
      },
      chats: () => ok(this.chats),
      newChat: (agentId) => {
        const agent = agentId ?? "default";
        if (!this.agents.some((a) => a.id === agent)) return fail("unknown agent " + agent);
        const id = this.id("c");
        this.chats.unshift({ id, title: "New task", updated_at: this.now(), agent_id: agent, preview: null, preview_role: null, approval_mode: null });
        this.messages.set(id, []);
        return ok(id);
      },
      renameChat: (chatId, title) => {
        const c = this.chats.find((x) => x.id === chatId);
        if (c) c.title = title;
        return ok(null);
      },
      deleteChat: (chatId) => {
        this.chats = this.chats.filter((c) => c.id !== chatId);
        this.messages.delete(chatId);
        return ok(null);
      },
      messages: (chatId) => ok(this.messages.get(chatId) ?? []),
      previewRoute: () => ok(this.pickModel(null)),
      send: (chatId, payload, onEvent) => {
        this.log("send", chatId, payload);
        const list = this.messages.get(chatId);
        if (!list) return () => {};
        const files = payload.files.map((f) => "\n\n[file: uploads/" + f.name + " · " + Math.floor((f.data.length * 3) / 4) + " bytes]").join("");
        list.push({ id: this.seq++ + 100, role: "user", content: payload.content + files, images: payload.images, model: null, route: null, steps: [], created_at: this.now() });
        this.touch(chatId, payload.content, "user");
        return this.playTurn(chatId, payload.content, payload.pinned, onEvent);
      },
      rerun: (chatId, m, onEvent) => {
        this.log("rerun", chatId, m);
        const list = this.messages.get(chatId) ?? [];
        if (list.length && list[list.length - 1].role === "assistant") list.pop();
        const lastUser = [...list].reverse().find((x) => x.role === "user");
        return this.playTurn(chatId, lastUser?.content ?? "", m, onEvent);
      },
      approve: (callId, decision) => {
        this.log("approve", callId, decision);
        const resume = this.pendingApprovals.get(callId);
        if (!resume) return fail("this approval is no longer pending");
        this.pendingApprovals.delete(callId);
        resume(decision);
        return ok(null);
      },
      setChatApproval: (chatId, mode) => {
        const c = this.chats.find((x) => x.id === chatId);
        if (c) c.approval_mode = mode;
        return ok(null);
      },
      chunks: (chatId) => ok(this.chunks.get(chatId) ?? []),
      routines: (agentId) => ok(this.routines.filter((r) => !agentId || r.agent_id === agentId)),
      saveRoutine: (routine) => {
        this.log("save_routine", routine);
        if (!routine.name.trim() || !routine.prompt.trim()) return fail("a routine needs a name and a prompt");
        if (routine.schedule.kind === "daily" && !/^\d{1,2}:\d{2}$/.test(routine.schedule.time.trim()))
          return fail("invalid schedule; use a time like 08:00");
        const stored = this.routines.find((r) => r.id === routine.id);
        const saved: Routine = { ...routine };
        if (!stored) {
          saved.id = this.id("r");
          saved.created_at = this.now();
        }
        saved.next_run = saved.enabled ? this.now() + (saved.schedule.kind === "interval" ? saved.schedule.minutes * MINUTE : 3_600_000) : null;
        this.routines = stored ? this.routines.map((r) => (r.id === saved.id ? saved : r)) : [...this.routines, saved];
        return ok(saved);
      },
      deleteRoutine: (id) => {
        this.routines = this.routines.filter((r) => r.id !== id);
        return ok(null);
      },
      runRoutine: (id) => {
        const r = this.routines.find((x) => x.id === id);
        if (!r) return fail("unknown routine");
        if (!r.chat_id || !this.messages.has(r.chat_id)) {
          r.chat_id = this.id("c");
          this.chats.unshift({ id: r.chat_id, title: r.name, updated_at: this.now(), agent_id: r.agent_id, preview: null, preview_role: null, approval_mode: null });
          this.messages.set(r.chat_id, []);
        }
        const chatId = r.chat_id;
        const list = this.messages.get(chatId)!;
        list.push({ id: this.seq++ + 100, role: "user", content: r.prompt, images: [], model: null, route: null, steps: [], created_at: this.now() });
        list.push({ id: this.seq++ + 100, role: "assistant", content: "Routine ran: all good.", images: [], model: null, route: this.pickModel(null), steps: [], created_at: this.now() });
        r.last_run = this.now();
        r.last_status = "ok";
        this.touch(chatId, "Routine ran: all good.", "assistant");
        return ok(chatId);
      },
      plugins: () => ok([]),
      savePlugin: (p) => ok({ ...p, id: p.id || p.name.toLowerCase() }),
      deletePlugin: () => ok(null),
      testPlugin: () => ok([]),
      setSearchKey: () => ok(null),
      workspaceFile: (_agentId, path) => Promise.resolve(new Blob(["contents of " + path])),
      tenvoAccount: () =>
        ok({ signed_in: false, email: null, workspaces: [], workspace_id: null, expires_at: null, login_pending: false, login_error: null, console_url: "https://console.tenvo.ai" }),
      tenvoLogin: () => fail("Sign-in is not available here."),
      tenvoLoginCancel: () => ok(null),
      tenvoLogout: () => ok(null),
      tenvoSelectWorkspace: () => ok(null),
      tenvoDeployments: () => ok([]),
      tenvoLinkDeployment: () => ok(null),
      tenvoOpenConsole: () => ok(null),
      openLink: () => ok(null),
    };
  }
}

export function createFakeApi(opts?: FakeOptions): ApiClient {
  return new FakeHost(opts).client();
}
