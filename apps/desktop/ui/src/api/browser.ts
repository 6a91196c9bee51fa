import type { ApiClient, EventSink, StopFn } from "./client";
import { errorText } from "./client";
import type { StreamEvent } from "./types";

type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;
type OpenFn = (url: string, target: string, features: string) => unknown;

export interface BrowserDeps {
  fetch: FetchFn;
  open: OpenFn;
}

const enc = encodeURIComponent;

export function makeFetchJson(fetchFn: FetchFn) {
  return async function fetchJson<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
    const init: RequestInit = { method };
    if (body !== undefined) {
      init.headers = { "content-type": "application/json" };
      init.body = JSON.stringify(body);
    }
    const res = await fetchFn(path, init);
    const text = await res.text();
    const parsed = text === "" ? null : JSON.parse(text);
    if (!res.ok) {
      const err = parsed && typeof parsed === "object" ? (parsed as { error?: unknown }).error : undefined;
      throw new Error(typeof err === "string" ? err : "HTTP " + res.status);
    }
    return parsed as T;
  };
}

export function makeFetchEventStream(fetchFn: FetchFn) {
  return function fetchEventStream(path: string, body: unknown, onEvent: EventSink): StopFn {
    const ctrl = new AbortController();
    let stopped = false;
    const run = async () => {
      const res = await fetchFn(path, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body),
        signal: ctrl.signal,
      });
      if (!res.ok || !res.body) throw new Error("HTTP " + res.status);
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buf = "";
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        buf += decoder.decode(value, { stream: true });
        let nl: number;
        while ((nl = buf.indexOf("\n")) >= 0) {
          const line = buf.slice(0, nl).replace(/\s+$/, "");
          buf = buf.slice(nl + 1);
          if (stopped) return;
          if (line.startsWith("data:")) onEvent(JSON.parse(line.slice(5)) as StreamEvent);
        }
      }
      // A trailing piece without a line feed is an incomplete event: dropped.
    };
    run().catch((e) => {
      if (stopped) return;
      ctrl.abort();
      onEvent({ type: "error", message: errorText(e) });
    });
    return () => {
      stopped = true;
      ctrl.abort();
    };
  };
}

export function buildBrowserApi(deps: BrowserDeps): ApiClient {
  const j = makeFetchJson(deps.fetch);
  const es = makeFetchEventStream(deps.fetch);
  return {
    meta: () => j("GET", "/api/meta"),
    connections: () => j("GET", "/api/connections"),
    addProvider: (cfg) => j("POST", "/api/providers", cfg),
    removeProvider: (id) => j("DELETE", "/api/providers/" + enc(id)),
    rescan: () => j("POST", "/api/rescan"),
    settings: () => j("GET", "/api/settings"),
    updateSettings: (settings) => j("PUT", "/api/settings", settings),
    agents: () => j("GET", "/api/agents"),
    saveAgent: (agent) => j("POST", "/api/agents", agent),
    deleteAgent: (id) => j("DELETE", "/api/agents/" + enc(id)),
    chats: () => j("GET", "/api/chats"),
    newChat: async (agentId) => (await j<{ id: string }>("POST", "/api/chats", { agent_id: agentId })).id,
    renameChat: (chatId, title) => j("PATCH", "/api/chats/" + chatId, { title }),
    deleteChat: (chatId) => j("DELETE", "/api/chats/" + chatId),
    messages: (chatId) => j("GET", "/api/chats/" + chatId + "/messages"),
    previewRoute: (text) => j("POST", "/api/route-preview", { text }),
    send: (chatId, payload, onEvent) => es("/api/chats/" + chatId + "/send", payload, onEvent),
    rerun: (chatId, model, onEvent) => es("/api/chats/" + chatId + "/rerun", { model }, onEvent),
    approve: (callId, decision) => j("POST", "/api/approvals/" + enc(callId), { decision }),
    setChatApproval: (chatId, mode) => j("PUT", "/api/chats/" + chatId + "/approval", { mode }),
    chunks: (chatId) => j("GET", "/api/chats/" + chatId + "/chunks"),
    routines: (agentId) => j("GET", "/api/routines" + (agentId ? "?agent=" + enc(agentId) : "")),
    saveRoutine: (routine) => j("POST", "/api/routines", routine),
    deleteRoutine: (id) => j("DELETE", "/api/routines/" + id),
    runRoutine: async (id) => (await j<{ chat_id: string }>("POST", "/api/routines/" + id + "/run")).chat_id,
    plugins: () => j("GET", "/api/plugins"),
    savePlugin: (plugin) => j("POST", "/api/plugins", plugin),
    deletePlugin: (id) => j("DELETE", "/api/plugins/" + enc(id)),
    testPlugin: (id) => j("POST", "/api/plugins/" + enc(id) + "/test"),
    setSearchKey: (provider, key) => j("PUT", "/api/search-key", { provider, key }),
    workspaceFile: async (agentId, path) => {
      const res = await deps.fetch("/api/agents/" + enc(agentId) + "/file?path=" + enc(path), { method: "GET" });
      if (!res.ok) {
        let message = "HTTP " + res.status;
        try {
          const parsed = JSON.parse(await res.text());
          if (parsed && typeof parsed.error === "string") message = parsed.error;
        } catch {
          // not JSON: keep the status text
        }
        throw new Error(message);
      }
      return res.blob();
    },
    tenvoAccount: () => j("GET", "/api/tenvo/account"),
    tenvoLogin: async () => {
      const { url } = await j<{ url: string }>("POST", "/api/tenvo/login");
      deps.open(url, "_blank", "noopener");
      return url;
    },
    tenvoLoginCancel: () => j("DELETE", "/api/tenvo/login"),
    tenvoLogout: () => j("POST", "/api/tenvo/logout"),
    tenvoSelectWorkspace: (workspaceId) => j("PUT", "/api/tenvo/workspace", { workspace_id: workspaceId }),
    tenvoDeployments: () => j("GET", "/api/tenvo/deployments"),
    tenvoLinkDeployment: (deploymentId, apiKey) =>
      j("POST", "/api/tenvo/deployments/" + enc(deploymentId) + "/link", { api_key: apiKey }),
    tenvoOpenConsole: async (path, consoleUrl) => {
      deps.open(consoleUrl + path, "_blank", "noopener");
      return null;
    },
    openLink: async (url) => {
      deps.open(url, "_blank", "noopener");
      return null;
    },
  };
}
