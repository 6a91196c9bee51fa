export const AVATAR_COLOURS = ["#305AFF", "#F5B83D", "#3ECF8E", "#2DD4BF", "#F06A6A", "#8B7BFF", "#FF7AC6", "#A2A6B0"];

const rows = (s: string) => s.split(" ");

export const PIXEL_FONT: Record<string, string[]> = {
  A: rows(".##. #..# #### #..# #..#"),
  B: rows("###. #..# ###. #..# ###."),
  C: rows(".### #... #... #... .###"),
  D: rows("###. #..# #..# #..# ###."),
  E: rows("#### #... ###. #... ####"),
  F: rows("#### #... ###. #... #..."),
  G: rows(".### #... #.## #..# .###"),
  H: rows("#..# #..# #### #..# #..#"),
  I: rows("#### .##. .##. .##. ####"),
  J: rows("...# ...# ...# #..# .##."),
  K: rows("#..# #.#. ##.. #.#. #..#"),
  L: rows("#... #... #... #... ####"),
  M: rows("#..# #### #### #..# #..#"),
  N: rows("#..# ##.# #.## #..# #..#"),
  O: rows(".##. #..# #..# #..# .##."),
  P: rows("###. #..# ###. #... #..."),
  Q: rows(".##. #..# #..# #.## .###"),
  R: rows("###. #..# ###. #.#. #..#"),
  S: rows(".### #... .##. ...# ###."),
  T: rows("#### .##. .##. .##. .##."),
  U: rows("#..# #..# #..# #..# .##."),
  V: rows("#..# #..# #..# .##. .##."),
  W: rows("#..# #..# #### #### #..#"),
  X: rows("#..# #..# .##. #..# #..#"),
  Y: rows("#..# #..# .##. .##. .##."),
  Z: rows("#### ...# .##. #... ####"),
  "0": rows(".##. #.## ##.# #..# .##."),
  "1": rows(".##. ###. .##. .##. ####"),
  "2": rows("###. ...# .##. #... ####"),
  "3": rows("###. ...# .##. ...# ###."),
  "4": rows("#..# #..# #### ...# ...#"),
  "5": rows("#### #... ###. ...# ###."),
  "6": rows(".##. #... ###. #..# .##."),
  "7": rows("#### ...# ..#. .#.. .#.."),
  "8": rows(".##. #..# .##. #..# .##."),
  "9": rows(".##. #..# .### ...# .##."),
};

export interface AvatarLike {
  name: string;
  avatar?: string;
  color?: string;
}

function firstInFont(text: string): string | undefined {
  return Array.from(text.toUpperCase()).find((ch) => PIXEL_FONT[ch]);
}

export function avatarGlyph(agent: AvatarLike): string {
  const own = agent.avatar?.startsWith("glyph:") ? agent.avatar.slice(6) : "";
  return firstInFont(own) ?? firstInFont(agent.name) ?? "?";
}

export function nameHash(name: string): number {
  let h = 7;
  for (const ch of name) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return h;
}

export function glyphPattern(agent: AvatarLike): string[] {
  const glyph = avatarGlyph(agent);
  if (PIXEL_FONT[glyph]) return PIXEL_FONT[glyph];
  const h = nameHash(agent.name);
  const out: string[] = [];
  for (let r = 0; r < 5; r++) {
    const a = (h >>> (2 * r)) & 1 ? "#" : ".";
    const b = (h >>> (2 * r + 1)) & 1 ? "#" : ".";
    out.push(a + b + b + a);
  }
  return out;
}

/** The lit pixel nearest the grid's centre; ties go to the first in reading order. */
export function highlightPixel(pattern: string[]): { row: number; col: number } | null {
  let best: { row: number; col: number; d: number } | null = null;
  pattern.forEach((line, row) =>
    Array.from(line).forEach((ch, col) => {
      if (ch !== "#") return;
      const d = (col - 1.5) ** 2 + (row - 2) ** 2;
      if (!best || d < best.d - 1e-9) best = { row, col, d };
    }),
  );
  return best ? { row: (best as { row: number }).row, col: (best as { col: number }).col } : null;
}

export const AVATAR_GEOMETRY = (() => {
  const c = 28 / (5 + 4 * 0.4);
  const gap = 0.4 * c;
  const width = 4 * c + 3 * gap;
  return { c, gap, left: (40 - width) / 2, top: 6, radius: 0.14 * c };
})();
