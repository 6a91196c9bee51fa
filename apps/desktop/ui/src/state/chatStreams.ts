import { useMemo, useSyncExternalStore } from "react";
import type { EventSink, StopFn } from "../api/client";
import type { FallbackEvent, RouteDecision, RunStep, StreamEvent, ToolCall } from "../api/types";

export type ViewStep =
  | { kind: "text"; text: string }
  | {
      kind: "tool";
      call: ToolCall;
      status: "running" | "approval" | "done";
      output?: string;
      is_error?: boolean;
      denied?: boolean;
    };

export type ToolStep = Extract<ViewStep, { kind: "tool" }>;

export interface ViewMessage {
  key: string;
  role: string;
  content: string;
  images: string[];
  createdAt?: number;
  route?: RouteDecision;
  steps?: ViewStep[];
  streaming?: boolean;
  startedAt?: number;
  routedAt?: number;
  firstTokenAt?: number;
  doneAt?: number;
  thinking?: string;
  notices?: string[];
  memory?: { chunks: number; compressing: boolean };
  fallbacks?: FallbackEvent[];
  error?: string;
  inputTokens?: number | null;
  outputTokens?: number | null;
}

export interface ChatStream {
  chatId: string;
  messages: ViewMessage[];
  busy: boolean;
  cancel: StopFn | null;
  /**
   * The stream that feeds this entry, or null once it ended or was stopped.
   * A stopped stream may still deliver queued events; they carry the old id
   * and are dropped instead of landing in the next reply of the same chat.
   */
  streamId: number | null;
}

export function newAssistantMessage(now = Date.now()): ViewMessage {
  return { key: "a" + now, role: "assistant", content: "", images: [], streaming: true, startedAt: now, createdAt: now };
}

export function stepsFromStored(steps: RunStep[] | null | undefined): ViewStep[] | undefined {
  if (!steps || steps.length === 0) return undefined;
  return steps.map((s) => (s.kind === "tool" ? { ...s, status: "done" as const } : s));
}

function mapToolStep(steps: ViewStep[] | undefined, callId: string, change: (s: ToolStep) => ToolStep) {
  if (!steps) return steps;
  let hit = false;
  const next = steps.map((s) => {
    if (s.kind !== "tool" || s.call.id !== callId) return s;
    hit = true;
    return change(s);
  });
  return hit ? next : steps;
}

/** Folds one event into the reply being built; an event that changes nothing gives back the same object. */
export function applyEventToMessage(msg: ViewMessage, ev: StreamEvent, now: number): ViewMessage {
  switch (ev.type) {
    case "routed":
      return { ...msg, route: ev.decision, routedAt: now };
    case "delta": {
      const steps = msg.steps ?? [];
      const last = steps[steps.length - 1];
      const nextSteps =
        last && last.kind === "text"
          ? [...steps.slice(0, -1), { kind: "text" as const, text: last.text + ev.text }]
          : [...steps, { kind: "text" as const, text: ev.text }];
      return { ...msg, steps: nextSteps, content: msg.content + ev.text, firstTokenAt: msg.firstTokenAt ?? now };
    }
    case "tool_call":
      return { ...msg, steps: [...(msg.steps ?? []), { kind: "tool", call: ev.call, status: "running" }] };
    case "tool_approval": {
      const steps = mapToolStep(msg.steps, ev.call_id, (s) => ({ ...s, status: "approval" }));
      return steps === msg.steps ? msg : { ...msg, steps };
    }
    case "tool_result": {
      const denied = ev.is_error && ev.output.startsWith("Not run");
      const steps = mapToolStep(msg.steps, ev.call_id, (s) => ({ ...s, status: "done", output: ev.output, is_error: ev.is_error, denied }));
      return steps === msg.steps ? msg : { ...msg, steps };
    }
    case "notice":
      return { ...msg, notices: [...(msg.notices ?? []), ev.message] };
    case "memory":
      return { ...msg, memory: { chunks: ev.chunks, compressing: ev.compressing } };
    case "thinking":
      return { ...msg, thinking: (msg.thinking ?? "") + ev.text };
    case "fallback": {
      const next: ViewMessage = { ...msg, fallbacks: [...(msg.fallbacks ?? []), ev] };
      if (msg.route) next.route = { ...msg.route, chosen: ev.to, chosen_name: ev.to.model };
      return next;
    }
    case "error":
      return { ...msg, error: ev.message, streaming: false, doneAt: now };
    case "done":
      return { ...msg, streaming: false, doneAt: now, inputTokens: ev.input_tokens ?? null, outputTokens: ev.output_tokens ?? null };
    default:
      return msg;
  }
}

function replaceLast(messages: ViewMessage[], last: ViewMessage): ViewMessage[] {
  return [...messages.slice(0, -1), last];
}

export type Starter = (onEvent: EventSink) => StopFn;

export class ChatStreamStore {
  private chatStreams = new Map<string, ChatStream>();
  private listeners = new Set<() => void>();
  private version = 0;
  private unread = new Set<string>();
  private openChat: string | null = null;
  private nextStream = 1;

  constructor(private clock: () => number = () => Date.now()) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getVersion = () => this.version;

  private notify() {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  get(chatId: string | null | undefined): ChatStream | undefined {
    return chatId ? this.chatStreams.get(chatId) : undefined;
  }

  busyChats(): Set<string> {
    return new Set([...this.chatStreams.values()].filter((e) => e.busy).map((e) => e.chatId));
  }

  unreadChats(): Set<string> {
    return new Set(this.unread);
  }

  chatsAwaitingApproval(): Set<string> {
    const out = new Set<string>();
    for (const e of this.chatStreams.values()) {
      const last = e.messages[e.messages.length - 1];
      if (e.busy && last?.steps?.some((s) => s.kind === "tool" && s.status === "approval")) out.add(e.chatId);
    }
    return out;
  }

  setOpenChat(chatId: string | null) {
    this.openChat = chatId;
    if (chatId && this.unread.delete(chatId)) this.notify();
  }

  startChatStream(chatId: string, messages: ViewMessage[], starter: Starter, tap?: EventSink) {
    const old = this.chatStreams.get(chatId);
    if (old?.cancel) old.cancel();
    const streamId = this.nextStream++;
    this.chatStreams.set(chatId, { chatId, messages, busy: true, cancel: null, streamId });
    this.notify();
    const stop = starter((ev) => {
      if (this.applyStreamEvent(chatId, streamId, ev)) tap?.(ev);
    });
    const entry = this.chatStreams.get(chatId);
    if (entry && entry.busy && entry.streamId === streamId) this.chatStreams.set(chatId, { ...entry, cancel: stop });
  }

  /** Applies an event of the given stream; answers false when that stream no longer feeds the chat. */
  applyStreamEvent(chatId: string, streamId: number, ev: StreamEvent): boolean {
    let entry = this.chatStreams.get(chatId);
    if (!entry || entry.streamId !== streamId) return false;
    const now = this.clock();
    const last = entry.messages[entry.messages.length - 1];
    if (last) {
      const changed = applyEventToMessage(last, ev, now);
      if (changed !== last) entry = { ...entry, messages: replaceLast(entry.messages, changed) };
    }
    if (ev.type === "done" || ev.type === "error") {
      entry = { ...entry, busy: false, cancel: null, streamId: null };
      if (this.openChat !== chatId) this.unread.add(chatId);
    }
    this.chatStreams.set(chatId, entry);
    this.notify();
    return true;
  }

  stopChatStream(chatId: string) {
    const entry = this.chatStreams.get(chatId);
    if (!entry) return;
    entry.cancel?.();
    const last = entry.messages[entry.messages.length - 1];
    const messages = last?.streaming ? replaceLast(entry.messages, { ...last, streaming: false, doneAt: this.clock() }) : entry.messages;
    this.chatStreams.set(chatId, { ...entry, busy: false, cancel: null, streamId: null, messages });
    this.notify();
  }

  dropChatStream(chatId: string) {
    const entry = this.chatStreams.get(chatId);
    if (!entry || entry.busy) return;
    this.chatStreams.delete(chatId);
    this.notify();
  }

  markToolRunning(chatId: string, callId: string) {
    const entry = this.chatStreams.get(chatId);
    const last = entry?.messages[entry.messages.length - 1];
    if (!entry || !last) return;
    const steps = mapToolStep(last.steps, callId, (s) => ({ ...s, status: "running" }));
    if (steps === last.steps) return;
    this.chatStreams.set(chatId, { ...entry, messages: replaceLast(entry.messages, { ...last, steps }) });
    this.notify();
  }
}

/** The page's one store. */
export const chatStreams = new ChatStreamStore();

function useStoreVersion() {
  return useSyncExternalStore(chatStreams.subscribe, chatStreams.getVersion);
}

export function useChatStream(chatId: string | null | undefined): ChatStream | undefined {
  const v = useStoreVersion();
  return useMemo(() => chatStreams.get(chatId), [v, chatId]);
}

export function useBusyChats(): Set<string> {
  const v = useStoreVersion();
  return useMemo(() => chatStreams.busyChats(), [v]);
}

export function useUnreadChats(): Set<string> {
  const v = useStoreVersion();
  return useMemo(() => chatStreams.unreadChats(), [v]);
}

export function useChatsAwaitingApproval(): Set<string> {
  const v = useStoreVersion();
  return useMemo(() => chatStreams.chatsAwaitingApproval(), [v]);
}

export const setOpenChat = (chatId: string | null) => chatStreams.setOpenChat(chatId);
export const startChatStream = (chatId: string, messages: ViewMessage[], starter: Starter, tap?: EventSink) =>
  chatStreams.startChatStream(chatId, messages, starter, tap);
export const stopChatStream = (chatId: string) => chatStreams.stopChatStream(chatId);
export const dropChatStream = (chatId: string) => chatStreams.dropChatStream(chatId);
export const markToolRunning = (chatId: string, callId: string) => chatStreams.markToolRunning(chatId, callId);
