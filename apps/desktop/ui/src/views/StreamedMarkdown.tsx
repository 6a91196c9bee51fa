import { Fragment, memo, useEffect, useLayoutEffect, useReducer, useRef, type MouseEvent, type ReactNode } from "react";
import { jsx, jsxs } from "react/jsx-runtime";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import { defaultUrlTransform } from "react-markdown";
import type { Element, Nodes, Root } from "hast";
import { MarkdownStream, STEP_CHARS, type MarkdownView, type Piece } from "../lib/markdownBlocks";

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

const Rows = memo(function Rows({ rows }: { rows: Element[] }) {
  return <>{draw(rows, { type: "root", children: rows })}</>;
});

const PieceView = memo(function PieceView({ piece }: { piece: Piece }) {
  switch (piece.kind) {
    case "nodes":
      return <>{draw(piece.hast, piece.hast)}</>;
    case "table":
      return (
        <table>
          {draw(piece.head, piece.head)}
          {piece.rows.length ? (
            <tbody>
              {piece.rows.map((r) => (
                <Rows key={r.id} rows={r.rows} />
              ))}
            </tbody>
          ) : null}
        </table>
      );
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
 * A box is drawn in full once, for two frames in which the page notes its
 * size, and only then left to be skipped out of view: a box that was never
 * laid out would hold a guessed height and change the page's height when it
 * first came near the view, so that scrolling back up a long answer would
 * jump. The boxes wait their turn, the newest (nearest the view) first, and a
 * frame lays out only as many as fit in about 20 ms, so that an answer that
 * came at once is not laid out in one frame. They wait too while a reply's
 * text that came at once is parsed and drawn, which goes first.
 */
const settleBudget = new Budget(8192, 20, 1024, 256 * 1024);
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
  while (chars < settleBudget.chars && unsettled.length) {
    const el = unsettled.pop()!;
    if (!el.isConnected) continue;
    now.push(el);
    chars += el.textContent?.length ?? 0;
  }
  for (const el of now) el.style.contentVisibility = "visible";
  if (now.length) settleBudget.learn(chars, layoutMs());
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
      return (p.rows.reduce((n, g) => n + g.rows.length, 0) + 1) * 31;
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
  function Part({ pieces, growing }: { pieces: Piece[]; growing: boolean }) {
    const out: ReactNode[] = [];
    let height = 0;
    for (const p of pieces) {
      if (out.length) out.push("\n");
      out.push(<PieceView key={p.id} piece={p} />);
      height += sourceHeight(p);
    }
    return (
      <div
        ref={settleRef}
        className={"md-part" + (leadsWithHeading(pieces[0]) ? " lead" : "") + (growing ? " growing" : "")}
        style={{ containIntrinsicHeight: "auto " + height + "px" }}
      >
        {out}
      </div>
    );
  },
  (a, b) => a.growing === b.growing && samePieces(a.pieces, b.pieces),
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
export function MarkdownPieces({ view, partChars = PART_CHARS }: { view: MarkdownView; partChars?: number }) {
  const out: ReactNode[] = [];
  const parts = partsOf(view, partChars);
  const growing = view.finished < view.pieces.length;
  parts.forEach((pieces, i) => {
    if (out.length) out.push("\n");
    out.push(<Part key={"part" + i} pieces={pieces} growing={growing && i === parts.length - 1} />);
  });
  return (
    <>
      {out}
      {/* Text not parsed yet takes no room, so that a view that follows the
          answer stays on what is drawn: room held for it would carry the view
          past the drawn part, and what grows there would be laid out only when
          the room went, in one frame. */}
      {view.pending ? (
        <div className="md-pending">{view.pending}</div>
      ) : null}
    </>
  );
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
 * How much newly parsed text one drawing may add: as much as is laid out in
 * about 70 ms, learnt from the drawings before. A table's rows are all laid
 * out as they come, where paragraphs out of view are not, and machines differ.
 */
const drawBudget = new Budget(8192, 70, 2048, 256 * 1024);

// One stream per drawn reply: it keeps the reply's finished pieces while
// the reply grows, and parses a text that came at once a step per task.
export function useMarkdownStream(text: string): MarkdownView {
  const stream = useRef<MarkdownStream | null>(null);
  stream.current ??= new MarkdownStream();
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const view = stream.current.text === text ? stream.current.current : stream.current.update(text);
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
