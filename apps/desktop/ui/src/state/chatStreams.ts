import { useSyncExternalStore } from "react";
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

export type Starter = (onEvent: EventSink) => StopFn;

/** Runs fn once before the next frame is drawn; the store's listeners are told at most once a frame. */
export type FrameScheduler = (fn: () => void) => void;

/** How often at most streamed text is shown: a reader sees it flow, and the page is idle most of the time. */
export const STREAM_GAP_MS = 100;

const nextFrame: FrameScheduler = (fn) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(fn);
  else setTimeout(fn, 16);
};

/**
 * A chat's entry as the store keeps it. While a reply streams its events only
 * change `last`; the array the views see is joined again at most once per
 * read, so a long conversation does not cost a copy per event.
 */
interface Entry {
  chatId: string;
  earlier: ViewMessage[];
  last: ViewMessage | undefined;
  busy: boolean;
  cancel: StopFn | null;
  streamId: number | null;
  view: ChatStream | null;
  // What the conversation's frame shows: kept while only the text of the
  // last message grows, which that message's own row shows live.
  frame: ChatStream | null;
  // The last message as the views were last told of it.
  shown: ViewMessage | undefined;
}

function entryOf(chatId: string, messages: ViewMessage[], streamId: number): Entry {
  return { chatId, earlier: messages.slice(0, -1), last: messages[messages.length - 1], busy: true, cancel: null, streamId, view: null, frame: null, shown: undefined };
}

function sameSet(a: Set<string>, b: Set<string>): boolean {
  if (a.size !== b.size) return false;
  for (const x of a) if (!b.has(x)) return false;
  return true;
}

export class ChatStreamStore {
  private chatStreams = new Map<string, Entry>();
  private listeners = new Set<() => void>();
  private version = 0;
  private unread = new Set<string>();
  private openChat: string | null = null;
  private nextStream = 1;
  private framePending = false;
  private urgent = false;
  private waiting: ReturnType<typeof setTimeout> | null = null;
  private told = 0;
  private toldAt = -Infinity;
  private cached: { busy: Set<string>; unread: Set<string>; approval: Set<string>; at: number } | null = null;

  constructor(
    private clock: () => number = () => Date.now(),
    private schedule: FrameScheduler = nextFrame,
    private ticks: () => number = () => performance.now(),
    private delay: (fn: () => void, ms: number) => ReturnType<typeof setTimeout> = (fn, ms) => setTimeout(fn, ms),
    private cancelDelay: (t: ReturnType<typeof setTimeout>) => void = (t) => clearTimeout(t),
  ) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Counts every change, whether or not the listeners were told of it yet. */
  getVersion = () => this.version;

  /** Tells the listeners now, for changes the user made and waits to see. */
  private notify() {
    this.version++;
    this.tell();
  }

  /**
   * Tells the listeners on the next frame: a burst of stream events costs one
   * render. Text that streams in is shown at most every STREAM_GAP_MS; any
   * other event (an answer's end, a tool asking) goes on the next frame.
   */
  private notifySoon(text: boolean) {
    this.version++;
    if (!text) this.urgent = true;
    if (this.framePending) {
      if (this.urgent && this.waiting !== null) {
        this.cancelDelay(this.waiting);
        this.waiting = null;
        this.schedule(this.flush);
      }
      return;
    }
    this.framePending = true;
    const wait = text && !this.urgent ? this.toldAt + STREAM_GAP_MS - this.ticks() : 0;
    if (wait > 0) {
      this.waiting = this.delay(() => {
        this.waiting = null;
        this.schedule(this.flush);
      }, wait);
    } else {
      this.schedule(this.flush);
    }
  }

  private flush = () => {
    this.framePending = false;
    this.urgent = false;
    if (this.told !== this.version) this.tell();
  };

  private tell() {
    this.told = this.version;
    this.toldAt = this.ticks();
    for (const e of this.chatStreams.values()) e.shown = e.last;
    for (const l of [...this.listeners]) l();
  }

  private view(entry: Entry): ChatStream {
    if (!entry.view) {
      const messages = entry.last ? [...entry.earlier, entry.last] : entry.earlier;
      entry.view = { chatId: entry.chatId, messages, busy: entry.busy, cancel: entry.cancel, streamId: entry.streamId };
    }
    return entry.view;
  }

  /** The chat's entry as it is now. */
  get(chatId: string | null | undefined): ChatStream | undefined {
    const entry = chatId ? this.chatStreams.get(chatId) : undefined;
    return entry ? this.view(entry) : undefined;
  }

  /**
   * The chat's entry as of its last change other than streamed text: the
   * same object while an answer only grows, so the conversation around the
   * answer does not render for every piece. Its last message may lag behind
   * liveMessage.
   */
  frame(chatId: string | null | undefined): ChatStream | undefined {
    const entry = chatId ? this.chatStreams.get(chatId) : undefined;
    if (!entry) return undefined;
    entry.frame ??= this.view(entry);
    return entry.frame;
  }

  /** The chat's last message as it is now. */
  liveMessage(chatId: string | null | undefined): ViewMessage | undefined {
    return chatId ? this.chatStreams.get(chatId)?.last : undefined;
  }

  private sets() {
    if (this.cached?.at === this.version) return this.cached;
    const busy = new Set<string>();
    const approval = new Set<string>();
    for (const e of this.chatStreams.values()) {
      if (!e.busy) continue;
      busy.add(e.chatId);
      if (e.last?.steps?.some((s) => s.kind === "tool" && s.status === "approval")) approval.add(e.chatId);
    }
    const unread = new Set(this.unread);
    // The same sets come back while their content stays, so views that show
    // only them do not render again for every streamed piece.
    const before = this.cached;
    this.cached = {
      busy: before && sameSet(before.busy, busy) ? before.busy : busy,
      unread: before && sameSet(before.unread, unread) ? before.unread : unread,
      approval: before && sameSet(before.approval, approval) ? before.approval : approval,
      at: this.version,
    };
    return this.cached;
  }

  busyChats(): Set<string> {
    return this.sets().busy;
  }

  unreadChats(): Set<string> {
    return this.sets().unread;
  }

  chatsAwaitingApproval(): Set<string> {
    return this.sets().approval;
  }

  setOpenChat(chatId: string | null) {
    this.openChat = chatId;
    if (chatId && this.unread.delete(chatId)) this.notify();
  }

  startChatStream(chatId: string, messages: ViewMessage[], starter: Starter, tap?: EventSink) {
    const old = this.chatStreams.get(chatId);
    if (old?.cancel) old.cancel();
    const streamId = this.nextStream++;
    this.chatStreams.set(chatId, entryOf(chatId, messages, streamId));
    this.notify();
    const stop = starter((ev) => {
      if (this.applyStreamEvent(chatId, streamId, ev)) tap?.(ev);
    });
    const now = this.chatStreams.get(chatId);
    if (now && now.busy && now.streamId === streamId) {
      now.cancel = stop;
      now.view = null;
      now.frame = null;
    }
  }

  /** Applies an event of the given stream; answers false when that stream no longer feeds the chat. */
  applyStreamEvent(chatId: string, streamId: number, ev: StreamEvent): boolean {
    const entry = this.chatStreams.get(chatId);
    if (!entry || entry.streamId !== streamId) return false;
    let changed = false;
    if (entry.last) {
      const next = applyEventToMessage(entry.last, ev, this.clock());
      if (next !== entry.last) {
        entry.last = next;
        changed = true;
      }
    }
    const text = ev.type === "delta" || ev.type === "thinking";
    if (ev.type === "done" || ev.type === "error") {
      entry.busy = false;
      entry.cancel = null;
      entry.streamId = null;
      changed = true;
      if (this.openChat !== chatId) this.unread.add(chatId);
    }
    if (changed) {
      entry.view = null;
      if (!text) entry.frame = null;
      this.notifySoon(text);
    }
    return true;
  }

  stopChatStream(chatId: string) {
    const entry = this.chatStreams.get(chatId);
    if (!entry) return;
    entry.cancel?.();
    // What arrived after the views were last told stays unseen: the reader
    // stopped the answer where it stood on the screen.
    const seen = entry.busy && entry.shown?.key === entry.last?.key ? entry.shown : entry.last;
    if (seen?.streaming) entry.last = { ...seen, streaming: false, doneAt: this.clock() };
    entry.busy = false;
    entry.cancel = null;
    entry.streamId = null;
    entry.view = null;
    entry.frame = null;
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
    const last = entry?.last;
    if (!entry || !last) return;
    const steps = mapToolStep(last.steps, callId, (s) => ({ ...s, status: "running" }));
    if (steps === last.steps) return;
    entry.last = { ...last, steps };
    entry.view = null;
    entry.frame = null;
    this.notify();
  }
}

/** The page's one store. */
export const chatStreams = new ChatStreamStore();

/** The chat's frame (see ChatStreamStore.frame): renders again when more than streamed text changed. */
export function useChatStream(chatId: string | null | undefined): ChatStream | undefined {
  return useSyncExternalStore(chatStreams.subscribe, () => chatStreams.frame(chatId));
}

/** The chat's last message, live; nothing for no chat. */
export function useLiveMessage(chatId: string | null | undefined): ViewMessage | undefined {
  return useSyncExternalStore(chatStreams.subscribe, () => chatStreams.liveMessage(chatId));
}

// These sets keep their identity while their content stays, so the lists
// that show them render only when a chat starts, ends or asks.
export function useBusyChats(): Set<string> {
  return useSyncExternalStore(chatStreams.subscribe, () => chatStreams.busyChats());
}

export function useUnreadChats(): Set<string> {
  return useSyncExternalStore(chatStreams.subscribe, () => chatStreams.unreadChats());
}

export function useChatsAwaitingApproval(): Set<string> {
  return useSyncExternalStore(chatStreams.subscribe, () => chatStreams.chatsAwaitingApproval());
}

export const setOpenChat = (chatId: string | null) => chatStreams.setOpenChat(chatId);
export const startChatStream = (chatId: string, messages: ViewMessage[], starter: Starter, tap?: EventSink) =>
  chatStreams.startChatStream(chatId, messages, starter, tap);
export const stopChatStream = (chatId: string) => chatStreams.stopChatStream(chatId);
export const dropChatStream = (chatId: string) => chatStreams.dropChatStream(chatId);
export const markToolRunning = (chatId: string, callId: string) => chatStreams.markToolRunning(chatId, callId);
