import type { Agent, ChatSummary, ConnectionEntry } from "../api/types";

export interface AgentEntry {
  agent: Agent;
  chats: ChatSummary[];
  lastChat?: ChatSummary;
}

export function agentEntries(agents: Agent[], chats: ChatSummary[], search: string): AgentEntry[] {
  const q = search.trim().toLowerCase();
  const entries = agents.map((agent) => {
    const mine = chats.filter((c) => c.agent_id === agent.id);
    // Greatest updated_at; on ties the earlier one in the list.
    const lastChat = mine.reduce<ChatSummary | undefined>((best, c) => (!best || c.updated_at > best.updated_at ? c : best), undefined);
    return { agent, chats: mine, lastChat };
  });
  const kept = q
    ? entries.filter((e) => [e.agent.name, e.agent.role, e.lastChat?.preview ?? ""].some((t) => t.toLowerCase().includes(q)))
    : entries;
  const key = (e: AgentEntry) => e.lastChat?.updated_at ?? e.agent.created_at;
  return [...kept].sort((a, b) => key(b) - key(a));
}

export function previewLine(agent: Agent, lastChat?: ChatSummary): string {
  if (lastChat?.preview) return (lastChat.preview_role === "user" ? "You: " : "") + lastChat.preview;
  return agent.description || agent.role || "Say hello";
}

export function modelCountLabel(connections: ConnectionEntry[], loading: boolean, providerOn: (id: string) => boolean): string {
  if (loading && connections.length === 0) return "scanning…";
  const n = connections.filter((c) => providerOn(c.config.id) && c.status?.online).reduce((sum, c) => sum + c.models.length, 0);
  return n + " models";
}
