import type { ProviderConfig, Settings } from "../api/types";

export function hostOf(text: string): string {
  try {
    return new URL(text).host || text;
  } catch {
    return text;
  }
}

export function slugify(text: string): string {
  const s = text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-/, "").replace(/-$/, "");
  return s || "conn";
}

function toggled(list: string[], item: string, on: boolean): string[] {
  if (on) return list.filter((x) => x !== item);
  return list.includes(item) ? list : [...list, item];
}

export function withProviderEnabled(settings: Settings, id: string, on: boolean): Settings {
  return { ...settings, disabled_providers: toggled(settings.disabled_providers, id, on) };
}

export function withModelEnabled(settings: Settings, key: string, on: boolean): Settings {
  return { ...settings, disabled_models: toggled(settings.disabled_models, key, on) };
}

export type AddKind = "ollama" | "open_ai_compat" | "anthropic";

export interface ConnectionDraft {
  kind: AddKind;
  name: string;
  baseUrl: string;
  apiKey: string;
}

export function draftConfig(d: ConnectionDraft): ProviderConfig {
  const name = d.name.trim();
  const label = name || (d.kind === "ollama" ? "Ollama (" + hostOf(d.baseUrl) + ")" : hostOf(d.baseUrl));
  const id = d.kind + "-" + slugify(label);
  const base_url = d.baseUrl.trim();
  if (d.kind === "ollama") return { kind: "ollama", id, label, base_url };
  if (d.kind === "open_ai_compat") return { kind: "open_ai_compat", id, label, base_url, api_key: d.apiKey.trim() || null };
  return { kind: "anthropic", id, label, api_key: d.apiKey.trim() };
}
