import { createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import type { ApiClient } from "../api/client";
import { apiReady } from "../api";
import type { Agent, ChatSummary, ConnectionEntry, Meta, ModelInfo, ModelRef, Settings } from "../api/types";
import { modelKey } from "./constants";

export interface AppModel {
  api: ApiClient;
  meta: Meta | null;
  connections: ConnectionEntry[];
  connectionsLoading: boolean;
  refreshConnections: () => Promise<void>;
  settings: Settings | null;
  saveSettings: (next: Settings) => Promise<void>;
  chats: ChatSummary[];
  refreshChats: () => Promise<void>;
  agents: Agent[];
  refreshAgents: () => Promise<void>;
  providerOn: (id: string) => boolean;
  modelOn: (ref: ModelRef) => boolean;
  models: ModelInfo[];
}

export const AppContext = createContext<AppModel | null>(null);

export function useApp(): AppModel {
  const model = useContext(AppContext);
  if (!model) throw new Error("useApp outside AppContext");
  return model;
}

export function useApi(): ApiClient | null {
  const [api, setApi] = useState<ApiClient | null>(null);
  useEffect(() => {
    let live = true;
    apiReady.then((a) => live && setApi(() => a));
    return () => {
      live = false;
    };
  }, []);
  return api;
}

// The derived answers are plain functions of the lists so they can be checked without React.
export function providerOnFor(settings: Settings | null) {
  return (id: string) => !settings || !settings.disabled_providers.includes(id);
}

export function modelOnFor(settings: Settings | null) {
  const providerOn = providerOnFor(settings);
  return (ref: ModelRef) => providerOn(ref.provider_id) && !(settings?.disabled_models ?? []).includes(modelKey(ref));
}

export function usableModels(connections: ConnectionEntry[], settings: Settings | null): ModelInfo[] {
  const providerOn = providerOnFor(settings);
  return connections.filter((c) => providerOn(c.config.id) && c.status?.online).flatMap((c) => c.models);
}

// How often, and how many times at most, a list with connections still
// being checked is asked for again.
const kConnectionRoundMs = 1000;
const kConnectionRounds = 120;

export function useAppModel(api: ApiClient): AppModel {
  const [meta, setMeta] = useState<Meta | null>(null);
  const [connections, setConnections] = useState<ConnectionEntry[]>([]);
  const [connectionsLoading, setConnectionsLoading] = useState(true);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [chats, setChats] = useState<ChatSummary[]>([]);
  const [agents, setAgents] = useState<Agent[]>([]);

  const refreshConnections = useCallback(async () => {
    setConnectionsLoading(true);
    try {
      // Each connection shows as soon as its own status is known; while one
      // is still being checked or listed the list is asked for again (the
      // engine joins the check in flight rather than starting another).
      for (let round = 0; ; round++) {
        const list = await api.connections();
        setConnections(list);
        if (!list.some((c) => c.pending) || round >= kConnectionRounds) break;
        await new Promise((done) => setTimeout(done, kConnectionRoundMs));
      }
    } finally {
      setConnectionsLoading(false);
    }
  }, [api]);
  const refreshChats = useCallback(async () => setChats(await api.chats()), [api]);
  const refreshAgents = useCallback(async () => setAgents(await api.agents()), [api]);
  const saveSettings = useCallback(
    async (next: Settings) => {
      setSettings(next);
      await api.updateSettings(next);
    },
    [api],
  );

  useEffect(() => {
    const logged = (what: string) => (e: unknown) => console.error("loading " + what + " failed:", e);
    api.meta().then(setMeta, logged("meta"));
    api.settings().then(setSettings, logged("settings"));
    refreshConnections().catch(logged("connections"));
    refreshChats().catch(logged("chats"));
    refreshAgents().catch(logged("agents"));
  }, [api, refreshConnections, refreshChats, refreshAgents]);

  return useMemo(
    () => ({
      api,
      meta,
      connections,
      connectionsLoading,
      refreshConnections,
      settings,
      saveSettings,
      chats,
      refreshChats,
      agents,
      refreshAgents,
      providerOn: providerOnFor(settings),
      modelOn: modelOnFor(settings),
      models: usableModels(connections, settings),
    }),
    [api, meta, connections, connectionsLoading, refreshConnections, settings, saveSettings, chats, refreshChats, agents, refreshAgents],
  );
}
