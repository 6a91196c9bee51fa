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

/** The worker's side of one stream's handles. */
class Encoder {
  private sent = new WeakMap<object, number>();
  ref<T extends object, W>(o: T, value: () => W): Ref<W> {
    const h = this.sent.get(o);
    if (h !== undefined) return h;
    const fresh = nextHandle++;
    this.sent.set(o, fresh);
    return { h: fresh, v: value() };
  }
  pieces(view: MarkdownView): Ref<WirePiece>[] {
    return view.pieces.map((p) =>
      this.ref<Piece, WirePiece>(p, () =>
        p.kind === "table" ? { ...p, head: this.ref(p.head, () => p.head), rows: p.rows.map((g) => this.ref(g, () => g)) } : p,
      ),
    );
  }
}

/**
 * The page's side of one stream's handles. It keeps every object it was
 * sent while the stream lasts: the worker may name any that it still holds.
 */
export class Decoder {
  private objects = new Map<number, unknown>();
  private take<W, T>(r: Ref<W>, make: (v: W) => T): T {
    if (typeof r === "number") {
      if (!this.objects.has(r)) throw new Error("markdown worker named an unknown handle " + r);
      return this.objects.get(r) as T;
    }
    const o = make(r.v);
    this.objects.set(r.h, o);
    return o;
  }
  pieces(refs: Ref<WirePiece>[]): Piece[] {
    return refs.map((r) =>
      this.take<WirePiece, Piece>(r, (p) =>
        p.kind === "table"
          ? { ...p, head: this.take(p.head, (v) => v), rows: p.rows.map((g) => this.take(g, (v) => v)) }
          : p,
      ),
    );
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
 * a view sent after each step, and newer text taken in between the steps.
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
      const view = s.md.text === s.text ? s.md.step(STEP_CHARS) : s.md.update(s.text);
      this.post({ stream: id, gen: s.gen, pieces: s.enc.pieces(view), finished: view.finished, horizon: s.text.length - view.pending.length, length: s.text.length });
      if (s.md.waiting) this.schedule(id, s);
    });
  }
}
