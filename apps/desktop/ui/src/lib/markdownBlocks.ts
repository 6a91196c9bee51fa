/**
 * Streamed markdown, parsed by the same parser the whole text would be
 * (micromark with the GitHub extensions, as react-markdown and remark-gfm
 * use it), but only where the text can still change.
 *
 * The parser reads a document line by line and a block, once a later line
 * closed it, never changes again. So a streamed reply keeps the blocks that
 * are closed for good as finished pieces and parses again, on every update,
 * only what follows them. A block counts as closed for good when the block
 * after it starts on a complete line that is not the last complete one: the
 * parser's look-ahead (a table's delimiter row) never reaches further.
 *
 * What reaches across blocks is handled as the whole text would: link
 * reference definitions anywhere in the text are handed to every piece that
 * may use them (a piece is parsed again when one arrives that it may use),
 * and a text with footnote definitions, whose numbering and list span the
 * whole text, is parsed whole.
 *
 * Two blocks grow for long and are kept in parts: a table (its rows, which
 * are independent lines, are finished a few at a time) and a fenced code
 * block (its finished lines are kept as text).
 *
 * Finished lines plain enough to need no parser (see plainLines) are drawn
 * without it: table rows, one-line paragraphs and headings.
 */
import { fromMarkdown } from "mdast-util-from-markdown";
import { gfm } from "micromark-extension-gfm";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { toHast } from "mdast-util-to-hast";
import type { Code, Definition, Nodes as MdNodes, Root, RootContent, Table } from "mdast";
import type { Element, ElementContent, Root as HastRoot } from "hast";
import { plainBlock, plainRow } from "./plainLines";

const parseOptions = { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] };
// The same tree remark-parse with remark-gfm builds.
let parsedChars = 0;
const parse = (text: string): Root => {
  parsedChars += text.length;
  return fromMarkdown(text, parseOptions);
};
// Raw HTML is kept as a node here and shown as its text when drawn.
const hastOf = (root: Root): HastRoot => toHast(root, { allowDangerousHtml: true }) as HastRoot;

/**
 * How much of a text that arrived at once is parsed per step, the rest
 * waiting for the next: an answer of ordinary length is parsed whole in the
 * render that shows it, a long one several kilobytes per step. A step reads
 * its text in parts growing from FIRST_PART.
 */
export const FIRST_CHARS = 8192;
export const STEP_CHARS = 8192;
const FIRST_PART = 512;

let nextId = 1;

/** A run of finished blocks, drawn as the whole text draws them. */
export interface NodesPiece {
  kind: "nodes";
  id: number;
  hast: HastRoot;
  /** The source and what it was parsed with, to parse it again when a definition arrives that it may use. */
  source: string;
  defsText: string;
  folded?: string;
}
/** A table drawn as its head and its rows in groups parsed apart. */
export interface TablePiece {
  kind: "table";
  id: number;
  head: Element;
  headSource: string;
  rows: RowGroup[];
}
/** Rows of a table parsed together, with their source as for a piece. */
export interface RowGroup {
  id: number;
  rows: Element[];
  source: string;
  defsText: string;
  folded?: string;
}
/** A fenced code block drawn from its lines kept as texts. */
export interface FencePiece {
  kind: "fence";
  id: number;
  className?: string;
  parts: string[];
}
export type Piece = NodesPiece | TablePiece | FencePiece;

export interface MarkdownView {
  pieces: Piece[];
  /** How many of the first pieces are finished for good: they never change again but for a definition. */
  finished: number;
  /** Text not parsed yet (a long text that arrived at once), shown as it is until its turn. */
  pending: string;
}

interface Def {
  id: string;
  word: string;
  text: string;
}

const lineEnd = /\r\n|\r|\n/g;
// A line that may start a block plainBlocks draws: a heading or a paragraph.
const plainLead = /^(?:#|\p{L})/u;

/** Where the last complete line starts (0 when there is none): only lines up to it are known for sure. */
export function lastCompleteLineStart(text: string): number {
  // A line ending in a lone "\r" at the very end may still become "\r\n".
  let i = text.endsWith("\r") ? text.length - 1 : text.length;
  // Back over the partial last line, then over the last complete one.
  for (let found = 0; i > 0; i--) {
    const c = text[i - 1];
    if (c !== "\n" && c !== "\r") continue;
    if (++found === 2) return i;
    if (c === "\n" && text[i - 2] === "\r") i--;
  }
  return 0;
}

/** The line starting at `at`: where its content ends and the next line starts; null while it has no line ending. */
function lineAt(text: string, at: number): { end: number; next: number } | null {
  lineEnd.lastIndex = at;
  const m = lineEnd.exec(text);
  return m ? { end: m.index, next: m.index + m[0].length } : null;
}

function lineStartAt(text: string, offset: number): number {
  let i = offset;
  while (i > 0 && text[i - 1] !== "\n" && text[i - 1] !== "\r") i--;
  return i;
}

const escapePunct = (s: string) => s.replace(/[!-/:-@[-`{-~]/g, "\\$&");
const fold = (s: string) => s.toLowerCase().toUpperCase();

function defOf(node: Definition): Def {
  const label = node.label ?? node.identifier;
  const title = node.title == null ? "" : ' "' + escapePunct(node.title) + '"';
  const word = fold(label.trim().split(/\s+/)[0] ?? "");
  return { id: node.identifier.toUpperCase(), word, text: "[" + label + "]: <" + escapePunct(node.url) + ">" + title + "\n\n" };
}

/** The definition nodes anywhere inside the nodes, in the order of the text. */
function definitionsIn(nodes: RootContent[]): Definition[] {
  const out: Definition[] = [];
  const walk = (n: MdNodes) => {
    if (n.type === "definition") out.push(n);
    if ("children" in n) for (const c of n.children) walk(c);
  };
  for (const n of nodes) walk(n);
  return out;
}

function hasFootnotes(nodes: RootContent[]): boolean {
  const walk = (n: MdNodes): boolean => n.type === "footnoteDefinition" || ("children" in n && n.children.some(walk));
  return nodes.some(walk);
}

/** The definitions among `all` (first of each label) that a piece's source may use. */
function wantedDefs(piece: { source: string; folded?: string }, all: Def[]): string {
  if (!piece.source.includes("[")) return "";
  piece.folded ??= fold(piece.source);
  const folded = piece.folded;
  const seen = new Set<string>();
  let out = "";
  for (const d of all) {
    if (seen.has(d.id)) continue;
    seen.add(d.id);
    if (folded.includes(d.word)) out += d.text;
  }
  return out;
}

function offsetOf(n: { position?: { start: { offset?: number } } }): number {
  return n.position!.start.offset!;
}
function endOf(n: { position?: { end: { offset?: number } } }): number {
  return n.position!.end.offset!;
}

function isFence(source: string): boolean {
  return /^ {0,3}(`{3,}|~{3,})/.test(source);
}

const closingFence = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
/**
 * Whether a block (its node, and its source from the start of its first
 * line to its end) is over at a blank line that a line starting at its first column
 * with a letter or "#" follows. Tables, paragraphs, headings, definitions
 * and indented code are, and so are lists and quotes that hold no fence or
 * raw HTML; a fenced code block only once its closing fence came, and raw
 * HTML never (some kinds run over blank lines).
 */
function endsAtBlankLine(node: RootContent, source: string): boolean {
  switch (node.type) {
    case "paragraph":
    case "heading":
    case "thematicBreak":
    case "table":
    case "definition":
      return true;
    case "blockquote":
    case "list":
      // A fence or raw HTML inside may still be open, and what it holds at
      // the text's end differs from what it holds once the container ends.
      return !/`{3}|~{3}|</.test(source);
    case "code": {
      const open = /^ {0,3}(`{3,}|~{3,})/.exec(source);
      if (!open) return true;
      const lines = source.split(/\r\n|\r|\n/);
      const close = lines.length > 1 ? closingFence.exec(lines[lines.length - 1]) : null;
      return close !== null && close[1][0] === open[1][0] && close[1].length >= open[1].length;
    }
    default:
      return false;
  }
}

function rowsOf(hast: HastRoot): { head: Element | undefined; body: Element[] } {
  const table = hast.children.find((c): c is Element => c.type === "element" && c.tagName === "table");
  const part = (name: string) => table?.children.find((c): c is Element => c.type === "element" && c.tagName === name);
  const trs = (e: Element | undefined) => (e ? e.children.filter((c): c is Element => c.type === "element") : []);
  return { head: part("thead"), body: trs(part("tbody")) };
}

interface TableState {
  piece: TablePiece;
  headSource: string;
  rowsStart: number;
  /** Each column's alignment, as the head has it. */
  align: (string | undefined)[];
}
interface FenceState {
  piece: FencePiece;
  opening: string;
  contentStart: number;
}

/**
 * One reply's markdown as it streams. `update` takes the whole text so far;
 * a text that does not continue the last one starts afresh.
 */
export class MarkdownStream {
  text = "";
  private done: Piece[] = [];
  private pos = 0;
  private horizon = 0;
  private defs: Def[] = [];
  private footnotes = false;
  private table: TableState | null = null;
  private fence: FenceState | null = null;
  private tail: Piece[] = [];
  private view: MarkdownView = { pieces: [], finished: 0, pending: "" };
  private defsShown = "";

  update(text: string, chars = FIRST_CHARS): MarkdownView {
    if (text === this.text && this.horizon === text.length) return this.view;
    if (!text.startsWith(this.text)) this.reset();
    this.text = text;
    return this.step(chars);
  }

  /** The view as of the last update or step. */
  get current(): MarkdownView {
    return this.view;
  }

  /** Whether part of the text still waits to be parsed (call `step` for the next part). */
  get waiting(): boolean {
    return this.horizon < this.text.length;
  }

  /** How many characters this stream has had parsed so far, all parses counted. */
  parsed = 0;

  step(chars = STEP_CHARS): MarkdownView {
    const before = parsedChars;
    const end = Math.min(this.text.length, this.horizon + chars);
    // In growing parts, so that a table or paragraphs at the start of a long
    // text are known as such before the parser reads far into them; a text
    // with footnotes, parsed whole, once.
    for (let part = FIRST_PART; this.horizon < end; part *= 2) {
      let next = this.footnotes ? end : Math.min(end, this.horizon + part);
      if (!this.footnotes) {
        // Where a block stays open (raw HTML over blank lines), what is read
        // of it at least doubles each time.
        const cut = this.afterBlocks(next, this.moved ? 0 : 2 * this.horizon - this.pos);
        if (cut > this.horizon) next = cut;
      }
      this.horizon = next;
      const text = this.text.slice(0, this.horizon);
      const from = this.pos;
      if (this.footnotes) this.whole(text);
      else this.advance(text);
      this.moved = this.pos !== from;
    }
    this.parsed += parsedChars - before;
    return this.show();
  }

  /** Whether the last advance finished a block: a text whose first block stays open is read in growing parts. */
  private moved = true;

  /** Whether `text`, a prefix of the text, ends with a blank line that a line which may start a plain block follows. */
  private plainFollows(text: string): boolean {
    if (text.length >= this.text.length || !plainLead.test(this.text.slice(text.length, text.length + 2))) return false;
    const end = text.endsWith("\r\n") ? text.length - 2 : text.length - 1;
    if (end < 0 || (text[end] !== "\n" && text[end] !== "\r")) return false;
    const start = lineStartAt(text, end);
    return start > 0 && /^[ \t]*$/.test(text.slice(start, end));
  }

  /**
   * Where to read to next, before `limit`, so that the parser reads only the
   * blocks plainBlocks cannot draw: past the plain lines at the unfinished
   * text's start and the first block that is not plain, to the first line
   * past what was read (and at `least`) that may start a plain block after
   * a blank line, where that block is over (see endsAtBlankLine). Any prefix
   * of the text is read as the whole would be, so this only chooses which
   * prefixes are read; 0 when no such place comes before `limit`.
   */
  private afterBlocks(limit: number, least: number): number {
    if (this.table || this.fence) return 0;
    const text = this.text;
    let at = this.pos;
    let other = false;
    let blank = false;
    for (let line; (line = lineAt(text, at)) && line.next < limit; at = line.next) {
      const empty = line.end === at;
      const plainStart = !empty && plainLead.test(text.slice(at, Math.min(line.end, at + 2)));
      if (other && blank && plainStart && at > this.horizon && at >= least) return at;
      if (!empty && !plainStart) other = true;
      blank = empty;
    }
    return 0;
  }

  private reset() {
    this.moved = true;
    this.text = "";
    this.done = [];
    this.pos = 0;
    this.horizon = 0;
    this.defs = [];
    this.footnotes = false;
    this.table = null;
    this.fence = null;
    this.tail = [];
    this.defsShown = "";
  }

  private show(): MarkdownView {
    this.view = { pieces: this.tail.length ? [...this.done, ...this.tail] : this.done.slice(), finished: this.done.length, pending: this.text.slice(this.horizon) };
    return this.view;
  }

  private whole(text: string) {
    this.done = [];
    this.tail = [{ kind: "nodes", id: nextId++, hast: hastOf(parse(text)), source: text, defsText: "" }];
  }

  private defsText(): string {
    return this.defs.map((d) => d.text).join("");
  }

  private advance(text: string): void {
    const sure = lastCompleteLineStart(text);
    if (this.table) return this.advanceTable(text, sure);
    if (this.fence) return this.advanceFence(text, sure);
    this.plainBlocks(text, sure);
    const prefix = this.defsText();
    const base = this.pos;
    const tree = parse(prefix + text.slice(base));
    const at = (o: number) => o - prefix.length + base;
    const nodes = tree.children.filter((n) => offsetOf(n) >= prefix.length);
    let closed = 0;
    while (closed + 1 < nodes.length) {
      const node = nodes[closed];
      const next = nodes[closed + 1];
      if (at(offsetOf(next)) >= sure) break;
      // A definition's title may still follow on the next lines.
      if (node.type === "definition" && !/\n[ \t]*\r?\n|\r[ \t]*\r/.test(text.slice(at(endOf(node)), at(offsetOf(next))))) break;
      closed++;
    }
    // The last block is over for good as well when the text goes on with a
    // blank line and then a line that starts a heading or paragraph: no
    // block of these kinds goes on past that.
    const last = nodes[closed];
    if (closed === nodes.length - 1 && this.plainFollows(text) && endsAtBlankLine(last, text.slice(lineStartAt(text, at(offsetOf(last))), at(endOf(last))))) closed++;
    if (hasFootnotes(nodes)) {
      this.footnotes = true;
      return this.whole(text);
    }
    // Every definition of the text so far, for the references of every part.
    const defNodes = definitionsIn(tree.children);
    const rest = nodes.slice(closed);
    if (closed > 0) {
      const start = this.pos;
      this.pos = closed < nodes.length ? lineStartAt(text, at(offsetOf(nodes[closed]))) : text.length;
      const finished = nodes.slice(0, closed);
      this.defs.push(...definitionsIn(finished).map(defOf));
      this.done.push({ kind: "nodes", id: nextId++, hast: hastOf({ type: "root", children: [...defNodes, ...finished] }), source: text.slice(start, this.pos), defsText: "" });
    }
    const all = this.defs.concat(definitionsIn(rest).map(defOf));
    const added = this.done.at(-1);
    if (closed > 0 && added?.kind === "nodes") added.defsText = wantedDefs(added, all);
    this.refresh(all);
    const first = rest[0];
    if (first && rest.length === 1 && first.type === "table" && this.tryTable(text, sure, first, at)) return;
    if (first && rest.length === 1 && first.type === "code" && isFence(text.slice(lineStartAt(text, at(offsetOf(first))))) && this.tryFence(text, sure, first, at)) return;
    this.tail = rest.length ? [{ kind: "nodes", id: nextId++, hast: hastOf({ type: "root", children: [...defNodes, ...rest] }), source: "", defsText: "" }] : [];
  }

  /**
   * Finishes the plain blocks that start the unfinished text, up to its last
   * complete line. Each starts a document of its own as the text at `pos`
   * does for the parser, and none can refer to a definition.
   */
  private plainBlocks(text: string, sure: number): void {
    const start = this.pos;
    const blocks: ElementContent[] = [];
    let end = start;
    for (let at = start; ; ) {
      const line = lineAt(text, at);
      if (!line || line.next > sure) break;
      if (line.end === at) {
        at = line.next;
        continue;
      }
      // A paragraph is over for good at the blank line after it.
      const next = lineAt(text, line.next);
      const block = plainBlock(text.slice(at, line.end), next !== null && next.end === line.next);
      if (!block) break;
      if (blocks.length) blocks.push({ type: "text", value: "\n" });
      blocks.push(block);
      at = end = line.next;
    }
    if (!blocks.length) return;
    this.done.push({ kind: "nodes", id: nextId++, hast: { type: "root", children: blocks }, source: text.slice(start, end), defsText: "" });
    this.pos = end;
  }

  /** Finishes the plain rows at the start of a table's unfinished rows, up to the text's last complete line. */
  private plainRows(text: string, sure: number): void {
    const t = this.table!;
    const rows: Element[] = [];
    let at = t.rowsStart;
    for (let line; (line = lineAt(text, at)) && line.next <= sure; at = line.next) {
      const row = plainRow(text.slice(at, line.end), t.align);
      if (!row) break;
      rows.push(row);
    }
    if (!rows.length) return;
    t.piece = { ...t.piece, rows: [...t.piece.rows, { id: nextId++, rows, source: text.slice(t.rowsStart, at), defsText: "" }] };
    t.rowsStart = at;
  }

  /** Parses again the finished pieces that may use a definition they were not parsed with. */
  private refresh(all: Def[]) {
    const key = all.map((d) => d.text).join("");
    if (key === this.defsShown) return;
    this.defsShown = key;
    this.done = this.done.map((p) => {
      if (p.kind === "table") {
        let changed = false;
        const rows = p.rows.map((g) => {
          const wanted = wantedDefs(g, all);
          if (wanted === g.defsText) return g;
          changed = true;
          const body = rowsOf(hastOf(parse(wanted + p.headSource + g.source))).body;
          return { ...g, id: nextId++, rows: body, defsText: wanted };
        });
        return changed ? { ...p, rows } : p;
      }
      if (p.kind !== "nodes") return p;
      const wanted = wantedDefs(p, all);
      if (wanted === p.defsText) return p;
      return { ...p, id: nextId++, hast: hastOf(parse(wanted + p.source)), defsText: wanted };
    });
  }

  /** What follows a growing block that has ended but is not finished for good yet. */
  private after(tree: Root, node: RootContent): Piece[] {
    const rest = tree.children.slice(tree.children.indexOf(node) + 1);
    if (!rest.length) return [];
    return [{ kind: "nodes", id: nextId++, hast: hastOf({ type: "root", children: [...definitionsIn(tree.children), ...rest] }), source: "", defsText: "" }];
  }

  private tryTable(text: string, sure: number, table: Table, at: (o: number) => number): boolean {
    const prefix = this.defsText();
    if (table.children.length < 2 || at(endOf(table.children[1])) >= sure) return false;
    const rowsStart = lineStartAt(text, at(offsetOf(table.children[1])));
    const headSource = text.slice(this.pos, rowsStart);
    const headTree = parse(prefix + headSource);
    const { head } = rowsOf(hastOf({ type: "root", children: [...definitionsIn(headTree.children), headTree.children.at(-1)!] }));
    if (!head) return false;
    const cells = (head.children.find((c): c is Element => c.type === "element")?.children ?? []).filter((c): c is Element => c.type === "element");
    const align = cells.map((c) => (typeof c.properties.align === "string" ? c.properties.align : undefined));
    this.table = { piece: { kind: "table", id: nextId++, head, headSource, rows: [] }, headSource, rowsStart, align };
    this.advanceTable(text, sure);
    return true;
  }

  private advanceTable(text: string, sure: number): void {
    this.plainRows(text, sure);
    const t = this.table!;
    const defsText = this.defsText();
    const prefix = defsText + t.headSource;
    const rowsStart = t.rowsStart;
    const tree = parse(prefix + text.slice(rowsStart));
    const at = (o: number) => o - prefix.length + rowsStart;
    const table = tree.children.find((n) => n.type === "table" && offsetOf(n) >= defsText.length && offsetOf(n) < prefix.length) as Table | undefined;
    if (!table) {
      // Not one table any more: parse from the table's start as any block.
      this.table = null;
      return this.advance(text);
    }
    const after = tree.children[tree.children.indexOf(table) + 1];
    const over = after !== undefined && at(offsetOf(after)) < sure;
    const rows = table.children.slice(1);
    let finished = 0;
    while (finished < rows.length && (over || at(endOf(rows[finished])) < sure)) finished++;
    const hast = hastOf({ type: "root", children: [...definitionsIn(tree.children), table] });
    const body = rowsOf(hast).body;
    let piece = t.piece;
    if (finished > 0) {
      let end: number;
      if (finished < rows.length) end = lineStartAt(text, at(offsetOf(rows[finished])));
      else {
        // Past the last row's line ending.
        lineEnd.lastIndex = at(endOf(rows[finished - 1]));
        const m = lineEnd.exec(text);
        end = m ? m.index + m[0].length : text.length;
      }
      const group: RowGroup = { id: nextId++, rows: body.slice(0, finished), source: text.slice(rowsStart, end), defsText: "" };
      group.defsText = wantedDefs(group, this.defs.concat(definitionsIn(tree.children.slice(tree.children.indexOf(table) + 1)).map(defOf)));
      piece = { ...piece, rows: [...piece.rows, group] };
      t.piece = piece;
      t.rowsStart = end;
    }
    if (over) {
      this.done.push(piece);
      this.table = null;
      this.pos = lineStartAt(text, at(offsetOf(after)));
      return this.advance(text);
    }
    const growing = body.slice(finished);
    this.tail = [growing.length ? { ...piece, rows: [...piece.rows, { id: nextId++, rows: growing, source: "", defsText: "" }] } : piece, ...this.after(tree, table)];
  }

  private tryFence(text: string, sure: number, code: Code, at: (o: number) => number): boolean {
    const start = lineStartAt(text, at(offsetOf(code)));
    lineEnd.lastIndex = start;
    const m = lineEnd.exec(text);
    if (!m || m.index + m[0].length >= sure) return false;
    const contentStart = m.index + m[0].length;
    this.fence = {
      piece: { kind: "fence", id: nextId++, className: code.lang ? "language-" + code.lang : undefined, parts: [] },
      opening: text.slice(start, contentStart),
      contentStart,
    };
    this.advanceFence(text, sure);
    return true;
  }

  private advanceFence(text: string, sure: number): void {
    const f = this.fence!;
    const prefix = f.opening;
    const contentStart = f.contentStart;
    const tree = parse(prefix + text.slice(contentStart));
    const at = (o: number) => o - prefix.length + contentStart;
    const code = tree.children[0];
    if (!code || code.type !== "code") {
      this.fence = null;
      return this.advance(text);
    }
    const after = tree.children[1];
    // The value's lines, each with its line ending, one per source line.
    const lines = code.value.match(/[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+$/g) ?? [];
    if (after !== undefined && at(offsetOf(after)) < sure) {
      const piece: FencePiece = { ...f.piece, parts: [...f.piece.parts, code.value] };
      this.done.push(piece);
      this.fence = null;
      this.pos = lineStartAt(text, at(offsetOf(after)));
      return this.advance(text);
    }
    // Lines before the last complete one are content for good (the closing
    // fence, when it came, is that one or later).
    let complete = 0;
    lineEnd.lastIndex = contentStart;
    for (let m; (m = lineEnd.exec(text)) && m.index + m[0].length <= sure; ) complete++;
    complete = Math.min(complete, lines.length);
    if (complete > 0 && lines.length > complete) {
      const kept = lines.slice(0, complete).join("");
      f.piece = { ...f.piece, parts: [...f.piece.parts, kept] };
      f.contentStart = sure;
      const rest = lines.slice(complete).join("");
      this.tail = [{ ...f.piece, parts: [...f.piece.parts, rest] }];
      return;
    }
    this.tail = [{ ...f.piece, parts: [...f.piece.parts, code.value] }, ...this.after(tree, code)];
  }
}

/** The text cut into pieces the way a stream of it would be, all of it parsed. */
export function markdownPieces(text: string): Piece[] {
  const s = new MarkdownStream();
  let view = s.update(text);
  while (s.waiting) view = s.step();
  return view.pieces;
}
