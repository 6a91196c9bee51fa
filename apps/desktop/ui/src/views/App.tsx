import { useCallback, useEffect, useState } from "react";
import type { ApiClient } from "../api/client";
import type { Agent } from "../api/types";
import { AppContext, useApi, useAppModel } from "../state/appModel";
import { defaultAgentId } from "../state/constants";
import { addressForView, latestChatOf, viewFromHash, type ViewName } from "../lib/views";
import { AgentEditor } from "./AgentEditor";
import { ConnectionsView } from "./ConnectionsView";
import { ConversationPane } from "./ConversationPane";
import { RoutingView } from "./RoutingView";
import { ToolsView } from "./ToolsView";
import { Sidebar } from "./Sidebar";
import { UpdateBanner } from "./updates";

type EditorTarget = { kind: "closed" } | { kind: "new" } | { kind: "edit"; agent: Agent };

export function AppRoot({ api }: { api: ApiClient }) {
  const model = useAppModel(api);
  const { agents, chats, refreshChats } = model;
  const [view, setViewState] = useState<ViewName>(() => viewFromHash(window.location.hash));
  const [agentId, setAgentId] = useState(defaultAgentId);
  const [chatId, setChatId] = useState<string | null>(null);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [editor, setEditor] = useState<EditorTarget>({ kind: "closed" });
  const [firstDone, setFirstDone] = useState(false);

  const shown = agents.find((a) => a.id === agentId) ?? agents[0];

  const showView = useCallback((v: ViewName) => {
    setViewState(v);
    history.replaceState(history.state, "", addressForView(window.location.pathname + window.location.search, v));
  }, []);

  useEffect(() => {
    if (firstDone || chats.length === 0) return;
    setFirstDone(true);
    if (chatId === null) setChatId(latestChatOf(chats, agentId));
  }, [chats, firstDone, chatId, agentId]);

  useEffect(() => {
    const timer = setInterval(() => refreshChats().catch(() => {}), 30_000);
    return () => clearInterval(timer);
  }, [refreshChats]);

  const selectAgent = (id: string) => {
    setAgentId(id);
    setChatId(latestChatOf(chats, id));
    showView("agent");
  };

  return (
    <AppContext.Provider value={model}>
      <div className="app">
        <Sidebar
          open={sidebarOpen}
          onToggle={() => setSidebarOpen((o) => !o)}
          view={view}
          onView={showView}
          agentId={shown?.id ?? defaultAgentId}
          onSelectAgent={selectAgent}
          onNewAgent={() => setEditor({ kind: "new" })}
        />
        <main className="main">
          {view === "agent" && shown ? (
            <ConversationPane agent={shown} chatId={chatId} onOpenChat={setChatId} onEditAgent={() => setEditor({ kind: "edit", agent: shown })} />
          ) : null}
          {view === "connections" ? <ConnectionsView /> : null}
          {view === "routing" ? <RoutingView /> : null}
          {view === "plugins" ? <ToolsView /> : null}
        </main>
        <UpdateBanner />
        {editor.kind !== "closed" ? (
          <AgentEditor
            agent={editor.kind === "edit" ? editor.agent : undefined}
            onClose={() => setEditor({ kind: "closed" })}
            onSaved={(saved) => {
              const wasNew = editor.kind === "new";
              setEditor({ kind: "closed" });
              setAgentId(saved.id);
              if (wasNew) setChatId(null);
              showView("agent");
            }}
            onDeleted={() => {
              setEditor({ kind: "closed" });
              setAgentId(defaultAgentId);
              setChatId(null);
              refreshChats().catch(() => {});
            }}
          />
        ) : null}
      </div>
    </AppContext.Provider>
  );
}

export function App() {
  const api = useApi();
  if (!api) return <div className="app-blank" />;
  return <AppRoot api={api} />;
}
