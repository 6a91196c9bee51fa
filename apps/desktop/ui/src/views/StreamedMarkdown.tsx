import { createContext, Fragment, memo, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type CSSProperties, type MouseEvent, type ReactNode, type RefObject } from "react";
import { flushSync } from "react-dom";
import { jsx, jsxs } from "react/jsx-runtime";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import { defaultUrlTransform } from "react-markdown";
import type { Element, Nodes, Root } from "hast";
import { FIRST_CHARS, MarkdownStream, STEP_CHARS, type MarkdownView, type Piece, type TablePiece } from "../lib/markdownBlocks";
import { Decoder, type FromWorker, type ToWorker } from "../lib/markdownWire";

/**
 * What react-markdown does to a tree before drawing it: raw HTML becomes its
 * text, and an address survives only when it is relative or uses http,
 * https, irc, ircs, mailto or xmpp (defaultUrlTransform empties the rest).
 */
function clean(node: Nodes) {
  if (!("children" in node)) return;
  node.children = node.children.map((c) => (c.type === "raw" ? { type: "text", value: c.value } : c)) as typeof node.children;
  for (const c of node.children) {
    if (c.type === "element") {
      for (const key in urlAttributes) {
        if (!Object.hasOwn(c.properties, key)) continue;
        const test = urlAttributes[key];
        if (test === null || test.includes(c.tagName)) c.properties[key] = defaultUrlTransform(String(c.properties[key] || ""));
      }
    }
    clean(c);
  }
}

// Each piece's tree is drawn once; a piece that changes is a new object.
const drawn = new WeakMap<object, ReactNode>();
function draw(key: object, tree: Root | Element): ReactNode {
  let out = drawn.get(key);
  if (out === undefined) {
    clean(tree);
    out = toJsxRuntime(tree, { Fragment, jsx, jsxs, ignoreInvalidStyle: true, passKeys: true, passNode: true });
    drawn.set(key, out);
  }
  return out;
}

// A table row's elements, made once per row.
const drawnRows = new WeakMap<Element, ReactNode>();
function drawRow(row: Element): ReactNode {
  let out = drawnRows.get(row);
  if (out === undefined) drawnRows.set(row, (out = draw(row, row)));
  return out;
}

/**
 * How many of a table's rows go in one box, a row group of the table. A row
 * costs about a quarter of a millisecond to make, style and lay out in this
 * engine, near the view or not (a table is laid out whole): the boxes of a
 * long table are drawn only near the view (see useBox).
 */
export const TABLE_ROWS = 10;
/** The last rows of a table, in boxes drawn at once: about a view's height. */
const END_ROWS = 30;

const sameRows = (a: Element[], b: Element[]) => a.length === b.length && a.every((r, i) => r === b[i]);

const TableRows = memo(
  function TableRows({ rows, columns, atEnd }: { rows: Element[]; columns: number; atEnd: boolean }) {
    const { ref, shown } = useBox(atEnd);
    if (!shown)
      return (
        <tbody ref={ref} className="md-rows">
          <tr>
            <td colSpan={columns} style={{ height: rows.length * ROW_PX + "px" }} />
          </tr>
        </tbody>
      );
    return (
      <tbody ref={ref} className="md-rows" data-shown="">
        {rows.map((r, i) => (
          <Fragment key={i}>{drawRow(r)}</Fragment>
        ))}
      </tbody>
    );
  },
  (a, b) => a.columns === b.columns && a.atEnd === b.atEnd && sameRows(a.rows, b.rows),
);

/** A table drawn as its head and row groups of TABLE_ROWS rows, the first always drawn. */
function TableView({ piece, rowsPerBox }: { piece: TablePiece; rowsPerBox: number }) {
  const rows: Element[] = [];
  for (const g of piece.rows) for (const r of g.rows) rows.push(r);
  const headRow = piece.head.children.find((c): c is Element => c.type === "element");
  const columns = Math.max(1, headRow?.children.filter((c) => c.type === "element").length ?? 1);
  const end = rows.length - Math.max(END_ROWS, 2 * rowsPerBox);
  const bodies: ReactNode[] = [];
  for (let at = 0; at < rows.length; at += rowsPerBox)
    bodies.push(<TableRows key={at} rows={rows.slice(at, at + rowsPerBox)} columns={columns} atEnd={at === 0 || at + rowsPerBox > end} />);
  return (
    <table>
      {draw(piece.head, piece.head)}
      {bodies}
    </table>
  );
}

const PieceView = memo(function PieceView({ piece, rowsPerBox }: { piece: Piece; rowsPerBox: number }) {
  switch (piece.kind) {
    case "nodes":
      return <>{draw(piece.hast, piece.hast)}</>;
    case "table":
      return <TableView piece={piece} rowsPerBox={rowsPerBox} />;
    case "fence":
      return (
        <pre>
          <code className={piece.className}>{piece.parts.some((p) => p) ? codeLines(piece.parts) : ""}</code>
        </pre>
      );
  }
});

/** How many characters of one kind of drawing fit in a frame's share, learnt from what the last took. */
class Budget {
  constructor(
    public chars: number,
    private readonly ms: number,
    private readonly min: number,
    private readonly max: number,
  ) {}
  learn(chars: number, ms: number) {
    const fits = (chars * this.ms) / Math.max(ms, 0.5);
    this.chars = Math.round(Math.min(this.max, Math.max(this.min, Math.min(fits, this.chars * 2))));
  }
}

/** Lays out what changed and answers how long that took. */
function layoutMs(): number {
  const start = performance.now();
  void document.body.offsetHeight;
  return performance.now() - start;
}

/**
 * A box is drawn (if it still waits to be, see useBox) and laid out in full
 * once, for two frames in which the page notes its size, and only then left
 * to be skipped out of view: a box that was never laid out would hold a
 * guessed height and change the page's height when it first came near the
 * view, so that scrolling back up a long answer would jump. The boxes wait
 * their turn, the newest (nearest the view) first, and a frame draws and
 * lays out only as many as fit in about 20 ms, so that an answer that came
 * at once is not laid out in one frame. They wait too while a reply's text
 * that came at once is parsed and drawn, which goes first.
 */
const settleBudget = new Budget(2048, 20, 1024, 256 * 1024);
const unsettled: HTMLElement[] = [];
let settling = false;
/** Replies whose text that came at once is still being parsed. */
let parsing = 0;
function settleSome() {
  if (parsing > 0) {
    settling = false;
    return;
  }
  const now: HTMLElement[] = [];
  let chars = 0;
  const start = performance.now();
  while (chars < settleBudget.chars && unsettled.length) {
    const el = unsettled.pop()!;
    if (!el.isConnected) continue;
    show(el);
    el.style.contentVisibility = "visible";
    now.push(el);
    chars += el.textContent?.length ?? 0;
  }
  if (now.length) {
    layoutMs();
    settleBudget.learn(chars, performance.now() - start);
  }
  requestAnimationFrame(() => requestAnimationFrame(() => now.forEach((el) => (el.style.contentVisibility = ""))));
  if (unsettled.length) requestAnimationFrame(settleSome);
  else settling = false;
}
function startSettling() {
  if (settling || parsing > 0 || !unsettled.length || typeof requestAnimationFrame === "undefined") return;
  settling = true;
  requestAnimationFrame(settleSome);
}
const settleRef = (el: HTMLElement | null) => {
  if (!el) return;
  unsettled.push(el);
  startSettling();
};

/**
 * A box of a long answer (a part, a run of table rows) draws nothing until
 * it is first near the view: it holds the height it is guessed to take, and
 * its content is not made. Making a long answer's elements and resolving
 * their style costs the page for all of them as they come, near the view or
 * not (WebKit resolves the style of what a skipped box holds, for it skips
 * only layout and painting): a 2,000-row table, over half a second. The
 * boxes at the end of an answer or table, where a following view is, draw
 * at once; the others once they come within NEAR_PX of the view, or when
 * they settle. A box once drawn stays drawn. Where the page cannot tell what
 * is near the view, every box draws at once.
 */
const NEAR_PX = 200;
const canWait = typeof IntersectionObserver !== "undefined";

/** The element the messages scroll in, for telling which boxes are near the view (the window's view when none is given). */
export const ScrollRoot = createContext<RefObject<HTMLElement | null> | null>(null);

// How each box that waits is drawn, synchronously: a box is drawn when it
// settles, which lays it out at once.
const drawers = new WeakMap<HTMLElement, () => void>();

/** Stops waiting to draw `el`: gives back how it is drawn, if it still waited. */
function unwatch(el: HTMLElement): (() => void) | undefined {
  watching.get(el)?.unobserve(el);
  watching.delete(el);
  const drawNow = drawers.get(el);
  drawers.delete(el);
  return drawNow;
}

function show(el: HTMLElement) {
  unwatch(el)?.();
}

// One observer per element the messages scroll in (and one for the window's view).
const watchers = new WeakMap<HTMLElement, IntersectionObserver>();
let viewWatcher: IntersectionObserver | undefined;
const watching = new WeakMap<HTMLElement, IntersectionObserver>();
function watch(el: HTMLElement, root: HTMLElement | null) {
  let io = root ? watchers.get(root) : viewWatcher;
  if (!io) {
    io = new IntersectionObserver((entries) => entries.forEach((e) => e.isIntersecting && show(e.target as HTMLElement)), {
      root,
      rootMargin: NEAR_PX + "px 0px",
    });
    if (root) watchers.set(root, io);
    else viewWatcher = io;
  }
  io.observe(el);
  watching.set(el, io);
}

/** A box that draws its content once near the view, or at once when `atEnd`: its ref, and whether it is drawn. */
function useBox(atEnd: boolean): { ref: (el: HTMLElement | null) => void; shown: boolean } {
  const root = useContext(ScrollRoot);
  const [shown, setShown] = useState(atEnd || !canWait);
  const drawn = useRef(shown);
  drawn.current = shown;
  const box = useRef<HTMLElement | null>(null);
  const ref = useCallback(
    (el: HTMLElement | null) => {
      const was = box.current;
      if (was && was !== el) unwatch(was);
      box.current = el;
      if (!el) return;
      if (!drawn.current) {
        drawers.set(el, () => {
          drawn.current = true;
          flushSync(() => setShown(true));
        });
        watch(el, root?.current ?? null);
      }
      settleRef(el);
    },
    [root],
  );
  useLayoutEffect(() => {
    if (!atEnd || drawn.current) return;
    if (box.current) unwatch(box.current);
    drawn.current = true;
    setShown(true);
  }, [atEnd]);
  return { ref, shown };
}

/**
 * A code block's kept lines: each part its own text, so that a growing block
 * only adds one and changes its last instead of replacing all of its text;
 * whole lines of about PART_CHARS in boxes that, as the parts of an answer,
 * are laid out and painted only near the view. What follows the last box is
 * never a lone line ending, which would draw as an empty line.
 */
function codeLines(parts: string[]): ReactNode[] {
  const out: ReactNode[] = [];
  const last = parts.length - 1;
  let from = 0;
  let size = 0;
  for (let i = 0; i < last; i++) {
    size += parts[i].length;
    if (size < PART_CHARS || (i === last - 1 && !parts[last])) continue;
    const lines = parts.slice(from, i + 1).join("");
    out.push(
      <span key={"lines" + from} ref={settleRef} className="md-lines" style={{ containIntrinsicHeight: "auto " + pendingHeight(lines) + "px" }}>
        {lines}
      </span>,
    );
    from = i + 1;
    size = 0;
  }
  out.push(...parts.slice(from), "\n");
  return out;
}

/** Whether a piece draws anything (a piece of definitions alone draws nothing). */
function draws(piece: Piece): boolean {
  return piece.kind !== "nodes" || piece.hast.children.length > 0;
}

// A part out of view is not laid out; until it is, it holds about the
// height its text takes, so the scroll bar stays near the truth.
const PENDING_LINE_PX = 23;
const PENDING_LINE_CHARS = 70;
const ROW_PX = 31;
/** A box's guessed height: what it holds before it was drawn, and what it keeps while skipped before it was laid out. */
const boxStyle = (px: number): CSSProperties => ({ height: px + "px", containIntrinsicHeight: "auto " + px + "px" });
function pendingHeight(text: string): number {
  let lines = 0;
  for (const line of text.split("\n")) lines += Math.max(1, Math.ceil(line.length / PENDING_LINE_CHARS));
  return lines * PENDING_LINE_PX;
}

/**
 * Finished pieces are drawn in parts of about PART_CHARS of their source.
 * The page lays out and paints a part only while it is near the view (it
 * keeps the size it last had), so a long answer costs what its new pieces and
 * the view cost, not its whole length, each time it grows.
 */
export const PART_CHARS = 4096;

function sourceSize(p: Piece): number {
  switch (p.kind) {
    case "nodes":
      return p.source.length;
    case "table":
      return p.rows.reduce((n, g) => n + g.source.length, p.headSource.length);
    case "fence":
      return p.parts.reduce((n, t) => n + t.length, 0);
  }
}

// What a part is guessed to take before it was first laid out.
function sourceHeight(p: Piece): number {
  switch (p.kind) {
    case "nodes":
      return pendingHeight(p.source);
    case "table":
      return (p.rows.reduce((n, g) => n + g.rows.length, 0) + 1) * ROW_PX;
    case "fence":
      return p.parts.reduce((n, t) => n + pendingHeight(t), 0);
  }
}

const leads = new Set(["h1", "h2", "h3"]);
/** Whether a piece starts with a heading that keeps a wider space above it. */
function leadsWithHeading(p: Piece): boolean {
  if (p.kind !== "nodes") return false;
  const first = p.hast.children.find((c) => c.type === "element");
  return first?.type === "element" && leads.has(first.tagName);
}

const samePieces = (a: Piece[], b: Piece[]) => a.length === b.length && a.every((p, i) => p === b[i]);

const Part = memo(
  function Part({ pieces, growing, rowsPerBox, atEnd }: { pieces: Piece[]; growing: boolean; rowsPerBox: number; atEnd: boolean }) {
    const { ref, shown } = useBox(atEnd);
    const out: ReactNode[] = [];
    let height = 0;
    for (const p of pieces) {
      if (shown && out.length) out.push("\n");
      if (shown) out.push(<PieceView key={p.id} piece={p} rowsPerBox={rowsPerBox} />);
      height += sourceHeight(p);
    }
    return (
      <div
        ref={ref}
        className={"md-part" + (leadsWithHeading(pieces[0]) ? " lead" : "") + (growing ? " growing" : pieces.some((p) => p.kind === "table") ? " kept" : "")}
        data-shown={shown ? "" : undefined}
        style={boxStyle(height)}
      >
        {out}
      </div>
    );
  },
  (a, b) => a.growing === b.growing && a.rowsPerBox === b.rowsPerBox && a.atEnd === b.atEnd && samePieces(a.pieces, b.pieces),
);

/**
 * The drawn pieces in their parts, each of about partChars of finished
 * source. The pieces still growing go in the last part, so that a long table
 * or code block keeps its elements when it is finished instead of being
 * drawn again in a part of its own: a piece stays in the part it was first
 * drawn in.
 */
export function partsOf(view: MarkdownView, partChars = PART_CHARS): Piece[][] {
  const parts: Piece[][] = [];
  let part: Piece[] = [];
  let size = 0;
  view.pieces.forEach((p, i) => {
    if (!draws(p)) return;
    part.push(p);
    if (i >= view.finished) return;
    size += sourceSize(p);
    if (size < partChars) return;
    parts.push(part);
    part = [];
    size = 0;
  });
  if (part.length) parts.push(part);
  return parts;
}

/** The pieces drawn one after the other as the whole text draws its blocks. */
export function MarkdownPieces({ view, partChars = PART_CHARS, rowsPerBox = TABLE_ROWS }: { view: MarkdownView; partChars?: number; rowsPerBox?: number }) {
  const out: ReactNode[] = [];
  const parts = partsOf(view, partChars);
  const growing = view.finished < view.pieces.length;
  parts.forEach((pieces, i) => {
    if (out.length) out.push("\n");
    out.push(<Part key={"part" + i} pieces={pieces} growing={growing && i === parts.length - 1} rowsPerBox={rowsPerBox} atEnd={i >= parts.length - 2} />);
  });
  return <>{out}</>;
}

/**
 * Text not parsed yet, after the drawn pieces. It takes no room, so that a
 * view that follows the answer stays on what is drawn: room held for it
 * would carry the view past the drawn part, and what grows there would be
 * laid out only when the room went, in one frame. It stands outside the
 * pieces' box: when it went, the last part would become its box's last
 * child, and WebKit styles again all that such a child holds (a long
 * table: hundreds of milliseconds).
 */
export function PendingText({ view }: { view: MarkdownView }) {
  return view.pending ? <div className="md-pending">{view.pending}</div> : null;
}

export type LinkOpener = (url: string) => void;

const outward = /^(?:https?|mailto):/i;

/**
 * A click on a link of a message never navigates the page (that would throw
 * the app away, and a streaming answer with it): web and mail addresses go
 * to the host, which opens them in the user's programs; any other link
 * (relative, or emptied for its scheme) does nothing.
 */
export function onLinkClick(e: Pick<MouseEvent, "target" | "preventDefault" | "button">, open: LinkOpener) {
  const target = e.target as { closest?: (s: string) => { getAttribute(n: string): string | null } | null } | null;
  const link = target?.closest?.("a[href]");
  if (!link) return;
  e.preventDefault();
  const url = link.getAttribute("href") ?? "";
  if (e.button <= 1 && outward.test(url)) open(url);
}

/** How long a task parses a text that came at once before the page may draw and answer again. */
const STEP_MS = 25;
/**
 * How often at most a text that came at once is drawn again while it is
 * parsed, when its parsing is slower than its drawing: often enough that the
 * reader sees it come.
 */
const SHOW_MS = 100;
/**
 * How much newly parsed text one drawing of a reply parsed on the page may
 * add: as much as is laid out in about 70 ms, learnt from the drawings
 * before, for machines differ. The first drawing is small: it also pays for
 * the engine's first runs.
 */
const drawBudget = new Budget(4096, 70, 2048, 256 * 1024);

/**
 * How much newly parsed text a drawing of a reply parsed in the worker may
 * add, steered by the frames themselves: the longest frame since the last
 * drawing (the drawing's rendering, layout and painting) grows it while
 * frames stay short and cuts it when one grows long. Most of what a long
 * drawing adds waits in boxes out of view, so its cost is not in proportion
 * to its size, and no rate learnt per character would fit it.
 */
class FrameBudget {
  chars = 4096;
  private last = 0;
  private longest = 0;
  private users = 0;
  private readonly tick = (t: number) => {
    if (this.last) this.longest = Math.max(this.longest, t - this.last);
    this.last = t;
    if (this.users > 0) requestAnimationFrame(this.tick);
    else this.last = 0;
  };
  /** Frames are watched while any reply draws. */
  use(on: boolean) {
    this.users += on ? 1 : -1;
    if (on && this.users === 1 && !this.last && typeof requestAnimationFrame !== "undefined") requestAnimationFrame(this.tick);
  }
  /** Before a drawing: learns from the frames since the one before. */
  learn() {
    const ms = this.longest;
    this.longest = 0;
    if (!ms) return;
    const next = ms < FRAME_GROW_MS ? this.chars * 1.5 : ms > FRAME_MS ? (this.chars * FRAME_GROW_MS) / ms : this.chars;
    this.chars = Math.round(Math.min(256 * 1024, Math.max(2048, next)));
  }
}
/** A drawing frame past FRAME_MS cuts the budget; one under FRAME_GROW_MS grows it. */
const FRAME_MS = 100;
const FRAME_GROW_MS = 85;
const frameBudget = new FrameBudget();

/** The next frame's start, where a drawing goes: one drawing a frame, after the last one was painted. */
function nextFrame(fn: () => void): () => void {
  if (typeof requestAnimationFrame === "undefined") {
    const t = setTimeout(fn, 0);
    return () => clearTimeout(t);
  }
  const f = requestAnimationFrame(fn);
  return () => cancelAnimationFrame(f);
}

const idle: MarkdownView = { pieces: [], finished: 0, pending: "" };

// One stream per drawn reply: it keeps the reply's finished pieces while
// the reply grows, and parses a text that came at once a step per task.
function useStreamHere(text: string, active: boolean): MarkdownView {
  const stream = useRef<MarkdownStream | null>(null);
  if (active) stream.current ??= new MarkdownStream();
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const view = !stream.current ? idle : stream.current.text === text ? stream.current.current : stream.current.update(text);
  // The text parsed for the drawing asked for last, until it was laid out.
  const asked = useRef(0);
  useLayoutEffect(() => {
    if (!asked.current) return;
    drawBudget.learn(asked.current, layoutMs());
    asked.current = 0;
  }, [view]);
  useEffect(() => {
    if (!view.pending) return;
    parsing++;
    const shown = performance.now();
    const parsed = () => view.pending.length - stream.current!.current.pending.length;
    let t: ReturnType<typeof setTimeout>;
    const run = () => {
      const s = stream.current!;
      const until = performance.now() + STEP_MS;
      const most = drawBudget.chars;
      do s.step(Math.min(STEP_CHARS, Math.max(2048, most - parsed())));
      while (s.waiting && parsed() < most && performance.now() < until);
      // Drawn at once, not in a transition: a drawing is only as large as
      // is laid out in a frame's share, and one spread over several frames
      // would cost each of them its painting.
      if (!s.waiting || parsed() >= most || performance.now() - shown >= SHOW_MS) {
        asked.current = parsed();
        bump();
      } else t = setTimeout(run, 0);
    };
    t = setTimeout(run, 0);
    return () => {
      clearTimeout(t);
      parsing--;
      startSettling();
    };
  }, [view]);
  return view;
}

const INTERIM_CHARS = 2048;
const WORKER_IDLE_MS = 30_000;

type Drawn = { pieces: Piece[]; finished: number; horizon: number; gen: number };

/**
 * A reply that streams is parsed in the worker (see markdownWire), so that
 * the page's thread only draws: a long answer that came at once is parsed
 * there while the page draws what was parsed before. The views come back in
 * order and are drawn as the page's own would be, each drawing as large as
 * the drawing budget allows.
 */
class LiveStream {
  private static worker: Worker | null | undefined;
  private static streams = new Map<number, LiveStream>();
  private static next = 1;
  private static idleTimer: ReturnType<typeof setTimeout> | undefined;

  static open(): Worker | null {
    clearTimeout(LiveStream.idleTimer);
    if (LiveStream.worker !== undefined) return LiveStream.worker;
    LiveStream.worker = null;
    if (typeof Worker === "undefined") return null;
    try {
      const w = new Worker(new URL("../lib/markdownWorker.ts", import.meta.url), { type: "module" });
      w.onmessage = (e: MessageEvent<FromWorker>) => LiveStream.streams.get(e.data.stream)?.receive(e.data);
      // A worker that fails leaves its replies to the page's own parsing.
      w.onerror = () => {
        LiveStream.worker = null;
        w.terminate();
        for (const s of [...LiveStream.streams.values()]) s.fail();
      };
      LiveStream.worker = w;
    } catch {
      LiveStream.worker = null;
    }
    return LiveStream.worker;
  }

  static start(text: string, live: boolean, onChange: () => void, onFail: () => void): LiveStream | null {
    return LiveStream.open() ? new LiveStream(text, live, onChange, onFail) : null;
  }

  /**
   * Ends the worker once no reply has used it for a while: its parser,
   * compiled and with the heap it grew, holds about 50 MB that an idle
   * window should give back. The next reply starts a new one.
   */
  static idle() {
    clearTimeout(LiveStream.idleTimer);
    if (LiveStream.streams.size || !LiveStream.worker) return;
    LiveStream.idleTimer = setTimeout(() => {
      if (LiveStream.streams.size || !LiveStream.worker) return;
      LiveStream.worker.terminate();
      LiveStream.worker = undefined;
    }, WORKER_IDLE_MS);
  }

  private static forget(id: number) {
    LiveStream.streams.delete(id);
    LiveStream.idle();
  }

  private readonly id = LiveStream.next++;
  private decoder = new Decoder();
  private gen = 0;
  private sent = "";
  private dropped = true;
  private caughtUp = true;
  private busy = false;
  private queue: Drawn[] = [];
  /** The view drawn last, and the one asked for until it was laid out. */
  shown: Drawn = { pieces: [], finished: 0, horizon: 0, gen: 0 };
  private drawing: Drawn | null = null;
  private cancelDraw: (() => void) | undefined;

  /**
   * The start of a long text that came at once, parsed here as the page's
   * own parsing would show it first, until the worker's views reach as far:
   * only a screenful or so, for the frame that shows it also lays it out.
   * A reply that streams shows its first view from the worker.
   */
  private interim: { text: string; view: MarkdownView; horizon: number } | null = null;

  private constructor(
    text: string,
    live: boolean,
    private readonly onChange: () => void,
    private readonly onFail: () => void,
  ) {
    if (live || text.length <= FIRST_CHARS) return;
    const view = new MarkdownStream().update(text, INTERIM_CHARS);
    this.interim = { text, view, horizon: text.length - view.pending.length };
  }

  /** What to draw for `text`: the pieces drawn last when they are of it, and the rest as pending. */
  view(text: string): MarkdownView {
    if (this.shown.gen === this.gen && text.startsWith(this.sent) && !this.interim)
      return { pieces: this.shown.pieces, finished: this.shown.finished, pending: text.slice(this.shown.horizon) };
    const i = this.interim;
    if (i && text.startsWith(i.text)) return { ...i.view, pending: text.slice(i.horizon) };
    return { ...idle, pending: text };
  }

  send(text: string) {
    if (!this.dropped && text === this.sent) return;
    if (this.dropped || !this.sent || !text.startsWith(this.sent)) {
      this.gen++;
      if (!LiveStream.open()) return this.fail();
      LiveStream.streams.set(this.id, this);
      this.dropped = false;
      this.post({ stream: this.id, gen: this.gen, text });
    } else this.post({ stream: this.id, gen: this.gen, append: text.slice(this.sent.length) });
    this.sent = text;
    this.caughtUp = false;
    this.setBusy();
  }

  /** Lets the worker forget a reply that has ended and was drawn whole. */
  release(done: boolean) {
    if (this.dropped || !done || !this.caughtUp || this.queue.length || this.drawing) return;
    this.post({ stream: this.id, drop: true });
    LiveStream.forget(this.id);
    this.dropped = true;
    // What the worker forgot is not named again.
    this.decoder = new Decoder();
  }

  close() {
    this.cancelDraw?.();
    this.cancelDraw = undefined;
    if (!this.dropped) this.post({ stream: this.id, drop: true });
    LiveStream.forget(this.id);
    this.dropped = true;
    this.queue = [];
    this.drawing = null;
    this.caughtUp = true;
    this.setBusy();
  }

  private post(m: ToWorker) {
    try {
      LiveStream.worker!.postMessage(m);
    } catch {
      this.fail();
    }
  }

  private fail() {
    this.close();
    this.onFail();
  }

  private receive(m: FromWorker) {
    let pieces: Piece[];
    try {
      pieces = this.decoder.pieces(m.pieces);
    } catch {
      return this.fail();
    }
    if (m.gen !== this.gen) return;
    this.caughtUp = m.horizon === this.sent.length;
    this.queue.push({ pieces, finished: m.finished, horizon: m.horizon, gen: m.gen });
    this.setBusy();
    this.drawSoon();
  }

  private drawSoon() {
    if (!this.drawing && !this.cancelDraw) this.cancelDraw = nextFrame(() => this.draw());
  }

  /** Draws the newest view whose new text fits the budget, or the next one when none does. */
  private draw() {
    this.cancelDraw = undefined;
    this.queue = this.queue.filter((v) => v.gen === this.gen);
    if (!this.queue.length || this.drawing) return this.setBusy();
    frameBudget.learn();
    const from = this.shown.horizon;
    let i = 0;
    while (i + 1 < this.queue.length && this.queue[i + 1].horizon - from <= frameBudget.chars) i++;
    const view = this.queue[i];
    this.queue.splice(0, i + 1);
    this.drawing = view;
    this.shown = view;
    if (this.interim && view.horizon >= this.interim.horizon) this.interim = null;
    this.onChange();
  }

  /** Once the drawing asked for is committed and laid out: the next goes in the next frame. */
  laidOut() {
    if (!this.drawing || this.drawing !== this.shown) return;
    this.drawing = null;
    if (this.queue.length) this.drawSoon();
    this.setBusy();
  }

  private setBusy() {
    const busy = !this.caughtUp || this.queue.length > 0 || this.drawing !== null;
    if (busy === this.busy) return;
    this.busy = busy;
    frameBudget.use(busy);
    if (busy) parsing++;
    else {
      parsing--;
      startSettling();
    }
  }
}

function useStreamThere(text: string, live: LiveStream | null, done: boolean): MarkdownView {
  const shown = live?.shown;
  // Taken again when the worker's next view is drawn, not at each new text:
  // every text sent brings a view, and a drawing of the text alone (as
  // pending) would cost the page a second layout and painting per update.
  const view = useMemo(() => (live ? live.view(text) : idle), [live, shown]);
  useLayoutEffect(() => live?.laidOut(), [live, view]);
  useEffect(() => live?.send(text), [live, text]);
  useEffect(() => live?.release(done), [live, done, view]);
  useEffect(() => () => live?.close(), [live]);
  return view;
}

/**
 * The reply's view. A reply that is streaming when first drawn (`live`),
 * or too long to be parsed in the render that first shows it, is parsed in
 * the worker for as long as it is drawn; any other, and every reply where
 * no worker can run, on the page.
 */
export function useMarkdownStream(text: string, live = false): MarkdownView {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const [failed, setFailed] = useState(false);
  const there = useRef<LiveStream | null | undefined>(undefined);
  if (there.current === undefined) there.current = live || text.length > FIRST_CHARS ? LiveStream.start(text, live, bump, () => setFailed(true)) : null;
  const remote = failed ? null : there.current;
  const here = useStreamHere(text, remote === null);
  const away = useStreamThere(text, remote, !live);
  return remote ? away : here;
}

/** Starts the markdown worker ahead of a reply, so that it is ready (and its parser compiled) when the reply comes. */
export function prepareMarkdownWorker() {
  LiveStream.open();
  LiveStream.idle();
}
