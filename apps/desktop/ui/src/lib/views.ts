import type { ChatSummary } from "../api/types";

export type ViewName = "agent" | "connections" | "routing" | "plugins";

export function viewFromHash(hash: string): ViewName {
  const h = hash.replace(/^#/, "");
  if (h === "tools") return "plugins";
  return h === "connections" || h === "routing" || h === "plugins" ? h : "agent";
}

export function addressForView(pathAndQuery: string, view: ViewName): string {
  return view === "agent" ? pathAndQuery : pathAndQuery + "#" + view;
}

/** The agent's conversation with the greatest updated_at, the first of equal ones. */
export function latestChatOf(chats: ChatSummary[], agentId: string): string | null {
  let best: ChatSummary | undefined;
  for (const c of chats) if (c.agent_id === agentId && (!best || c.updated_at > best.updated_at)) best = c;
  return best?.id ?? null;
}
