import { describe, expect, it } from "vitest";
import type { ReactNode } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import type { Settings } from "../api/types";
import { createFakeApi, defaultSettings } from "../api/fake";
import { AppContext, type AppModel } from "../state/appModel";
import { searchActions, type SearchState } from "../lib/searchSettings";
import { ApprovalsBody, MemoryBody, WebSearchBody, WebSearchSection } from "./ToolSettings";

function withApp(node: ReactNode, over: Partial<AppModel> = {}) {
  const model = {
    api: createFakeApi(),
    meta: null,
    connections: [],
    settings: null,
    saveSettings: async () => {},
    providerOn: () => true,
    modelOn: () => true,
    models: [],
    ...over,
  } as unknown as AppModel;
  return renderToStaticMarkup(<AppContext.Provider value={model}>{node}</AppContext.Provider>);
}

const noop = () => {};
const settings = (over: Partial<Settings> = {}): Settings => ({ ...defaultSettings(), ...over });

function webSearch(over: Partial<Settings>, state: Partial<SearchState> = {}) {
  const full: SearchState = { typed: "", message: null, keys: [], chain: [], ...state };
  const actions = searchActions({ saveSettings: async () => {}, setSearchKey: async () => null, meta: async () => ({}) as never }, noop);
  return withApp(<WebSearchBody settings={settings(over)} state={full} onType={noop} actions={actions} />);
}

describe("approvals section", () => {
  it("warns only while everything is auto-approved", () => {
    const auto = withApp(<ApprovalsBody settings={settings({ approval_mode: "auto" })} onSave={noop} />);
    expect(auto).toContain("Agents with the Terminal tool can then run any command on this computer without asking");
    expect(auto).toMatch(/aria-pressed="true".*Auto-approve everything/);
    const asking = withApp(<ApprovalsBody settings={settings({ approval_mode: "ask_all" })} onSave={noop} />);
    expect(asking).not.toContain("Agents with the Terminal tool");
  });
});

describe("memory section", () => {
  it("marks the pill of the stored threshold and none for another value", () => {
    const html = (tokens: number) => withApp(<MemoryBody settings={settings({ compress_after_tokens: tokens })} onSave={noop} />);
    expect(html(32000)).toMatch(/aria-pressed="true">~32k tokens</);
    expect(html(16000)).not.toMatch(/ts-pill selected/);
    expect(html(0)).toMatch(/aria-pressed="true">Never</);
  });
  it("says Auto summaries are routed", () => {
    expect(withApp(<MemoryBody settings={settings()} onSave={noop} />)).toContain(" routed like any summarising task");
    const pinned = withApp(<MemoryBody settings={settings({ compression_model: { provider_id: "p", model: "m" } })} onSave={noop} />);
    expect(pinned).not.toContain("routed like any summarising task");
  });
});

describe("web search section", () => {
  it("renders nothing before the settings load", () => {
    expect(withApp(<WebSearchSection />)).toBe("");
  });

  it("shows Automatic with its hint for an unknown stored provider", () => {
    const html = webSearch({ search_provider: "bing" as never });
    expect(html).toMatch(/aria-pressed="true"><span>Automatic</);
    expect(html).toContain("signed in to ollama.com (no key needed)");
    expect(html).not.toContain('type="password"');
  });

  it("a keyed provider without a key asks for one and warns", () => {
    const html = webSearch({ search_provider: "tavily" });
    expect(html).toContain('placeholder="API key"');
    expect(html).toMatch(/<button[^>]*disabled=""[^>]*>Save key/);
    expect(html).not.toContain(">Remove<");
    expect(html).toContain("Until this is set up, agents use the automatic order below.");
  });

  it("a stored key marks the tile, offers removal and clears the warning", () => {
    const html = webSearch({ search_provider: "tavily" }, { keys: ["tavily"], message: "Saved.", typed: "x", chain: ["Tavily", "DuckDuckGo"] });
    expect(html).toContain("Tavily</span><span class=\"ts-key-set\">key set</span>");
    expect(html).toContain('placeholder="Key saved. Paste a new one to replace it"');
    expect(html).toContain(">Remove<");
    expect(html).toContain(">Saved.<");
    expect(html).not.toContain("Until this is set up");
    expect(html).toMatch(/<button type="button" class="ts-btn-primary">Save key/);
    expect(html).toContain("Order agents try: <span class=\"tone-muted\">Tavily → DuckDuckGo</span>");
  });

  it("SearXNG warns until it has an address", () => {
    expect(webSearch({ search_provider: "searxng" })).toContain("Until this is set up");
    const set = webSearch({ search_provider: "searxng", searxng_url: "http://localhost:8888" });
    expect(set).toContain('value="http://localhost:8888"');
    expect(set).not.toContain("Until this is set up");
    expect(set).not.toContain("Order agents try");
  });
});
