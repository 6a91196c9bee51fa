import { memo, useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import {
  Brain,
  Check,
  ChevronRight,
  CircleAlert,
  Copy,
  Download,
  ExternalLink,
  Info,
  LoaderCircle,
  Pin,
  RotateCcw,
  ShieldQuestionMark,
  TriangleAlert,
  X,
} from "lucide-react";
import type { Approval, ModelRef } from "../api/types";
import { apiReady, isDesktop } from "../api";
import type { ToolStep, ViewMessage, ViewStep } from "../state/chatStreams";
import { categories, difficultyName } from "../state/constants";
import { describeToolStep, fileChipFace, formatDuration, groupSteps, parseAttachments, producedFiles, toolCategory, type SentencePart } from "../lib/tools";
import { ModelPicker } from "./ModelPicker";
import { MarkdownPieces, onLinkClick, PendingText, useMarkdownStream } from "./StreamedMarkdown";

function openLink(url: string) {
  apiReady.then((api) => api.openLink(url)).catch(() => {});
}
const linkClick = (e: MouseEvent) => onLinkClick(e, openLink);

// While a reply streams only its last blocks are parsed again; the pieces
// render into the one element as the whole text would.
export const Prose = memo(function Prose({ text, caret }: { text: string; caret?: boolean }) {
  const view = useMarkdownStream(text, caret);
  return (
    <>
      <div className={"prose-chat" + (caret ? " caret" : "")} onClick={linkClick} onAuxClick={linkClick}>
        <MarkdownPieces view={view} />
      </div>
      <PendingText view={view} />
    </>
  );
});

export function FileChip({ path, onOpen }: { path: string; onOpen?: (path: string) => void }) {
  const face = fileChipFace(path);
  const title = onOpen ? (isDesktop ? "Open " : "Download ") + path : path;
  return (
    <button type="button" className="file-chip" title={title} disabled={!onOpen} onClick={() => onOpen?.(path)}>
      <span className={"file-badge" + (face.colour ? " coloured" : "")} style={face.colour ? { background: face.colour } : undefined}>
        {face.label}
      </span>
      <span className="file-chip-text">
        <span className="file-chip-name">{face.name}</span>
        <span className="file-chip-path">{path}</span>
      </span>
      {onOpen ? isDesktop ? <ExternalLink size={14} className="tone-faint" /> : <Download size={14} className="tone-faint" /> : null}
    </button>
  );
}

export function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <button
      type="button"
      className="copy-btn"
      aria-label="Copy"
      onClick={() => {
        navigator.clipboard?.writeText(text).catch(() => {});
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1200);
      }}
    >
      {copied ? <Check size={14} /> : <Copy size={14} />}
    </button>
  );
}

export function ThinkingBlock({ text, active }: { text: string; active: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="thinking">
      <button type="button" className="thinking-btn" onClick={() => setOpen((o) => !o)}>
        <Brain size={14} className={active ? "tone-accent pulse" : ""} />
        <span>{active ? "Thinking…" : "Thought process"}</span>
        <ChevronRight size={14} className={"chevron" + (open ? " open" : "")} />
      </button>
      {open ? <div className="thinking-text">{text}</div> : null}
    </div>
  );
}

function Sentence({ parts }: { parts: SentencePart[] }) {
  return (
    <>
      {parts.map((p, i) =>
        p.code ? (
          <code key={i} className="code-chip">
            {p.text}
          </code>
        ) : p.muted ? (
          <span key={i} className="tone-muted">
            {p.text}
          </span>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}

export function ToolStepRow({ step, first, onApprove }: { step: ToolStep; first: boolean; onApprove?: (callId: string, d: Approval) => void }) {
  const [open, setOpen] = useState(false);
  const awaiting = step.status === "approval";
  const { icon: Icon, sentence } = describeToolStep(step);
  const failed = step.is_error && !step.denied;
  return (
    <div className={"tool-row" + (first ? " first" : "") + (awaiting ? " awaiting" : "")}>
      <button type="button" className="tool-row-btn" onClick={() => setOpen((o) => !o)}>
        {awaiting ? <ShieldQuestionMark size={14} className="tone-warn" /> : <Icon size={14} className={failed ? "tone-bad" : "tone-faint"} />}
        <span className="tool-sentence">
          {awaiting ? "Wants to " : ""}
          <Sentence parts={sentence} />
        </span>
        {step.status === "running" ? <LoaderCircle size={13} className="tone-accent spin" /> : null}
        {step.status === "done" && step.denied ? <span className="tool-declined">Declined</span> : null}
        {step.status === "done" && !step.denied ? step.is_error ? <X size={13} className="tone-bad" /> : <Check size={13} className="tone-ok" /> : null}
        <ChevronRight size={14} className={"tone-faint chevron" + (open ? " open" : "")} />
      </button>
      {awaiting && onApprove ? (
        <div className="approval-row">
          <button type="button" className="btn-allow" onClick={() => onApprove(step.call.id, "allow")}>
            Allow
          </button>
          <button type="button" className="btn-always" onClick={() => onApprove(step.call.id, "always")}>
            Always allow {step.call.name.replace(/_/g, " ")}
          </button>
          <button type="button" className="btn-deny" onClick={() => onApprove(step.call.id, "deny")}>
            Deny
          </button>
        </div>
      ) : null}
      {open ? (
        <div className="tool-details">
          <pre className="tool-input">{JSON.stringify(step.call.input, null, 2)}</pre>
          {step.output !== undefined ? <pre className={"tool-output" + (step.is_error ? " tone-bad" : "")}>{step.output || "(no output)"}</pre> : null}
        </div>
      ) : null}
    </div>
  );
}

export function ToolGroup({ tools, onApprove, onOpenFile }: { tools: ToolStep[]; onApprove?: (id: string, d: Approval) => void; onOpenFile?: (p: string) => void }) {
  const files = producedFiles(tools);
  return (
    <div className="tool-group">
      <div className="tool-card">
        {tools.map((t, i) => (
          <ToolStepRow key={t.call.id + ":" + i} step={t} first={i === 0} onApprove={onApprove} />
        ))}
      </div>
      {files.length ? (
        <div className="chip-row">
          {files.map((p) => (
            <FileChip key={p} path={p} onOpen={onOpenFile} />
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function TimelineEntry(props: { label: ReactNode; time?: string; done?: boolean; warn?: boolean; content?: ReactNode }) {
  return (
    <li className="tl-entry">
      <span className={"tl-dot" + (props.warn ? " warn" : props.done ? " done" : "")} />
      <div className="tl-head">
        <span className="tone-muted">{props.label}</span>
        {props.time ? <span className="tl-time">{props.time}</span> : null}
      </div>
      {props.content ? <div className="tl-content">{props.content}</div> : null}
    </li>
  );
}

function toolSteps(msg: ViewMessage): ToolStep[] {
  return (msg.steps ?? []).filter((s): s is ToolStep => s.kind === "tool");
}

export function RouteTimeline({ msg }: { msg: ViewMessage }) {
  const route = msg.route;
  if (!route) return null;
  const since = (t?: number) => (t !== undefined && msg.startedAt !== undefined ? "+" + formatDuration(t - msg.startedAt) : undefined);
  const cls = route.classification;
  const tools = toolSteps(msg);
  const cats = [...new Set(tools.map((t) => toolCategory(t.call.name)))];
  const fmt = (n: number) => n.toLocaleString();
  return (
    <ol className="timeline">
      <TimelineEntry
        done
        label={route.pinned ? "Model pinned" : "Classified & routed"}
        time={since(msg.routedAt)}
        content={
          <>
            {cls ? (
              <>
                {categories.find((c) => c.key === cls.category)?.label ?? cls.category} · {difficultyName(cls.complexity)} · router model in {cls.latency_ms} ms
                <br />
              </>
            ) : null}
            → <span className="tone-muted">{route.chosen_name}</span>
            {route.fallbacks.length ? " · then " + route.fallbacks.map((f) => f.model).join(", ") : null}
          </>
        }
      />
      {(msg.fallbacks ?? []).map((f, i) => (
        <TimelineEntry key={i} warn label={f.from.model + " failed → " + f.to.model} content={Array.from(f.error).slice(0, 200).join("")} />
      ))}
      {msg.thinking ? <TimelineEntry done label="Reasoned" content={fmt(Array.from(msg.thinking).length) + " characters"} /> : null}
      {tools.length ? (
        <TimelineEntry done warn={tools.some((t) => t.is_error)} label={"Used " + tools.length + (tools.length === 1 ? " tool" : " tools")} content={cats.join(", ")} />
      ) : null}
      {!msg.streaming ? (
        <TimelineEntry
          done={!msg.error}
          warn={!!msg.error}
          label={msg.error ? "Failed" : "Answered"}
          time={since(msg.doneAt)}
          content={
            (msg.firstTokenAt !== undefined && msg.startedAt !== undefined ? "first words after " + formatDuration(msg.firstTokenAt - msg.startedAt) : "") +
              (typeof msg.outputTokens === "number" && msg.outputTokens !== 0 ? " · " + fmt(msg.outputTokens) + " tokens" : "") || undefined
          }
        />
      ) : null}
    </ol>
  );
}

/** What the details panel's timeline shows of a reply: it stays the same object while a reply only grows its text. */
export function sameTimeline(a: ViewMessage | undefined, b: ViewMessage | undefined): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  const keys = ["key", "route", "startedAt", "routedAt", "fallbacks", "thinking", "streaming", "error", "doneAt", "firstTokenAt", "outputTokens"] as const;
  if (keys.some((k) => a[k] !== b[k])) return false;
  const ta = (a.steps ?? []).filter((s) => s.kind === "tool");
  const tb = (b.steps ?? []).filter((s) => s.kind === "tool");
  return ta.length === tb.length && ta.every((s, i) => s === tb[i]);
}

/** The timeline of a reply that renders again only when what it shows changed. */
export const ReplyTimeline = memo(RouteTimeline, (a, b) => sameTimeline(a.msg, b.msg));

export function RouteChip({ msg, open, onToggle }: { msg: ViewMessage; open: boolean; onToggle: () => void }) {
  const route = msg.route!;
  const cat = !route.pinned ? categories.find((c) => c.key === route.classification?.category) : undefined;
  const fellBack = (msg.fallbacks?.length ?? 0) > 0 || route.reason.includes("fell back");
  return (
    <button type="button" className="route-chip" onClick={onToggle}>
      {route.pinned ? <Pin size={11} /> : null}
      <span>{msg.streaming ? "working with" : "via"} </span>
      <span className="tone-muted">{route.chosen_name}</span>
      {cat ? <span>· {cat.label}</span> : null}
      {fellBack ? <TriangleAlert size={11} className="tone-warn" /> : null}
      <ChevronRight size={12} className={"chevron" + (open ? " open" : "")} />
    </button>
  );
}

function UserMessage({ msg, onOpenFile }: { msg: ViewMessage; onOpenFile?: (p: string) => void }) {
  const { text, files } = parseAttachments(msg.content);
  return (
    <div className="msg user">
      {files.length ? (
        <div className="chip-row right">
          {files.map((p, i) => (
            <FileChip key={p + i} path={p} onOpen={onOpenFile} />
          ))}
        </div>
      ) : null}
      {msg.images.map((img, i) => (
        <img key={i} className="msg-image" src={"data:image/png;base64," + img} alt="" />
      ))}
      {text ? <div className="bubble-me">{text}</div> : null}
    </div>
  );
}

export interface MessageViewProps {
  msg: ViewMessage;
  onRerun?: (model: ModelRef) => void;
  onApprove?: (callId: string, decision: Approval) => void;
  onOpenFile?: (path: string) => void;
}

// A row renders again only when its message or its callbacks change; the
// conversation keeps both stable for the rows a streamed piece does not touch.
export const MessageView = memo(function MessageView({ msg, onRerun, onApprove, onOpenFile }: MessageViewProps) {
  const [timelineOpen, setTimelineOpen] = useState(false);
  const stored = msg.steps;
  const content = msg.content;
  const derived = useMemo(() => {
    const all: ViewStep[] = stored ?? (content ? [{ kind: "text", text: content }] : []);
    return { all, groups: groupSteps(all) };
  }, [stored, content]);
  if (msg.role === "user") return <UserMessage msg={msg} onOpenFile={onOpenFile} />;
  const { all: steps, groups } = derived;
  const last = steps[steps.length - 1];
  const showTyping = msg.streaming && (!last || (last.kind === "tool" && last.status === "done"));
  return (
    <div className="msg assistant">
      {msg.thinking ? <ThinkingBlock text={msg.thinking} active={!!msg.streaming && !msg.content} /> : null}
      {msg.memory?.compressing ? (
        <div className="msg-line">
          <LoaderCircle size={13} className="spin" /> Compressing earlier messages into memory chunks…
        </div>
      ) : null}
      {(msg.notices ?? []).map((n, i) => (
        <div key={i} className="msg-notice">
          <Info size={14} />
          <span>{n}</span>
        </div>
      ))}
      {groups.map((g, i) =>
        g.kind === "text" ? (
          <div key={i} className="bubble">
            <Prose text={g.text} caret={!!msg.streaming && i === groups.length - 1} />
          </div>
        ) : (
          <ToolGroup key={i} tools={g.tools} onApprove={onApprove} onOpenFile={onOpenFile} />
        ),
      )}
      {showTyping ? (
        <div className="bubble typing-bubble" role="status" aria-label="Agent is working">
          <span className="typing">
            <span />
            <span />
            <span />
          </span>
        </div>
      ) : null}
      {msg.error ? (
        <div className="msg-error">
          <CircleAlert size={16} />
          <span>{msg.error}</span>
        </div>
      ) : null}
      {msg.route || (!msg.streaming && msg.content) ? (
        <div className="msg-footer">
          {msg.route ? <RouteChip msg={msg} open={timelineOpen} onToggle={() => setTimelineOpen((o) => !o)} /> : null}
          {!msg.streaming ? (
            <div className="msg-actions">
              <CopyButton text={msg.content} />
              {onRerun ? (
                <ModelPicker
                  value={null}
                  onChange={(m) => m && onRerun(m)}
                  pickOnly
                  align="right"
                  label={
                    <>
                      <RotateCcw size={12} /> Re-run
                    </>
                  }
                />
              ) : null}
            </div>
          ) : null}
        </div>
      ) : null}
      {msg.route && timelineOpen ? <RouteTimeline msg={msg} /> : null}
    </div>
  );
});
