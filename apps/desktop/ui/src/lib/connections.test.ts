import { describe, expect, it } from "vitest";
import { defaultSettings } from "../api/fake";
import { draftConfig, hostOf, slugify, withModelEnabled, withProviderEnabled } from "./connections";

describe("slugify and hostOf", () => {
  const slugs: [string, string][] = [
    ["Lab", "lab"],
    ["Ollama (192.168.1.10:11434)", "ollama-192-168-1-10-11434"],
    ["--My  GPU--box--", "my-gpu-box"],
    ["!!!", "conn"],
    ["", "conn"],
    ["Ünïcode Box", "n-code-box"],
  ];
  for (const [input, want] of slugs) it("slugify " + JSON.stringify(input), () => expect(slugify(input)).toBe(want));

  const hosts: [string, string][] = [
    ["http://192.168.1.10:11434", "192.168.1.10:11434"],
    ["https://api.example.com/v1", "api.example.com"],
    ["http://[::1]:8080/x", "[::1]:8080"],
    ["not an address", "not an address"],
    ["", ""],
  ];
  for (const [input, want] of hosts) it("hostOf " + JSON.stringify(input), () => expect(hostOf(input)).toBe(want));
});

describe("draftConfig", () => {
  it("names and ids new connections", () => {
    expect(draftConfig({ kind: "ollama", name: "", baseUrl: "http://192.168.1.10:11434", apiKey: "x" })).toEqual({
      kind: "ollama",
      id: "ollama-ollama-192-168-1-10-11434",
      label: "Ollama (192.168.1.10:11434)",
      base_url: "http://192.168.1.10:11434",
    });
    expect(draftConfig({ kind: "ollama", name: " Lab ", baseUrl: " http://h:1 ", apiKey: "" })).toMatchObject({ id: "ollama-lab", label: "Lab", base_url: "http://h:1" });
    expect(draftConfig({ kind: "ollama", name: "%%", baseUrl: "", apiKey: "" }).id).toBe("ollama-conn");
    expect(draftConfig({ kind: "open_ai_compat", name: "", baseUrl: "http://h:8000/v1", apiKey: "  " })).toEqual({
      kind: "open_ai_compat",
      id: "open_ai_compat-h-8000",
      label: "h:8000",
      base_url: "http://h:8000/v1",
      api_key: null,
    });
    expect(draftConfig({ kind: "anthropic", name: "Anthropic", baseUrl: "ignored", apiKey: " sk-1 " })).toEqual({
      kind: "anthropic",
      id: "anthropic-anthropic",
      label: "Anthropic",
      api_key: "sk-1",
    });
  });
});

describe("switching connections and models", () => {
  it("adds once, removes every copy, keeps the order of the rest", () => {
    const s = { ...defaultSettings(), disabled_providers: ["a", "b"], disabled_models: ["p/m"] };
    expect(withProviderEnabled(s, "c", false).disabled_providers).toEqual(["a", "b", "c"]);
    expect(withProviderEnabled(s, "a", false).disabled_providers).toEqual(["a", "b"]);
    expect(withProviderEnabled(s, "a", true).disabled_providers).toEqual(["b"]);
    expect(withModelEnabled(s, "p/m", false).disabled_models).toEqual(["p/m"]);
    expect(withModelEnabled(s, "p/m", true).disabled_models).toEqual([]);
    expect(s.disabled_providers).toEqual(["a", "b"]);
  });
});
