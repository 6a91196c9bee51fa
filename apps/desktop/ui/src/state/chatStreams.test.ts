import { describe, expect, it } from "vitest";
import type { EventSink } from "../api/client";
import type { RouteDecision, StreamEvent, ToolCall } from "../api/types";
import { applyEventToMessage, ChatStreamStore, newAssistantMessage, STREAM_GAP_MS, stepsFromStored, type ViewMessage } from "./chatStreams";

const NOW = 5000;
const decision: RouteDecision = {
  chosen: { provider_id: "p", model: "m1" },
  chosen_name: "Model One",
  fallbacks: [],
  classification: null,
  reason: "r",
  pinned: false,
};
const call: ToolCall = { id: "t1", name: "read_file", input: { path: "a" } };
const reply = (over: Partial<ViewMessage> = {}): ViewMessage => ({ ...newAssistantMessage(1000), ...over });
const toolReply = () => reply({ steps: [{ kind: "text", text: "x" }, { kind: "tool", call, status: "running" }] });

describe("applyEventToMessage", () => {
  const cases: { name: string; start: ViewMessage; events: StreamEvent[]; want: Partial<ViewMessage>; noRoute?: boolean }[] = [
    { name: "routed", start: reply(), events: [{ type: "routed", decision }], want: { route: decision, routedAt: NOW } },
    {
      name: "two deltas join one text step",
      start: reply(),
      events: [{ type: "delta", text: "ab" }, { type: "delta", text: "cd" }],
      want: { content: "abcd", steps: [{ kind: "text", text: "abcd" }], firstTokenAt: NOW },
    },
    {
      name: "a delta after a tool step starts a new text step",
      start: toolReply(),
      events: [{ type: "delta", text: "y" }],
      want: { steps: [{ kind: "text", text: "x" }, { kind: "tool", call, status: "running" }, { kind: "text", text: "y" }], content: "y" },
    },
    { name: "tool_call", start: reply(), events: [{ type: "tool_call", call }], want: { steps: [{ kind: "tool", call, status: "running" }] } },
    {
      name: "tool_approval",
      start: toolReply(),
      events: [{ type: "tool_approval", call_id: "t1" }],
      want: { steps: [{ kind: "text", text: "x" }, { kind: "tool", call, status: "approval" }] },
    },
    {
      name: "tool_result, not run and an error: denied",
      start: toolReply(),
      events: [{ type: "tool_result", call_id: "t1", output: "Not run: declined", is_error: true }],
      want: { steps: [{ kind: "text", text: "x" }, { kind: "tool", call, status: "done", output: "Not run: declined", is_error: true, denied: true }] },
    },
    {
      name: "tool_result, not run but no error: not denied",
      start: toolReply(),
      events: [{ type: "tool_result", call_id: "t1", output: "Not run yet", is_error: false }],
      want: { steps: [{ kind: "text", text: "x" }, { kind: "tool", call, status: "done", output: "Not run yet", is_error: false, denied: false }] },
    },
    { name: "notice", start: reply(), events: [{ type: "notice", message: "a" }, { type: "notice", message: "b" }], want: { notices: ["a", "b"] } },
    { name: "memory", start: reply(), events: [{ type: "memory", chunks: 2, compressing: true }], want: { memory: { chunks: 2, compressing: true } } },
    { name: "thinking", start: reply(), events: [{ type: "thinking", text: "hm" }, { type: "thinking", text: "m" }], want: { thinking: "hmm" } },
    {
      name: "fallback before routed creates no route",
      start: reply(),
      events: [{ type: "fallback", from: { provider_id: "p", model: "m1" }, to: { provider_id: "q", model: "m2" }, error: "boom" }],
      noRoute: true,
      want: { fallbacks: [{ type: "fallback", from: { provider_id: "p", model: "m1" }, to: { provider_id: "q", model: "m2" }, error: "boom" }] },
    },
    {
      name: "fallback after routed shows the model name",
      start: reply({ route: decision }),
      events: [{ type: "fallback", from: { provider_id: "p", model: "m1" }, to: { provider_id: "q", model: "m2" }, error: "boom" }],
      want: { route: { ...decision, chosen: { provider_id: "q", model: "m2" }, chosen_name: "m2" } },
    },
    { name: "error", start: reply(), events: [{ type: "error", message: "bad" }], want: { error: "bad", streaming: false, doneAt: NOW } },
    {
      name: "done with null counts",
      start: reply(),
      events: [{ type: "done", input_tokens: null, output_tokens: null }],
      want: { streaming: false, doneAt: NOW, inputTokens: null, outputTokens: null },
    },
    { name: "done with counts", start: reply(), events: [{ type: "done", input_tokens: 3, output_tokens: 0 }], want: { inputTokens: 3, outputTokens: 0 } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      let msg = c.start;
      for (const e of c.events) msg = applyEventToMessage(msg, e, NOW);
      expect(msg).toMatchObject(c.want as Record<string, unknown>);
      if (c.noRoute) expect(msg.route).toBeUndefined();
    });
  }

  it("keeps the identity of what did not change", () => {
    const start = toolReply();
    const text = start.steps![0];
    const afterResult = applyEventToMessage(start, { type: "tool_result", call_id: "t1", output: "ok", is_error: false }, NOW);
    expect(afterResult.steps![0]).toBe(text);
    expect(start.steps![1]).toMatchObject({ status: "running" }); // the input is not altered
    const unknownId = applyEventToMessage(start, { type: "tool_approval", call_id: "nope" }, NOW);
    expect(unknownId).toBe(start);
    const afterDelta = applyEventToMessage(afterResult, { type: "delta", text: "z" }, NOW);
    expect(afterDelta.steps![1]).toBe(afterResult.steps![1]);
  });

  it("the first token time is kept from the first delta", () => {
    const a = applyEventToMessage(reply(), { type: "delta", text: "a" }, 10);
    expect(applyEventToMessage(a, { type: "delta", text: "b" }, 20).firstTokenAt).toBe(10);
  });
});

describe("stepsFromStored", () => {
  it("marks tool steps done and gives nothing for no steps", () => {
    expect(stepsFromStored([])).toBeUndefined();
    expect(stepsFromStored(undefined)).toBeUndefined();
    expect(
      stepsFromStored([
        { kind: "text", text: "a" },
        { kind: "tool", call, output: "o", is_error: false, denied: false },
      ]),
    ).toEqual([
      { kind: "text", text: "a" },
      { kind: "tool", call, output: "o", is_error: false, denied: false, status: "done" },
    ]);
  });
});

// A starter double that records its sink so a test can play events by hand.
function manualStarter() {
  const sinks: EventSink[] = [];
  let stops = 0;
  const starter = (sink: EventSink) => {
    sinks.push(sink);
    return () => {
      stops++;
    };
  };
  return { starter, sinks, stopped: () => stops };
}

const user: ViewMessage = { key: "u1", role: "user", content: "hi", images: [] };

describe("ChatStreamStore", () => {
  it("builds a reply, ends busy on done and keeps earlier messages' identity", () => {
    const store = new ChatStreamStore(() => NOW);
    const m = manualStarter();
    const tapped: StreamEvent[] = [];
    store.startChatStream("c1", [user, reply()], m.starter, (e) => tapped.push(e));
    expect(store.busyChats()).toEqual(new Set(["c1"]));
    m.sinks[0]({ type: "delta", text: "yo" });
    m.sinks[0]({ type: "done", input_tokens: 1, output_tokens: 2 });
    const entry = store.get("c1")!;
    expect(entry.busy).toBe(false);
    expect(entry.cancel).toBeNull();
    expect(entry.messages[0]).toBe(user);
    expect(entry.messages[1]).toMatchObject({ content: "yo", streaming: false });
    expect(tapped.map((e) => e.type)).toEqual(["delta", "done"]);
    expect(store.unreadChats()).toEqual(new Set(["c1"]));
    store.setOpenChat("c1");
    expect(store.unreadChats().size).toBe(0);
  });

  it("marks unread only when the reply ends away from the chat, never on stop", () => {
    const store = new ChatStreamStore(() => NOW);
    const m = manualStarter();
    store.setOpenChat("c1");
    store.startChatStream("c1", [reply()], m.starter);
    m.sinks[0]({ type: "error", message: "x" });
    expect(store.unreadChats().size).toBe(0);
    store.startChatStream("c2", [reply()], m.starter);
    store.stopChatStream("c2");
    expect(m.stopped()).toBe(1);
    expect(store.get("c2")).toMatchObject({ busy: false, cancel: null });
    expect(store.get("c2")!.messages[0]).toMatchObject({ streaming: false, doneAt: NOW });
    expect(store.get("c2")!.messages[0].error).toBeUndefined();
    expect(store.unreadChats().size).toBe(0);
  });

  it("drops events of a stopped stream once a new turn started in the same chat", () => {
    const d = driven();
    const store = d.store;
    const m = manualStarter();
    store.startChatStream("c1", [reply({ key: "a1" })], m.starter);
    m.sinks[0]({ type: "delta", text: "old " });
    store.startChatStream("c1", [reply({ key: "a2" })], m.starter);
    expect(m.stopped()).toBe(1); // starting again stops the old stream
    const tapped: StreamEvent[] = [];
    m.sinks[0]({ type: "delta", text: "late" });
    m.sinks[0]({ type: "done", input_tokens: null, output_tokens: null });
    m.sinks[1]({ type: "delta", text: "new" });
    const entry = store.get("c1")!;
    expect(entry.messages).toHaveLength(1);
    expect(entry.messages[0]).toMatchObject({ key: "a2", content: "new", streaming: true });
    expect(entry.busy).toBe(true);
    expect(tapped).toEqual([]);
    // Queued events of a stopped stream do not mark its chat unread either.
    while (d.live().length) d.fire();
    while (d.frames.length) d.frames.shift()!();
    store.stopChatStream("c1");
    m.sinks[1]({ type: "done", input_tokens: null, output_tokens: null });
    expect(store.unreadChats().size).toBe(0);
    expect(store.get("c1")!.messages[0].content).toBe("new");
  });

  it("keeps cancel null for a stream that ended while starting", () => {
    const store = new ChatStreamStore(() => NOW);
    store.startChatStream("c1", [reply()], (sink) => {
      sink({ type: "error", message: "refused" });
      return () => {};
    });
    expect(store.get("c1")).toMatchObject({ busy: false, cancel: null });
  });

  it("answers approvals at once and drops only idle entries", () => {
    const store = new ChatStreamStore(() => NOW);
    const m = manualStarter();
    store.startChatStream("c1", [reply()], m.starter);
    m.sinks[0]({ type: "tool_call", call });
    m.sinks[0]({ type: "tool_approval", call_id: "t1" });
    expect(store.chatsAwaitingApproval()).toEqual(new Set(["c1"]));
    store.markToolRunning("c1", "t1");
    expect(store.chatsAwaitingApproval().size).toBe(0);
    expect(store.get("c1")!.messages[0].steps![0]).toMatchObject({ status: "running" });
    store.dropChatStream("c1");
    expect(store.get("c1")).toBeDefined();
    store.stopChatStream("c1");
    store.dropChatStream("c1");
    expect(store.get("c1")).toBeUndefined();
  });

  // A store on a hand-driven clock, frames and timers.
  function driven() {
    const frames: (() => void)[] = [];
    const timers: { fn: () => void; ms: number; live: boolean }[] = [];
    let t = 0;
    const store = new ChatStreamStore(
      () => NOW,
      (fn) => frames.push(fn),
      () => t,
      (fn, ms) => {
        timers.push({ fn, ms, live: true });
        return timers.length as unknown as ReturnType<typeof setTimeout>;
      },
      (id) => {
        timers[(id as unknown as number) - 1].live = false;
      },
    );
    const live = () => timers.filter((x) => x.live);
    const fire = () => {
      const x = live()[0];
      x.live = false;
      t += x.ms;
      x.fn();
    };
    return { store, frames, live, fire, at: (ms: number) => (t = ms) };
  }

  it("tells its listeners once a frame for stream events, at once for the user's own changes", () => {
    const d = driven();
    const store = d.store;
    let calls = 0;
    const off = store.subscribe(() => calls++);
    const m = manualStarter();
    const history = Array.from({ length: 50 }, (_, i): ViewMessage => ({ key: "s" + i, role: i % 2 ? "assistant" : "user", content: "m" + i, images: [] }));
    store.startChatStream("c1", [...history, reply()], m.starter);
    expect(calls).toBe(1);
    const before = store.get("c1")!;
    // Text right after the last render waits out the gap, then takes one frame.
    for (let i = 0; i < 1000; i++) m.sinks[0]({ type: "delta", text: "x" });
    expect(calls).toBe(1);
    expect(d.live().map((x) => x.ms)).toEqual([STREAM_GAP_MS]);
    expect(d.frames).toHaveLength(0);
    d.fire();
    expect(d.frames).toHaveLength(1);
    d.frames.shift()!();
    expect(calls).toBe(2);
    const after = store.get("c1")!;
    expect(after.messages).toHaveLength(51);
    after.messages.slice(0, 50).forEach((msg, i) => expect(msg).toBe(before.messages[i]));
    expect(after.messages[50].content).toBe("x".repeat(1000));
    expect(store.get("c1")).toBe(after); // no change, the same view
    // Long after the last render, text goes on the next frame.
    d.at(10_000);
    m.sinks[0]({ type: "delta", text: "y" });
    expect(d.live()).toHaveLength(0);
    d.frames.shift()!();
    expect(calls).toBe(3);
    // An answer's end does not wait out the gap behind text.
    m.sinks[0]({ type: "delta", text: "z" });
    expect(d.live()).toHaveLength(1);
    m.sinks[0]({ type: "done", input_tokens: null, output_tokens: null });
    expect(d.live()).toHaveLength(0);
    expect(d.frames).toHaveLength(1);
    d.frames.shift()!();
    expect(calls).toBe(4);
    expect(store.get("c1")!.messages[50]).toMatchObject({ content: "x".repeat(1000) + "yz", streaming: false });
    // The user's own changes are told at once; a frame with nothing new tells nobody.
    store.startChatStream("c1", [reply()], m.starter);
    m.sinks[1]({ type: "routed", decision });
    store.stopChatStream("c1");
    expect(calls).toBe(6);
    d.frames.shift()!();
    expect(calls).toBe(6);
    off();
    expect(store.getVersion()).toBe(1007);
  });

  it("shows nothing of an answer after the reader stopped it", () => {
    const d = driven();
    const store = d.store;
    const m = manualStarter();
    const shown: string[] = [];
    store.subscribe(() => shown.push(store.liveMessage("c1")?.content ?? ""));
    store.startChatStream("c1", [user, reply()], m.starter);
    m.sinks[0]({ type: "delta", text: "seen " });
    d.fire();
    d.frames.shift()!();
    expect(shown.at(-1)).toBe("seen ");
    // Text that came after the last frame and before the click stays unseen,
    // and so does all that the stopped stream still delivers.
    m.sinks[0]({ type: "delta", text: "unseen" });
    store.stopChatStream("c1");
    m.sinks[0]({ type: "delta", text: " late" });
    m.sinks[0]({ type: "done", input_tokens: 1, output_tokens: 2 });
    while (d.live().length) d.fire();
    while (d.frames.length) d.frames.shift()!();
    expect(shown.at(-1)).toBe("seen ");
    expect(shown.every((c) => !c.includes("unseen") && !c.includes("late"))).toBe(true);
    expect(store.get("c1")!.messages[1]).toMatchObject({ content: "seen ", steps: [{ kind: "text", text: "seen " }], streaming: false, doneAt: NOW });
    expect(m.stopped()).toBe(1);
  });

  it("keeps the sets the lists show while their content stays", () => {
    const store = driven().store;
    const m = manualStarter();
    store.startChatStream("c1", [reply()], m.starter);
    const busy = store.busyChats();
    const unread = store.unreadChats();
    m.sinks[0]({ type: "delta", text: "a" });
    expect(store.busyChats()).toBe(busy);
    expect(store.unreadChats()).toBe(unread);
    m.sinks[0]({ type: "done", input_tokens: null, output_tokens: null });
    expect(store.busyChats().size).toBe(0);
    expect(store.unreadChats()).toEqual(new Set(["c1"]));
  });
});
