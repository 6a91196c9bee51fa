import { describe, expect, it } from "vitest";
import { avatarGlyph, glyphPattern, highlightPixel, nameHash, PIXEL_FONT } from "./avatar";

describe("avatar glyph", () => {
  const cases: { name: string; agent: { name: string; avatar?: string }; glyph: string }[] = [
    { name: "first letter of the name", agent: { name: "atlas" }, glyph: "A" },
    { name: "own glyph wins", agent: { name: "atlas", avatar: "glyph:7" }, glyph: "7" },
    { name: "a glyph outside the font falls back to the name", agent: { name: "Bea", avatar: "glyph:!" }, glyph: "B" },
    { name: "skips characters outside the font", agent: { name: "  ¿Óscar" }, glyph: "S" },
    { name: "nothing usable", agent: { name: "?!" }, glyph: "?" },
    { name: "empty", agent: { name: "" }, glyph: "?" },
  ];
  for (const c of cases) it(c.name, () => expect(avatarGlyph(c.agent)).toBe(c.glyph));
});

describe("avatar pattern and highlight", () => {
  it("hashes names the stated way", () => {
    expect(nameHash("")).toBe(7);
    expect(nameHash("?")).toBe(280);
    expect(nameHash("a very long agent name that wraps the hash around")).toBeLessThan(2 ** 32);
  });

  const cases: { name: string; agent: { name: string; avatar?: string }; rows: string[]; lit: { row: number; col: number } | null }[] = [
    { name: "A", agent: { name: "a" }, rows: PIXEL_FONT.A, lit: { row: 2, col: 1 } },
    { name: "O ties left", agent: { name: "O" }, rows: PIXEL_FONT.O, lit: { row: 2, col: 0 } },
    { name: "the name ?", agent: { name: "?" }, rows: ["....", ".##.", "#..#", "....", "#..#"], lit: { row: 1, col: 1 } },
    { name: "the empty name", agent: { name: "" }, rows: ["####", "#..#", "....", "....", "...."], lit: { row: 1, col: 0 } },
    { name: "digit 7", agent: { name: "x", avatar: "glyph:7" }, rows: PIXEL_FONT["7"], lit: { row: 2, col: 2 } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const rows = glyphPattern(c.agent);
      expect(rows).toEqual(c.rows);
      expect(highlightPixel(rows)).toEqual(c.lit);
    });
  }

  it("a pattern without lit pixels has no highlight", () => {
    expect(highlightPixel(["....", "....", "....", "....", "...."])).toBeNull();
  });

  it("every font glyph is five rows of four", () => {
    expect(Object.keys(PIXEL_FONT)).toHaveLength(36);
    for (const rows of Object.values(PIXEL_FONT)) expect(rows.map((r) => r.length)).toEqual([4, 4, 4, 4, 4]);
  });
});
