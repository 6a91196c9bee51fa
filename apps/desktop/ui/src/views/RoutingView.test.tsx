import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { createFakeApi, defaultSettings } from "../api/fake";
import type { Classification, Meta, RouteDecision, Settings } from "../api/types";
import { AppContext, type AppModel } from "../state/appModel";
import {
  CategoryPreferenceRow,
  RouteResult,
  RoutingView,
  complexityWidth,
  entryName,
  movePreference,
  routeTest,
  routerInstalled,
  withCategoryList,
  withPreference,
  withoutPreference,
  type TesterState,
} from "./RoutingView";

function decision(classification: Classification | null, fallbacks: string[] = []): RouteDecision {
  return {
    chosen: { provider_id: "p", model: "big" },
    chosen_name: "Big Model",
    fallbacks: fallbacks.map((model) => ({ provider_id: "p", model })),
    classification,
    reason: "",
    pinned: false,
  };
}

const meta = (classifiers: string[]): Meta => ({ classifiers, openai_presets: [], workspaces_root: "", search_keys: [], search_chain: [] });

function withApp(node: React.ReactNode, over: Partial<AppModel> = {}): string {
  const model = {
    api: createFakeApi(),
    meta: null,
    connections: [],
    connectionsLoading: false,
    refreshConnections: async () => {},
    settings: defaultSettings(),
    saveSettings: async () => {},
    chats: [],
    refreshChats: async () => {},
    agents: [],
    refreshAgents: async () => {},
    providerOn: () => true,
    modelOn: () => true,
    models: [],
    ...over,
  } as AppModel;
  return renderToStaticMarkup(<AppContext.Provider value={model}>{node}</AppContext.Provider>);
}

describe("route tester", () => {
  const run = (outcome: RouteDecision | Error) => {
    const sent: string[] = [];
    const states: TesterState[] = [];
    let state: TesterState = { result: decision(null, ["old"]), error: null, busy: false };
    const go = async (text: string) => {
      await routeTest(
        text,
        async (t) => {
          sent.push(t);
          if (outcome instanceof Error) throw outcome;
          return outcome;
        },
        (patch) => {
          state = { ...state, ...patch };
          states.push(state);
        },
      );
      return state;
    };
    return { go, sent, states };
  };

  it("sends nothing for a blank prompt and the prompt as typed otherwise", async () => {
    const t = run(decision(null));
    await t.go("   ");
    expect(t.sent).toEqual([]);
    expect(t.states).toEqual([]);
    await t.go("  sort a list  ");
    expect(t.sent).toEqual(["  sort a list  "]);
    expect(t.states[0].busy).toBe(true);
  });

  it("keeps the previous result when the preview fails", async () => {
    const t = run(new Error("No enabled model can handle this request. Check Connections."));
    const end = await t.go("hi");
    expect(end.error).toBe("No enabled model can handle this request. Check Connections.");
    expect(end.result?.fallbacks[0].model).toBe("old");
    expect(end.busy).toBe(false);
  });
});

describe("route result", () => {
  const tarsi: Classification = { category: "code", confidence: 0.874, complexity: 2.5, backend: "tarsi", latency_ms: 12 };
  it("shows the model, the fallbacks and the classification", () => {
    const html = renderToStaticMarkup(<RouteResult result={decision(tarsi, ["mid", "small"])} />);
    expect(html).toContain("Goes to");
    expect(html).toContain("Big Model");
    expect(html).toContain("then mid, small");
    expect(html).toContain("Router model · 12 ms");
    expect(html).toContain("Code<span class=\"tone-faint\"> (87%)</span>");
    expect(html).toContain("width:62.5%");
    expect(html).toContain(">hard<");
  });
  it("leaves out what the decision does not have", () => {
    const html = renderToStaticMarkup(<RouteResult result={decision(null)} />);
    expect(html).not.toContain("Router model");
    expect(html).not.toContain("then ");
    const other = renderToStaticMarkup(<RouteResult result={decision({ ...tarsi, backend: "rules", complexity: 4.6, category: "nope" })} />);
    expect(other).not.toContain("%)");
    expect(other).toContain(">expert<");
    expect(complexityWidth(4)).toBe("100%");
  });
});

describe("preferred models", () => {
  it("edits a list", () => {
    const list = ["p/a", "p/b", "p/c"];
    expect(movePreference(list, 0, 1)).toEqual(["p/b", "p/a", "p/c"]);
    expect(movePreference(list, 2, -1)).toEqual(["p/a", "p/c", "p/b"]);
    expect(movePreference(list, 0, -1)).toBe(list);
    expect(withPreference(list, "p/b")).toBe(list);
    expect(withPreference(list, "q/d")).toEqual([...list, "q/d"]);
    expect(withoutPreference(["p/a"], 0)).toEqual([]);
    const prefs = { code: ["p/a"] };
    const next = withCategoryList(prefs, "general", []);
    expect(next).toEqual({ code: ["p/a"], general: [] });
    expect(prefs).toEqual({ code: ["p/a"] });
  });
  it("names an entry by what follows the connection", () => {
    expect(entryName("ollama/llama3:8b")).toBe("llama3:8b");
    expect(entryName("or/meta-llama/llama-3")).toBe("meta-llama/llama-3");
    expect(entryName("plain")).toBe("");
  });
  it("offers moves only where there is a neighbour", () => {
    const html = withApp(<CategoryPreferenceRow category="code" label="Code" list={["p/a", "p/b"]} onChange={() => {}} />);
    expect(html).toContain('data-category="code"');
    expect(html.match(/aria-label="Move up"/g)).toHaveLength(1);
    expect(html.match(/aria-label="Move down"/g)).toHaveLength(1);
    expect(html.indexOf("Move down")).toBeLessThan(html.indexOf("Move up"));
    expect(html.match(/aria-label="Remove"/g)).toHaveLength(2);
    expect(html).not.toContain("Automatic");
    expect(withApp(<CategoryPreferenceRow category="code" label="Code" list={[]} onChange={() => {}} />)).toContain("Automatic");
  });
});

describe("routing page", () => {
  it("shows nothing before the settings and the router status after", () => {
    expect(withApp(<RoutingView />, { settings: null })).toBe("");
    const settings: Settings = { ...defaultSettings(), category_preferences: { code: ["p/a"] } };
    const missing = withApp(<RoutingView />, { settings, meta: null });
    expect(missing).toContain("Router model not installed");
    expect(missing.match(/data-category=/g)).toHaveLength(5);
    expect(missing).toContain('aria-label="Prefer local models"');
    expect(routerInstalled(meta(["rules"]))).toBe(false);
    const installed = withApp(<RoutingView />, { settings, meta: meta(["tarsi"]) });
    expect(installed).toContain("router-tarsi-v1");
    expect(installed).toContain("runs on this device.");
  });
});
