/**
 * Cuts a markdown text into pieces that render, one after the other, exactly
 * as the whole text does: a streamed reply then parses only its last piece
 * when it grows, not everything before it again.
 *
 * A cut goes only before a line that starts at the margin with a character
 * that cannot continue anything above it, right after a blank line, outside a
 * fenced code block. Texts whose parts reach across the whole text (link
 * reference and footnote definitions) and raw HTML blocks that may hold blank
 * lines are not cut from there on. Missing a possible cut only costs time.
 */

// Lines that after a blank line could still belong to a list, a quote, a
// table or an indented block above.
const continues = /^[\s\-*+>|]|^\d{1,9}[.)]/;
const definition = /^ {0,3}\[[^\]\n]+\]:/m;
// Raw HTML blocks of the kinds that run on over blank lines.
const htmlBlock = /^ {0,3}<(?:script|pre|style|textarea|!|\?)/i;
const fence = /^( {0,3})(`{3,}|~{3,})(.*)$/;

/**
 * Pieces shorter than this take in what follows them: each piece costs the
 * parser a start of its own, so a long answer in few pieces parses faster,
 * while the last piece, the one that grows, stays short.
 */
export const BLOCK_CHARS = 1024;

export function markdownBlocks(text: string, least = BLOCK_CHARS): string[] {
  if (definition.test(text)) return [text];
  const blocks: string[] = [];
  let start = 0;
  let open: { mark: string; size: number } | null = null;
  let blankBefore = false;
  for (let pos = 0; pos < text.length; ) {
    let end = text.indexOf("\n", pos);
    if (end < 0) end = text.length;
    const line = text.slice(pos, end);
    const blank = line.trim() === "";
    const f = fence.exec(line);
    if (open) {
      if (f && f[2][0] === open.mark && f[2].length >= open.size && f[3].trim() === "") open = null;
    } else {
      if (blankBefore && !blank && pos - start >= Math.max(1, least) && !continues.test(line)) {
        blocks.push(text.slice(start, pos));
        start = pos;
      }
      const isFence = f !== null && !(f[2][0] === "`" && f[3].includes("`"));
      // An indented fence may sit in a list item whose end would end it too,
      // and the HTML kinds above run past blank lines: from such a line on
      // the text stays in one piece.
      if ((isFence && f[1] !== "") || htmlBlock.test(line)) {
        blocks.push(text.slice(start));
        return blocks;
      }
      if (isFence) open = { mark: f[2][0], size: f[2].length };
    }
    blankBefore = blank;
    pos = end + 1;
  }
  if (start < text.length || blocks.length === 0) blocks.push(text.slice(start));
  return blocks;
}
