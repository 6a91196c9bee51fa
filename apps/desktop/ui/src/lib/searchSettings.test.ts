import { describe, expect, it } from "vitest";
import type { Meta, SearchProvider, Settings } from "../api/types";
import { defaultSettings } from "../api/fake";
import { chosenProvider, searchActions, searchNotReady, type SearchState } from "./searchSettings";

const baseSettings: Settings = defaultSettings();

/** A host that records calls in order and can be told to fail one kind. */
function harness(fail: { save?: boolean; key?: boolean; meta?: boolean } = {}) {
  const calls: string[] = [];
  const saved: Settings[] = [];
  let chain = ["DuckDuckGo", "Wikipedia"];
  let state: SearchState = { typed: "  typed  ", message: null, keys: [], chain: ["old"] };
  const actions = searchActions(
    {
      saveSettings: async (s) => {
        calls.push("save");
        if (fail.save) throw new Error("disk full");
        saved.push(s);
      },
      setSearchKey: async (p: SearchProvider, k: string | null) => {
        calls.push("key " + p + " " + JSON.stringify(k));
        if (fail.key) throw "secret store locked";
        chain = k ? [p, ...chain] : chain.filter((c) => c !== p);
        return null;
      },
      meta: async () => {
        calls.push("meta");
        if (fail.meta) throw "gone";
        return { search_chain: chain } as Meta;
      },
    },
    (change) => (state = change(state)),
  );
  return { actions, calls, saved, state: () => state };
}

describe("web search settings", () => {
  it("shows Automatic for a provider it does not know", () => {
    expect(chosenProvider("bing").key).toBe("auto");
    expect(chosenProvider("tavily").label).toBe("Tavily");
  });

  it("is not ready while the chosen provider lacks its key or address", () => {
    const cases: [SearchProvider, string[], string | null, boolean][] = [
      ["auto", [], null, false],
      ["tavily", [], null, true],
      ["tavily", ["tavily"], null, false],
      ["brave", ["tavily"], null, true],
      ["searxng", [], null, true],
      ["searxng", [], "", true],
      ["searxng", [], "http://localhost:8888", false],
    ];
    for (const [key, keys, url, expected] of cases) expect(searchNotReady(key, keys, url), key + " " + keys + " " + url).toBe(expected);
  });

  it("choosing a tile clears the typed key, saves, then refreshes the order", async () => {
    const h = harness();
    await h.actions.choose(baseSettings, "brave");
    expect(h.calls).toEqual(["save", "meta"]);
    expect(h.saved[0].search_provider).toBe("brave");
    expect(h.state()).toMatchObject({ typed: "", message: null, chain: ["DuckDuckGo", "Wikipedia"] });
  });

  it("saves a trimmed key once and says so", async () => {
    const h = harness();
    await h.actions.saveKey("tavily", "  tk  ");
    await h.actions.saveKey("tavily", "tk2");
    expect(h.calls).toEqual(['key tavily "tk"', "meta", 'key tavily "tk2"', "meta"]);
    expect(h.state()).toMatchObject({ keys: ["tavily"], typed: "", message: "Saved." });
    expect(h.state().chain[0]).toBe("tavily");
  });

  it("never sends a key of spaces only", async () => {
    const h = harness();
    await h.actions.saveKey("brave", "   ");
    expect(h.calls).toEqual([]);
  });

  it("removes a key and says so", async () => {
    const h = harness();
    await h.actions.saveKey("brave", "bk");
    await h.actions.removeKey("brave");
    expect(h.calls.slice(2)).toEqual(["key brave null", "meta"]);
    expect(h.state()).toMatchObject({ keys: [], message: "Key removed." });
  });

  it("a failed key call changes nothing", async () => {
    const h = harness({ key: true });
    await h.actions.saveKey("ollama", "k");
    expect(h.state()).toEqual({ typed: "  typed  ", message: null, keys: [], chain: ["old"] });
    await h.actions.removeKey("ollama");
    expect(h.state().message).toBeNull();
    expect(h.calls).not.toContain("meta");
  });

  it("a failed refresh keeps the previous order", async () => {
    const h = harness({ meta: true });
    await h.actions.saveKey("ollama", "k");
    expect(h.state()).toMatchObject({ message: "Saved.", chain: ["old"] });
  });

  it("stores the SearXNG address as typed and null when emptied", async () => {
    const h = harness();
    await h.actions.editSearxng(baseSettings, "http://h");
    await h.actions.editSearxng(baseSettings, "");
    expect(h.saved.map((s) => s.searxng_url)).toEqual(["http://h", null]);
    expect(h.calls).toEqual(["save", "meta", "save", "meta"]);
  });
});
