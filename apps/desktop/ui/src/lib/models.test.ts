import { describe, expect, it } from "vitest";
import type { ConnectionEntry, ModelInfo } from "../api/types";
import { defaultSettings, model } from "../api/fake";
import { modelOnFor, providerOnFor, usableModels } from "../state/appModel";
import { difficultyName } from "../state/constants";
import { modelSummary, pickedName, pickerGroups } from "./models";

const m = (provider_id: string, name: string, extra: Partial<ModelInfo> = {}): ModelInfo =>
  model(provider_id, name, name.toUpperCase(), { caps: { vision: false, tools: true, thinking: false, context_len: null }, ...extra });
const conn = (id: string, online: boolean, models: ModelInfo[]): ConnectionEntry => ({
  config: { kind: "ollama", id, label: id, base_url: "http://h" },
  kind: "ollama",
  label: "L-" + id,
  enabled: true,
  has_secret: false,
  models,
  note: null,
  status: { online, latency_ms: null, error: null },
});

describe("modelSummary", () => {
  const cases: [Partial<ModelInfo>, string][] = [
    [{ params_b: 7.6 }, "local · 7.6B"],
    [{ params_b: 3 }, "local · 3.0B"],
    [{ params_b: 70.6, locality: "cloud" }, "cloud · 71B"],
    [{ params_b: 12.4 }, "local · 12B"],
    [{ params_b: 0, loaded: true }, "local · loaded"],
    [{ caps: { vision: true, tools: false, thinking: false, context_len: 1 } }, "local · vision"],
  ];
  for (const [extra, want] of cases) it(want, () => expect(modelSummary(m("p", "x", extra))).toBe(want));
});

describe("what counts as switched on", () => {
  const conns = [conn("a", true, [m("a", "one"), m("a", "two")]), conn("b", false, [m("b", "three")]), conn("c", true, [m("c", "four")])];

  it("before settings load everything is on", () => {
    expect(providerOnFor(null)("x")).toBe(true);
    expect(modelOnFor(null)({ provider_id: "x", model: "y" })).toBe(true);
    expect(usableModels(conns, null).map((x) => x.model)).toEqual(["one", "two", "four"]);
  });

  it("offline or switched-off connections contribute nothing; single models stay in the list", () => {
    const s = { ...defaultSettings(), disabled_providers: ["c"], disabled_models: ["a/two"] };
    expect(usableModels(conns, s).map((x) => x.model)).toEqual(["one", "two"]);
    expect(pickerGroups(conns, providerOnFor(s), modelOnFor(s), "").map((g) => [g.label, g.models.map((x) => x.model)])).toEqual([["L-a", ["one"]]]);
  });

  it("searches model names only and drops empty groups", () => {
    const on = providerOnFor(null);
    const mon = modelOnFor(null);
    expect(pickerGroups(conns, on, mon, "OU").map((g) => g.models.map((x) => x.model))).toEqual([["four"]]);
    expect(pickerGroups(conns, on, mon, "ONE")).toHaveLength(1);
    expect(pickerGroups(conns, on, mon, "zzz")).toEqual([]);
  });

  it("a value shows its display name wherever it is, else its raw name", () => {
    expect(pickedName(conns, { provider_id: "b", model: "three" })).toBe("THREE");
    expect(pickedName(conns, { provider_id: "gone", model: "old" })).toBe("old");
  });

  it("complexities round halves up and cap at the top", () => {
    expect([0, 0.49, 2.5, 3.4, 4.6, 9].map(difficultyName)).toEqual(["trivial", "trivial", "hard", "hard", "expert", "expert"]);
  });
});
