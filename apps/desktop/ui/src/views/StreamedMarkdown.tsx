import { Fragment, memo, startTransition, useEffect, useReducer, useRef, type MouseEvent, type ReactNode } from "react";
import { jsx, jsxs } from "react/jsx-runtime";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import { defaultUrlTransform } from "react-markdown";
import type { Element, Nodes, Root } from "hast";
import { MarkdownStream, type MarkdownView, type Piece } from "../lib/markdownBlocks";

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
      // Each kept part its own text, so that a growing block only adds one
      // and changes its last instead of replacing all of its text.
      return (
        <pre>
          <code className={piece.className}>{piece.parts.some((p) => p) ? [...piece.parts, "\n"] : ""}</code>
        </pre>
      );
  }
});

/** Whether a piece draws anything (a piece of definitions alone draws nothing). */
function draws(piece: Piece): boolean {
  return piece.kind !== "nodes" || piece.hast.children.length > 0;
}

// A waiting part out of view is not laid out; until it is, it holds about
// the height its text takes, so the scroll bar stays near the truth.
const PENDING_LINE_PX = 23;
const PENDING_LINE_CHARS = 70;
function pendingHeight(text: string): number {
  let lines = 0;
  for (const line of text.split("\n")) lines += Math.max(1, Math.ceil(line.length / PENDING_LINE_CHARS));
  return lines * PENDING_LINE_PX;
}

/** The pieces drawn one after the other as the whole text draws its blocks. */
export function MarkdownPieces({ view }: { view: MarkdownView }) {
  const out: ReactNode[] = [];
  for (const p of view.pieces) {
    if (!draws(p)) continue;
    if (out.length) out.push("\n");
    out.push(<PieceView key={p.id} piece={p} />);
  }
  return (
    <>
      {out}
      {view.pending ? (
        <div className="md-pending" style={{ containIntrinsicSize: "auto " + pendingHeight(view.pending) + "px" }}>
          {view.pending}
        </div>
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
 * parsed: drawing a long table or list of blocks costs its layout each
 * time, so the parsed part is drawn once when done, or every SHOW_MS of parsing when
 * the parsing takes long: often enough that no one drawing lays out too much at once.
 */
const SHOW_MS = 100;

// One stream per drawn reply: it keeps the reply's finished pieces while
// the reply grows, and parses a text that came at once a step per task.
export function useMarkdownStream(text: string): MarkdownView {
  const stream = useRef<MarkdownStream | null>(null);
  stream.current ??= new MarkdownStream();
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const view = stream.current.text === text ? stream.current.current : stream.current.update(text);
  useEffect(() => {
    if (!view.pending) return;
    const shown = performance.now();
    let t: ReturnType<typeof setTimeout>;
    const run = () => {
      const s = stream.current!;
      const until = performance.now() + STEP_MS;
      do s.step();
      while (s.waiting && performance.now() < until);
      // Drawn in a transition, which builds the new elements a slice at a
      // time between frames.
      if (!s.waiting || performance.now() - shown >= SHOW_MS) startTransition(bump);
      else t = setTimeout(run, 0);
    };
    t = setTimeout(run, 0);
    return () => clearTimeout(t);
  }, [view]);
  return view;
}
