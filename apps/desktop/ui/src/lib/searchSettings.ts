import type { Meta, SearchProvider, Settings } from "../api/types";

export const compressionSteps: { tokens: number; label: string }[] = [
  { tokens: 0, label: "Never" },
  { tokens: 8000, label: "~8k tokens" },
  { tokens: 20000, label: "~20k tokens" },
  { tokens: 32000, label: "~32k tokens" },
  { tokens: 64000, label: "~64k tokens" },
];

export const searchProviders: { key: SearchProvider; label: string; hint: string }[] = [
  {
    key: "auto",
    label: "Automatic",
    hint:
      "Uses Ollama's web search through your Ollama app when it's signed in to ollama.com (no key needed), " +
      "then any provider below you've set up, then DuckDuckGo and Wikipedia.",
  },
  {
    key: "ollama",
    label: "Ollama API",
    hint: "Ollama's web search with an API key, for when the Ollama app isn't running here. Free key at https://ollama.com/settings/keys.",
  },
  {
    key: "tavily",
    label: "Tavily",
    hint: "Search built for AI agents. Free tier (1,000 searches a month) at https://app.tavily.com.",
  },
  { key: "brave", label: "Brave Search", hint: "Brave Search API key from https://api-dashboard.search.brave.com." },
  {
    key: "searxng",
    label: "SearXNG",
    hint: "Your own instance, e.g. docker run -p 8888:8080 searxng/searxng (enable the json format).",
  },
];

export const keyedSearchProviders: SearchProvider[] = ["ollama", "tavily", "brave"];

export const notReadyText = "Until this is set up, agents use the automatic order below.";

/** The tile shown as chosen; a stored name the page does not know shows as Automatic. */
export function chosenProvider(stored: string) {
  return searchProviders.find((p) => p.key === stored) ?? searchProviders[0];
}

export function isKeyed(key: SearchProvider): boolean {
  return keyedSearchProviders.includes(key);
}

export function searchNotReady(key: SearchProvider, storedKeys: string[], searxngUrl: string | null): boolean {
  if (isKeyed(key)) return !storedKeys.includes(key);
  return key === "searxng" && !searxngUrl;
}

/** What the web search section asks of the host and the app model. */
export interface SearchDeps {
  saveSettings: (next: Settings) => Promise<void>;
  setSearchKey: (provider: SearchProvider, key: string | null) => Promise<unknown>;
  meta: () => Promise<Meta>;
}

/** The section's own state, changed only through these steps. */
export interface SearchState {
  typed: string;
  message: "Saved." | "Key removed." | null;
  keys: string[];
  chain: string[];
}

type Update = (change: (s: SearchState) => SearchState) => void;

/**
 * The section's actions over injected host calls, so the order of saving,
 * storing keys and refreshing the order tried is tested without a page.
 */
export function searchActions(deps: SearchDeps, update: Update) {
  const refreshChain = async () => {
    try {
      const meta = await deps.meta();
      update((s) => ({ ...s, chain: meta.search_chain ?? [] }));
    } catch {
      // The previous order stays on screen.
    }
  };
  return {
    refreshChain,
    async choose(settings: Settings, key: SearchProvider) {
      update((s) => ({ ...s, typed: "", message: null }));
      try {
        await deps.saveSettings({ ...settings, search_provider: key });
      } catch {
        return;
      }
      await refreshChain();
    },
    async saveKey(key: SearchProvider, typed: string) {
      const trimmed = typed.trim();
      if (!trimmed) return;
      try {
        await deps.setSearchKey(key, trimmed);
      } catch {
        return;
      }
      update((s) => ({ ...s, keys: s.keys.includes(key) ? s.keys : [...s.keys, key], typed: "", message: "Saved." }));
      await refreshChain();
    },
    async removeKey(key: SearchProvider) {
      try {
        await deps.setSearchKey(key, null);
      } catch {
        return;
      }
      update((s) => ({ ...s, keys: s.keys.filter((k) => k !== key), message: "Key removed." }));
      await refreshChain();
    },
    async editSearxng(settings: Settings, text: string) {
      try {
        await deps.saveSettings({ ...settings, searxng_url: text === "" ? null : text });
      } catch {
        return;
      }
      await refreshChain();
    },
  };
}
