import { afterEach, describe, expect, it } from "vitest";
import { applyTheme, readTheme } from "./theme";

// Just enough of the browser for the theme functions.
function fakeStorage(value: string | null, broken = false) {
  (globalThis as { localStorage?: unknown }).localStorage = {
    getItem: () => {
      if (broken) throw new Error("denied");
      return value;
    },
  };
}

afterEach(() => {
  delete (globalThis as { localStorage?: unknown }).localStorage;
  delete (globalThis as { document?: unknown }).document;
});

describe("theme preference", () => {
  const cases: [string | null, boolean, string][] = [
    ["dark", false, "dark"],
    ["light", false, "light"],
    ["system", false, "system"],
    ["Dark", false, "system"],
    ["", false, "system"],
    [null, false, "system"],
    ["dark", true, "system"],
  ];
  for (const [stored, broken, want] of cases) {
    it(JSON.stringify(stored) + (broken ? " (storage unreadable)" : ""), () => {
      fakeStorage(stored, broken);
      expect(readTheme()).toBe(want);
    });
  }

  it("system removes the attribute instead of setting it", () => {
    const attrs = new Map<string, string>();
    (globalThis as { document?: unknown }).document = {
      documentElement: { setAttribute: (k: string, v: string) => attrs.set(k, v), removeAttribute: (k: string) => attrs.delete(k) },
    };
    applyTheme("dark");
    expect(attrs.get("data-theme")).toBe("dark");
    applyTheme("system");
    expect(attrs.has("data-theme")).toBe(false);
  });
});
