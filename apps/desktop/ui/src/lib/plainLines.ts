/**
 * Lines whose markdown is plain enough to be drawn without the parser: a
 * table row, a one-line paragraph or an ATX heading holding only text,
 * `**strong**` words and `code` spans in their simplest forms. Long answers
 * are mostly such lines, and the parser reads a table row about five times
 * slower than prose, so these are turned into the parser's own tree
 * directly. Anything that could mean more (a character that may open a
 * construct, an address the autolinker would take, delimiters whose
 * flanking depends on their neighbours) is left to the parser: every
 * function here answers null rather than guess.
 */
import type { Element, ElementContent, Text } from "hast";

// Characters that never start or end an inline construct here. The rest
// (emphasis and strikethrough marks, escapes, brackets, HTML, entities,
// pipes, an address's "@", control characters) send the line to the parser.
const plainText = /^[^*_`~\\[\]<>&|@\u0000-\u001f\u007f]*$/;
// What the literal autolinker would turn into a link.
const addressLike = /www\.|:\/\//i;
const edgeSpace = /^\s|\s$/;

const text = (value: string): Text => ({ type: "text", value });
const element = (tagName: string, children: ElementContent[], properties: Element["properties"] = {}): Element => ({ type: "element", tagName, properties, children });

/** The tree of inline content with no space at either end, or null when it is not plain. */
export function plainInline(s: string): ElementContent[] | null {
  if (addressLike.test(s)) return null;
  const out: ElementContent[] = [];
  let run = 0;
  const flush = (to: number) => {
    if (to > run) {
      const t = s.slice(run, to);
      if (!plainText.test(t)) return false;
      out.push(text(t));
    }
    return true;
  };
  for (let i = 0; i < s.length; ) {
    const c = s[i];
    if (c === "`") {
      // A code span of single backticks whose content has no space at its
      // ends (the parser would strip one) and nothing an escape could touch.
      const end = s.indexOf("`", i + 1);
      if (end < 0 || end === i + 1 || s[end + 1] === "`") return null;
      const value = s.slice(i + 1, end);
      if (value[0] === " " || value.endsWith(" ") || /[\\|\u0000-\u001f]/.test(value)) return null;
      if (!flush(i)) return null;
      out.push(element("code", [text(value)]));
      i = run = end + 1;
    } else if (c === "*") {
      // Strong between spaces (or the ends), so that both runs flank their
      // words whatever the words are.
      if (s[i + 1] !== "*" || (i > 0 && s[i - 1] !== " ")) return null;
      const end = s.indexOf("**", i + 2);
      if (end < 0) return null;
      const value = s.slice(i + 2, end);
      if (!value || edgeSpace.test(value) || !plainText.test(value)) return null;
      if (end + 2 < s.length && s[end + 2] !== " ") return null;
      if (!flush(i)) return null;
      out.push(element("strong", [text(value)]));
      i = run = end + 2;
    } else i++;
  }
  return flush(s.length) ? out : null;
}

/** A body row `| a | b |` of a table whose columns are aligned as given, or null. */
export function plainRow(line: string, align: (string | undefined)[]): Element | null {
  if (line.length < 2 || line[0] !== "|" || !line.endsWith("|")) return null;
  const cells = line.slice(1, -1).split("|");
  const tds: Element[] = [];
  for (let i = 0; i < align.length; i++) {
    const cell = cells[i];
    let children: ElementContent[] = [];
    if (cell !== undefined) {
      if (cell.includes("\t")) return null;
      // The parser trims spaces and tabs only.
      const content = cell.replace(/^ +| +$/g, "");
      if (edgeSpace.test(content)) return null;
      if (content) {
        const inline = plainInline(content);
        if (!inline) return null;
        children = inline;
      }
    }
    tds.push(element("td", children, align[i] ? { align: align[i] } : {}));
  }
  // Cells past the head's are dropped, but must still be plain.
  for (let i = align.length; i < cells.length; i++) {
    const content = cells[i].replace(/^ +| +$/g, "");
    if (cells[i].includes("\t") || edgeSpace.test(content) || (content && !plainInline(content))) return null;
  }
  const children: ElementContent[] = [text("\n")];
  tds.forEach((td, i) => children.push(...(i ? [text("\n"), td] : [td])));
  if (tds.length) children.push(text("\n"));
  return element("tr", children);
}

const heading = /^(#{1,6}) (?! )(.*[^ #])$/;
const paragraphStart = /^\p{L}/u;

/**
 * A line that is a block on its own: an ATX heading, or (when `closed`, the
 * next line being blank) a paragraph. Null when the parser must read it.
 */
export function plainBlock(source: string, closed: boolean): Element | null {
  // Spaces at the end of the line are not part of the block's content.
  const line = source.replace(/ +$/, "");
  const h = heading.exec(line);
  if (h) {
    const inline = plainInline(h[2]);
    return inline && element("h" + h[1].length, inline);
  }
  if (!closed || !paragraphStart.test(line) || edgeSpace.test(line)) return null;
  const inline = plainInline(line);
  return inline && element("p", inline);
}
