import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { Archive, Check, ChevronDown, ChevronRight, PanelRight, SquarePen } from "lucide-react";
import type { Agent, Approval, ApprovalMode, Attachment, Chunk, ModelRef, StoredMessage, StreamEvent } from "../api/types";
import { errorText } from "../api/client";
import { useApp } from "../state/appModel";
import { approvalModes } from "../state/constants";
import {
  markToolRunning,
  newAssistantMessage,
  setOpenChat,
  startChatStream,
  stepsFromStored,
  stopChatStream,
  useChatStream,
  useLiveMessage,
  chatStreams,
  type ViewMessage,
} from "../state/chatStreams";
import { dateLabel } from "../lib/dates";
import { useOutsidePress } from "../lib/useOutsidePress";
import { ApprovalModeIcon, IconButton } from "../theme/widgets";
import { AgentAvatar } from "./AgentAvatar";
import { AgentDetails } from "./AgentDetails";
import { Composer } from "./Composer";
import { MessageView, sameTimeline } from "./MessageView";
import { prepareMarkdownWorker, ScrollRoot } from "./StreamedMarkdown";

export function messageFromStored(m: StoredMessage): ViewMessage {
  return {
    key: "s" + m.id,
    role: m.role,
    content: m.content,
    images: m.images,
    route: m.route ?? undefined,
    steps: stepsFromStored(m.steps),
    createdAt: m.created_at,
  };
}

export function downloadBlob(blob: Blob, name: string) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/** Whether a date separator goes before msg: on the first timed message and after gaps of more than 30 minutes. */
export function needsSeparator(prev: ViewMessage | undefined, msg: ViewMessage): boolean {
  if (msg.createdAt === undefined) return false;
  return prev?.createdAt === undefined || msg.createdAt - prev.createdAt > 1_800_000;
}

function readDetailsShown(): boolean {
  try {
    return localStorage.getItem("router.details") !== "0";
  } catch {
    return true;
  }
}

export function ApprovalModeOption(props: { selected: boolean; onClick: () => void; title: ReactNode; sub: string }) {
  return (
    <button type="button" className="mode-option" onClick={props.onClick}>
      <span className="mode-option-text">
        <span className="mode-option-title">{props.title}</span>
        <span className="mode-option-sub">{props.sub}</span>
      </span>
      {props.selected ? <Check size={14} className="tone-accent" /> : null}
    </button>
  );
}

export function ApprovalModePicker({ value, fallback, onChange }: { value: ApprovalMode | null; fallback: ApprovalMode; onChange: (m: ApprovalMode | null) => void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(box, open, close);
  const effective = value ?? fallback;
  const info = (k: ApprovalMode) => approvalModes.find((m) => m.key === k)!;
  const choose = (m: ApprovalMode | null) => {
    onChange(m);
    setOpen(false);
  };
  return (
    <div className="mode-picker" ref={box}>
      <button type="button" className={"mode-btn" + (effective === "auto" ? " tone-warn" : "")} title="Tool approvals for this conversation" onClick={() => setOpen((o) => !o)}>
        <ApprovalModeIcon mode={effective} />
        <span className="wide-only">{info(effective).short}</span>
        <ChevronDown size={14} />
      </button>
      {open ? (
        <div className="mode-menu">
          <div className="caption">Tool approvals in this conversation</div>
          <ApprovalModeOption selected={value === null} onClick={() => choose(null)} title={"Default · " + info(fallback).label} sub="Follows Tools → Approvals" />
          <div className="divider" />
          {approvalModes.map((m) => (
            <ApprovalModeOption
              key={m.key}
              selected={value === m.key}
              onClick={() => choose(m.key)}
              title={
                <>
                  <ApprovalModeIcon mode={m.key} size={13} /> {m.label}
                </>
              }
              sub={m.description}
            />
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function ChunkSummaryList({ chunks }: { chunks: Chunk[] }) {
  const [open, setOpen] = useState(false);
  const total = chunks.reduce((n, c) => n + c.messages, 0);
  return (
    <div className="chunks">
      <button type="button" className="chunks-btn" onClick={() => setOpen((o) => !o)}>
        <Archive size={13} />
        {total} earlier messages compressed into {chunks.length} memory {chunks.length === 1 ? "chunk" : "chunks"}
        {open ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
      </button>
      {open ? (
        <div className="chunks-panel">
          <p className="chunks-note">The agent sees these summaries instead of the messages above, and reopens a chunk when it needs the exact details. Nothing is deleted.</p>
          {chunks.map((c) => (
            <div key={c.seq} className="chunk-card">
              <div className="chunk-head">
                <span className="mono chunk-seq">#{c.seq}</span>
                <span className="chunk-title">{c.title}</span>
                <span className="chunk-count">{c.messages} messages</span>
              </div>
              <div className="chunk-summary">{c.summary}</div>
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}

interface MessageRowProps {
  msg: ViewMessage;
  /** The chat whose streaming answer this row shows as it grows, or null. */
  live: string | null;
  separator: boolean;
  canRerun: boolean;
  chunks: Chunk[] | null;
  onRerun: (model: ModelRef) => void;
  onApprove: (callId: string, decision: Approval) => void;
  onOpenFile: (path: string) => void;
}

// Every prop is either the message itself or stable, so a streamed piece
// renders the row of its own message and no other.
const MessageRow = memo(function MessageRow({ msg: framed, live, separator, canRerun, chunks, onRerun, onApprove, onOpenFile }: MessageRowProps) {
  const now = useLiveMessage(live);
  const msg = now && now.key === framed.key ? now : framed;
  return (
    <>
      {separator ? <div className="date-sep">{dateLabel(msg.createdAt!)}</div> : null}
      <MessageView msg={msg} onRerun={canRerun ? onRerun : undefined} onApprove={onApprove} onOpenFile={onOpenFile} />
      {chunks ? <ChunkSummaryList chunks={chunks} /> : null}
    </>
  );
});

/** Within this distance of the bottom the list follows what arrives; further up it holds still. */
export const FOLLOW_WITHIN = 240;

type SeenChat = { chat: string | null; at: number | undefined };

/**
 * Whether the open chat's messages are loaded again now that the chat list
 * says `at` of it, having said `before`: when it changed. A chat opened
 * before the list knew of it (a routine's run opens its new chat at once)
 * was loaded without knowing how new that was, and the run may have written
 * its reply in between, so the first time the list shows it counts as a
 * change too.
 */
export function loadsAgain(before: SeenChat, chat: string, at: number | undefined): boolean {
  return before.chat === chat && at !== undefined && at !== before.at;
}

/**
 * Turns for the loads of one pane's messages: a load applies its answer only
 * while it is the newest one started, for two loads can answer out of order
 * (the one at opening and the one when the chat list first shows the chat)
 * and an older answer would put back messages the newer one showed.
 */
export function loadTurns(): () => () => boolean {
  let started = 0;
  return () => {
    const mine = ++started;
    return () => mine === started;
  };
}

/**
 * Whether the list follows the bottom after a scroll: a scroll this list or
 * the virtualizer wrote changes nothing; the reader moving up leaves the
 * bottom at once (or a fast answer would pull them back before they got
 * further than FOLLOW_WITHIN), unless the view is still at its very end, or
 * it moved up by no more than the scroll range shrank (the engine pulled it
 * to the new end, and more may have come before it said so); moving down to
 * within FOLLOW_WITHIN of the bottom follows again.
 *
 * The engine also pulls the view to an end it passed through in a layout
 * between two frames, one the observers never see when more arrives before
 * the next frame, so a move up that the shrinking seen does not explain is
 * still the engine's when the reader had no hand on the list (`byReader`:
 * no wheel, key, press or touch of late) and it was shorter than the view
 * (`view`): a script's jump, or a drag of the scroll bar where its press is
 * not seen, goes further.
 */
export function followsAfterScroll(
  following: boolean,
  scroll: { ours: boolean; up: number; shrank: number; fromBottom: number; byReader: boolean; view: number },
): boolean {
  if (scroll.ours) return following;
  if (scroll.up > 0.5) {
    if (scroll.fromBottom < 1) return true;
    if (!following) return false;
    return scroll.up <= scroll.shrank + 1 || (!scroll.byReader && scroll.up < scroll.view);
  }
  return scroll.fromBottom < FOLLOW_WITHIN ? true : following;
}

/** How long after the reader's wheel, key, press or touch a scroll counts as theirs: a smooth scroll's run. */
const READER_FOR_MS = 1000;

/** Keys that scroll the list when nothing that edits text has the focus. */
const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

function editsText(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

/** How long the scroll range's shrinking can explain a scroll up: a few slow frames. */
const SHRANK_FOR_MS = 1000;

/**
 * A message's height before it is drawn, from its text's length: a guess
 * close enough that the scroll bar spans the whole chat from the start.
 */
export function estimateRowHeight(m: ViewMessage): number {
  const lines = Math.ceil(m.content.length / 80);
  return m.role === "user" ? 44 + lines * 22 : 64 + lines * 24;
}

interface MessageListProps {
  shown: ViewMessage[];
  /** The chat whose entry in the stream store feeds the last row, or null. */
  liveChat: string | null;
  busy: boolean;
  chunkAnchor: string | null;
  chunks: Chunk[];
  /** Changes with every send: the list then goes to its newest message. */
  toBottom: number;
  onRerun: (model: ModelRef) => void;
  onApprove: (callId: string, decision: Approval) => void;
  onOpenFile: (path: string) => void;
}

/**
 * The conversation's messages, of which only those near the view are drawn.
 * It opens at the newest message and follows the bottom until the reader
 * scrolls up. Whether to follow is decided only by the reader's own scrolls
 * (those that neither this list nor the virtualizer wrote), never by content
 * that grows or shrinks: scrolling up stops the following, scrolling down to
 * within FOLLOW_WITHIN of the bottom or sending starts it again.
 */
function MessageList({ shown, liveChat, busy, chunkAnchor, chunks, toBottom, onRerun, onApprove, onOpenFile }: MessageListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const column = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const lastTop = useRef(0);
  // Scroll positions this list or the virtualizer wrote and has not yet seen
  // come back as a scroll event.
  const written = useRef<number[]>([]);
  // The scroll range as the observers last saw it, and by how much it shrank
  // since the last scroll: the engine pulls a view at the end up with it, and
  // says so only in a later frame, once more may have come.
  const range = useRef(0);
  const shrank = useRef({ px: 0, at: 0 });
  // A scroll up that neither this list wrote nor a shrinking seen so far
  // explains, held until the observers of its frame have run.
  const doubt = useRef<{ up: number; fromBottom: number } | null>(null);
  const shownRef = useRef(shown);
  shownRef.current = shown;
  // When the reader last had a hand on the list, and whether a press on it
  // (its scroll bar's too) still holds.
  const hand = useRef({ at: -Infinity, down: false });
  const byReader = () => hand.current.down || performance.now() - hand.current.at < READER_FOR_MS;
  const touched = () => {
    hand.current.at = performance.now();
  };

  const note = (top: number) => {
    const w = written.current;
    w.push(top);
    if (w.length > 8) w.shift();
  };
  const toEnd = useCallback(() => {
    const el = scroller.current;
    if (!el || !following.current || doubt.current) return;
    const end = el.scrollHeight - el.clientHeight;
    if (Math.abs(el.scrollTop - end) < 1) return;
    note(Math.max(0, Math.round(end)));
    el.scrollTop = end;
  }, []);
  const observed = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const r = el.scrollHeight - el.clientHeight;
    if (r < range.current - 0.5) shrank.current = { px: shrank.current.px + range.current - r, at: performance.now() };
    range.current = r;
    toEnd();
  }, [toEnd]);
  const shrankBy = () => (performance.now() - shrank.current.at < SHRANK_FOR_MS ? shrank.current.px : 0);
  const decide = () => {
    const d = doubt.current;
    if (!d) return;
    doubt.current = null;
    following.current = followsAfterScroll(true, {
      ours: false,
      up: d.up,
      shrank: shrankBy(),
      fromBottom: d.fromBottom,
      byReader: byReader(),
      view: scroller.current?.clientHeight ?? 0,
    });
    shrank.current = { px: 0, at: 0 };
    toEnd();
  };

  // Stable, so that the virtualizer lays out its rows again only when their
  // number changes or one of them is measured anew.
  const estimateSize = useCallback((i: number) => estimateRowHeight(shownRef.current[i]), []);
  const getItemKey = useCallback((i: number) => shownRef.current[i].key, []);
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    getItemKey,
    overscan: 4,
    paddingStart: 16,
    paddingEnd: 24,
    gap: 12,
    scrollToFn: (offset, { adjustments = 0, behavior }, instance: Virtualizer<HTMLDivElement, Element>) => {
      const el = instance.scrollElement;
      if (!el) return;
      let top = offset + adjustments;
      // A correction for rows measured above the view is worked out from the
      // position the virtualizer last saw; when the view has moved since (a
      // scroll not yet reported), it applies to where the view is now, and
      // is dropped when the view is already far from there.
      if (adjustments !== 0 && Math.abs(el.scrollTop - offset) > 1) {
        if (Math.abs(el.scrollTop - offset) > el.clientHeight) return;
        top = el.scrollTop + adjustments;
      }
      note(Math.max(0, Math.round(top)));
      el.scrollTo({ top, behavior });
      // Where the engine held the view short of what was asked.
      if (behavior !== "smooth" && Math.abs(el.scrollTop - top) > 1) note(Math.round(el.scrollTop));
    },
  });

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    decide();
    const top = el.scrollTop;
    const w = written.current;
    const at = w.findIndex((t) => Math.abs(t - top) <= 1);
    const ours = at >= 0;
    if (ours) w.splice(0, at + 1);
    const scroll = {
      ours,
      up: lastTop.current - top,
      shrank: shrankBy(),
      fromBottom: el.scrollHeight - top - el.clientHeight,
      byReader: byReader(),
      view: el.clientHeight,
    };
    lastTop.current = top;
    const next = followsAfterScroll(following.current, scroll);
    if (following.current && !next) {
      // The engine may have pulled the view up in a layout whose observers
      // have not run yet: decide once they have, without following meanwhile.
      doubt.current = { up: scroll.up, fromBottom: scroll.fromBottom };
      setTimeout(decide);
      return;
    }
    following.current = next;
    shrank.current = { px: 0, at: 0 };
  };

  // A send goes to the newest message wherever the reader was, and what
  // the reader's hand did before it no longer tells whose a scroll is.
  const asked = useRef(toBottom);
  useLayoutEffect(() => {
    if (asked.current !== toBottom) {
      asked.current = toBottom;
      following.current = true;
      doubt.current = null;
      hand.current.at = -Infinity;
    }
    toEnd();
  }, [toBottom, shown.length, toEnd]);

  // A press can end outside the list, and keys reach it through the page.
  useEffect(() => {
    const released = () => {
      if (!hand.current.down) return;
      hand.current.down = false;
      touched();
    };
    const key = (e: KeyboardEvent) => {
      if (SCROLL_KEYS.has(e.key) && !editsText(e.target)) touched();
    };
    window.addEventListener("mouseup", released);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mouseup", released);
      window.removeEventListener("keydown", key);
    };
  }, []);

  // Rows that grow or shrink (a streaming answer, rows measured for the
  // first time), the virtualizer's total height that follows them, and a view
  // that changes size are reported after layout and before paint: the bottom
  // is kept in the same frame.
  useLayoutEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(observed);
    for (const el of [content.current, column.current, scroller.current]) if (el) ro.observe(el);
    return () => ro.disconnect();
  }, [observed]);

  const items = virtualizer.getVirtualItems();
  const lastIndex = shown.length - 1;
  return (
    <div
      className="messages"
      ref={scroller}
      onScroll={onScroll}
      onWheel={touched}
      onTouchStart={touched}
      onTouchMove={touched}
      onTouchEnd={touched}
      // The engines send the press to the list before its scroll bar takes it.
      onMouseDown={() => {
        hand.current.down = true;
        touched();
      }}
    >
      <ScrollRoot.Provider value={scroller}>
        <div className="message-column" ref={column} style={{ height: virtualizer.getTotalSize() }}>
          <div className="message-rows" ref={content} style={{ transform: `translateY(${items[0]?.start ?? 0}px)` }}>
            {items.map((v) => {
              const m = shown[v.index];
              return (
                <div key={v.key} className="message-row" data-index={v.index} ref={virtualizer.measureElement}>
                  <MessageRow
                    msg={m}
                    live={liveChat && v.index === lastIndex ? liveChat : null}
                    separator={needsSeparator(shown[v.index - 1], m)}
                    canRerun={v.index === lastIndex && m.role === "assistant" && !busy}
                    chunks={m.key === chunkAnchor ? chunks : null}
                    onRerun={onRerun}
                    onApprove={onApprove}
                    onOpenFile={onOpenFile}
                  />
                </div>
              );
            })}
          </div>
        </div>
      </ScrollRoot.Provider>
    </div>
  );
}

const Details = memo(AgentDetails);

export interface ConversationPaneProps {
  agent: Agent;
  chatId: string | null;
  onOpenChat: (id: string | null) => void;
  onEditAgent: () => void;
}

export function ConversationPane({ agent, chatId, onOpenChat, onEditAgent }: ConversationPaneProps) {
  const { api, chats, settings, refreshChats, refreshConnections } = useApp();
  const stream = useChatStream(chatId);
  const [loaded, setLoaded] = useState<ViewMessage[]>([]);
  const [pin, setPin] = useState<ModelRef | null>(null);
  const [chunks, setChunks] = useState<Chunk[]>([]);
  const [pendingMode, setPendingMode] = useState<ApprovalMode | null>(null);
  const [detailsShown, setDetailsShown] = useState(readDetailsShown);
  // Counts the sends from this pane: each one brings the list to its newest message.
  const [sent, setSent] = useState(0);
  const [loadTurn] = useState(loadTurns);

  useEffect(() => {
    setOpenChat(chatId);
    setPin(null);
    setChunks([]);
    if (!chatId) {
      setLoaded([]);
      return;
    }
    let live = true;
    setPendingMode(null);
    // An answer that arrives after the pane moved on to another chat is dropped.
    const newest = loadTurn();
    api.messages(chatId).then(
      (list) => live && newest() && setLoaded(list.map(messageFromStored)),
      (e) => console.error("loading messages failed:", e),
    );
    api.chunks(chatId).then(
      (list) => live && setChunks(list),
      () => live && setChunks([]),
    );
    return () => {
      live = false;
      setOpenChat(null);
    };
  }, [api, chatId, loadTurn]);

  // A conversation can change without a stream of this page (a routine run):
  // when the chat list shows the open chat newer than when it was loaded, and
  // the page has no stream of its own for it, load its messages again.
  const updatedAt = chatId ? chats.find((c) => c.id === chatId)?.updated_at : undefined;
  const seen = useRef<SeenChat>({ chat: null, at: undefined });
  const ownStream = !!stream;
  useEffect(() => {
    const before = seen.current;
    seen.current = { chat: chatId, at: updatedAt };
    if (!chatId || ownStream || !loadsAgain(before, chatId, updatedAt)) return;
    let live = true;
    const newest = loadTurn();
    api.messages(chatId).then(
      (list) => live && newest() && setLoaded(list.map(messageFromStored)),
      (e) => console.error("loading messages failed:", e),
    );
    return () => {
      live = false;
    };
  }, [api, chatId, updatedAt, ownStream, loadTurn]);

  const shown = stream ? stream.messages : loaded;
  const busy = !!stream?.busy;
  const chunkAnchor = chunks.length ? "s" + chunks[chunks.length - 1].last_msg : null;
  let reply: ViewMessage | undefined;
  for (let i = shown.length - 1; i >= 0 && !reply; i--) if (shown[i].role === "assistant") reply = shown[i];
  const timelineOf = useRef<ViewMessage | undefined>(undefined);
  if (!sameTimeline(timelineOf.current, reply)) timelineOf.current = reply;
  const lastReply = timelineOf.current;
  const chat = chatId ? chats.find((c) => c.id === chatId) : undefined;

  const tapFor = (streamChat: string | null) => (ev: StreamEvent) => {
    // By "routed" the host has stored the message, so a first message's title
    // shows in the lists while its reply still streams.
    if (ev.type === "routed" || ev.type === "done" || ev.type === "error") refreshChats().catch(() => {});
    if (ev.type === "memory" && !ev.compressing && streamChat) api.chunks(streamChat).then(setChunks, () => {});
    if (ev.type === "fallback" || ev.type === "error") refreshConnections().catch(() => {});
  };

  // A new conversation is one the user is about to write in: the worker
  // starts now, so that it has compiled its parser when the first answer
  // comes instead of compiling it on the few cores beside the page's drawing
  // of the question and of that answer's first pieces.
  const openChat = (id: string | null) => {
    if (id === null) prepareMarkdownWorker();
    onOpenChat(id);
  };

  const onSend = async (text: string, images: string[], files: Attachment[]) => {
    let id = chatId;
    // The frame may lag behind an answer's last pieces; the store has them all.
    let history = (chatId ? chatStreams.get(chatId)?.messages : undefined) ?? shown;
    if (!id) {
      try {
        id = await api.newChat(agent.id);
      } catch (e) {
        console.error("creating the conversation failed:", e);
        return;
      }
      history = [];
      if (pendingMode) await api.setChatApproval(id, pendingMode).catch((e) => console.error(e));
      onOpenChat(id);
    }
    const now = Date.now();
    const user: ViewMessage = {
      key: "u" + now,
      role: "user",
      images,
      createdAt: now,
      content: text + files.map((f) => "\n\n[file: uploads/" + f.name + " · 0 bytes]").join(""),
    };
    const chat = id;
    setSent((n) => n + 1);
    prepareMarkdownWorker();
    startChatStream(chat, [...history, user, newAssistantMessage(now)], (sink) => api.send(chat, { content: text, images, files, pinned: pin }, sink), tapFor(chat));
    refreshChats().catch(() => {});
  };

  const rerunNow = (model: ModelRef) => {
    if (!chatId) return;
    const id = chatId;
    prepareMarkdownWorker();
    startChatStream(id, [...shown.slice(0, -1), newAssistantMessage()], (sink) => api.rerun(id, model, sink), tapFor(id));
  };

  const approveNow = (callId: string, decision: Approval) => {
    if (!chatId) return;
    markToolRunning(chatId, callId);
    api.approve(callId, decision).catch((e) => console.error("approval answer refused:", e));
  };

  const openFileNow = async (path: string) => {
    try {
      if (api.openFile) await api.openFile(agent.id, path);
      else downloadBlob(await api.workspaceFile(agent.id, path), path.slice(path.lastIndexOf("/") + 1) || "file");
    } catch (e) {
      window.alert(errorText(e));
    }
  };

  // The rows get callbacks that never change and reach the current ones.
  const current = useRef({ rerunNow, approveNow, openFileNow });
  current.current = { rerunNow, approveNow, openFileNow };
  const onRerun = useCallback((model: ModelRef) => current.current.rerunNow(model), []);
  const onApprove = useCallback((callId: string, decision: Approval) => current.current.approveNow(callId, decision), []);
  const onOpenFile = useCallback((path: string) => void current.current.openFileNow(path), []);

  const onMode = async (mode: ApprovalMode | null) => {
    if (!chatId) {
      setPendingMode(mode);
      return;
    }
    try {
      await api.setChatApproval(chatId, mode);
      await refreshChats();
    } catch (e) {
      console.error("storing the approval mode failed:", e);
    }
  };

  const toggleDetails = useCallback(() => {
    setDetailsShown((shownNow) => {
      const next = !shownNow;
      try {
        localStorage.setItem("router.details", next ? "1" : "0");
      } catch {
        // storage may be unavailable; the toggle still works for this page
      }
      return next;
    });
  }, []);

  const lastIndex = shown.length - 1;
  return (
    <div className="pane-row">
      <section className="conversation">
        <header className="conv-header">
          <AgentAvatar agent={agent} size={26} />
          <button type="button" className="conv-agent-name" onClick={onEditAgent}>
            {agent.name}
          </button>
          <span className="grow" />
          <ApprovalModePicker value={chat ? chat.approval_mode : chatId ? null : pendingMode} fallback={settings?.approval_mode ?? "ask_changes"} onChange={onMode} />
          <IconButton label="New conversation" onClick={() => openChat(null)}>
            <SquarePen size={18} />
          </IconButton>
          <IconButton label={detailsShown ? "Hide details" : "Show details"} onClick={toggleDetails}>
            <PanelRight size={18} />
          </IconButton>
        </header>
        {shown.length === 0 ? (
          <div className="messages">
            <div className="empty-chat">
              <AgentAvatar agent={agent} size={72} />
              <div className="empty-chat-name">{agent.name}</div>
              <div className="empty-chat-sub">{agent.description || agent.role}</div>
            </div>
          </div>
        ) : (
          <MessageList
            key={chatId ?? ""}
            shown={shown}
            liveChat={stream ? stream.chatId : null}
            busy={busy}
            chunkAnchor={chunkAnchor}
            chunks={chunks}
            toBottom={sent}
            onRerun={onRerun}
            onApprove={onApprove}
            onOpenFile={onOpenFile}
          />
        )}
        <div className="composer-column">
          <Composer
            busy={busy}
            pinned={pin ?? agent.model}
            onPin={setPin}
            onSend={(t, im, f) => void onSend(t, im, f)}
            onStop={() => chatId && stopChatStream(chatId)}
            autoFocus
            placeholder={"Message " + agent.name}
          />
        </div>
      </section>
      {detailsShown ? (
        <Details agent={agent} chatId={chatId} lastReply={lastReply} liveChat={stream && reply !== undefined && reply === shown[lastIndex] ? stream.chatId : null} onOpenChat={openChat} onEditAgent={onEditAgent} onClose={toggleDetails} />
      ) : null}
    </div>
  );
}
