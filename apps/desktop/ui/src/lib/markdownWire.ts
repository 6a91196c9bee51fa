/**
 * A streamed reply's markdown parsed in a worker: the same MarkdownStream as
 * on the page, fed the same texts, so the page draws the very pieces it would
 * have parsed itself, without spending its own thread on the parser.
 *
 * The worker sends each view it reaches. A piece, a table's head or a group
 * of its rows that was sent before goes again as its handle only, and the
 * page gives back the object it made of it then: a piece that did not change
 * keeps its identity, so the page draws it once, as it would have.
 */
import { MarkdownStream, STEP_CHARS, type MarkdownView, type Piece, type RowGroup, type TablePiece } from "./markdownBlocks";
import type { Element } from "hast";

/** An object sent before (its handle) or for the first time (its handle and value). */
export type Ref<T> = number | { h: number; v: T };
export type WirePiece = Exclude<Piece, TablePiece> | (Omit<TablePiece, "head" | "rows"> & { head: Ref<Element>; rows: Ref<RowGroup>[] });

/** The page's words to the worker. `gen` counts the texts that did not continue the one before. */
export type ToWorker =
  | { stream: number; gen: number; text: string }
  | { stream: number; gen: number; append: string }
  | { stream: number; drop: true };

/** A view the worker reached: its pieces, and how much of the text it had (`length`) it has parsed. */
export interface FromWorker {
  stream: number;
  gen: number;
  pieces: Ref<WirePiece>[];
  finished: number;
  horizon: number;
  length: number;
}

let nextHandle = 1;

/**
 * How much text each view adds at most: the page draws as many views at a
 * time as fit its drawing budget, so smaller views let it fill the budget
 * more closely (a table's rows cost their layout as they come).
 */
const VIEW_CHARS = 4096;
/** How long the worker parses before it takes in newer text. */
const TASK_MS = 12;

/**
 * The worker's side of one stream's handles. Both sides keep the objects of
 * the last view only (with a table that is kept, its head and rows): a
 * growing block is a new object in every view, and what was replaced is
 * not kept for as long as the reply streams. An object named again after a
 * view without it goes in full once more.
 */
class Encoder {
  private sent = new Map<object, number>();
  pieces(view: MarkdownView): Ref<WirePiece>[] {
    const keep = new Map<object, number>();
    const ref = <T extends object, W>(o: T, value: () => W): Ref<W> => {
      const h = this.sent.get(o);
      if (h !== undefined) {
        keep.set(o, h);
        return h;
      }
      const fresh = nextHandle++;
      keep.set(o, fresh);
      return { h: fresh, v: value() };
    };
    const out = view.pieces.map((p) => {
      const r = ref<Piece, WirePiece>(p, () =>
        p.kind === "table" ? { ...p, head: ref(p.head, () => p.head), rows: p.rows.map((g) => ref(g, () => g)) } : p,
      );
      if (typeof r === "number" && p.kind === "table") {
        ref(p.head, () => p.head);
        for (const g of p.rows) ref(g, () => g);
      }
      return r;
    });
    this.sent = keep;
    return out;
  }
}

/** The page's side of one stream's handles, kept as the worker keeps them. */
export class Decoder {
  private objects = new Map<number, unknown>();
  private handles = new WeakMap<object, number>();
  pieces(refs: Ref<WirePiece>[]): Piece[] {
    const keep = new Map<number, unknown>();
    const take = <W, T extends object>(r: Ref<W>, make: (v: W) => T): T => {
      if (typeof r === "number") {
        if (!this.objects.has(r)) throw new Error("markdown worker named an unknown handle " + r);
        const o = this.objects.get(r) as T;
        keep.set(r, o);
        return o;
      }
      const o = make(r.v);
      keep.set(r.h, o);
      this.handles.set(o, r.h);
      return o;
    };
    const out = refs.map((r) => {
      const p = take<WirePiece, Piece>(r, (w) =>
        w.kind === "table" ? { ...w, head: take(w.head, (v) => v), rows: w.rows.map((g) => take(g, (v) => v)) } : w,
      );
      if (typeof r === "number" && p.kind === "table") {
        for (const o of [p.head, ...p.rows]) keep.set(this.handles.get(o)!, o);
      }
      return p;
    });
    this.objects = keep;
    return out;
  }
}

interface Stream {
  md: MarkdownStream;
  text: string;
  gen: number;
  enc: Encoder;
  scheduled: boolean;
}

/**
 * The worker's streams. Each text it is given is parsed a step at a time,
 * a view sent after each step, and newer text taken in between the tasks.
 */
export class MarkdownService {
  private streams = new Map<number, Stream>();
  constructor(
    private post: (m: FromWorker) => void,
    private later: (fn: () => void) => void = (fn) => setTimeout(fn, 0),
  ) {}

  take(m: ToWorker) {
    if ("drop" in m) {
      this.streams.delete(m.stream);
      return;
    }
    let s = this.streams.get(m.stream);
    if ("text" in m) {
      if (!s) this.streams.set(m.stream, (s = { md: new MarkdownStream(), text: "", gen: m.gen, enc: new Encoder(), scheduled: false }));
      s.text = m.text;
    } else {
      if (!s) return;
      s.text += m.append;
    }
    s.gen = m.gen;
    this.schedule(m.stream, s);
  }

  /**
   * Parses `text` a few times over, a step per task, sending nothing: the
   * parser runs several times faster once the engine has compiled it, and
   * a reply that comes at once should not wait for that. Once the page
   * asks for a reply, that parsing warms the parser instead.
   */
  warm(text: string, rounds: number) {
    let round = 0;
    const md = new MarkdownStream();
    const step = () => {
      if (round >= rounds || this.streams.size) return;
      if (md.text !== text) md.update(text);
      else if (md.waiting) md.step(STEP_CHARS);
      if (!md.waiting) {
        round++;
        md.update("");
      }
      this.later(step);
    };
    this.later(step);
  }

  private schedule(id: number, s: Stream) {
    if (s.scheduled) return;
    s.scheduled = true;
    this.later(() => {
      s.scheduled = false;
      if (this.streams.get(id) !== s) return;
      // Several views per task: a task's turn costs more than a view (a
      // timer nested this deep waits at least 4 ms), and the page gets
      // them as one burst all the same.
      const until = performance.now() + TASK_MS;
      do {
        const view = s.md.text === s.text ? s.md.step(VIEW_CHARS) : s.md.update(s.text, VIEW_CHARS);
        this.post({ stream: id, gen: s.gen, pieces: s.enc.pieces(view), finished: view.finished, horizon: s.text.length - view.pending.length, length: s.text.length });
      } while (s.md.waiting && performance.now() < until);
      if (s.md.waiting) this.schedule(id, s);
    });
  }
}
