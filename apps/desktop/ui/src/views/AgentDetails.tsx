import { useEffect, useRef, useState, type ReactNode } from "react";
import { Check, Copy, LoaderCircle, Plus, Settings, Sparkles, Trash2, X } from "lucide-react";
import type { Agent } from "../api/types";
import { useApp } from "../state/appModel";
import { nameSlug } from "../state/constants";
import { dropChatStream, useBusyChats, useLiveMessage, useUnreadChats, type ViewMessage } from "../state/chatStreams";
import { relativeDayLabel } from "../lib/dates";
import { IconButton } from "../theme/widgets";
import { AgentAvatar } from "./AgentAvatar";
import { ReplyTimeline } from "./MessageView";
import { RoutineList } from "./Routines";
import { toolChip } from "./toolGroups";

export function DetailsSection({ title, action, children }: { title: string; action?: ReactNode; children: ReactNode }) {
  return (
    <section className="details-section">
      <div className="details-section-head">
        <span className="details-title">{title}</span>
        {action}
      </div>
      <div className="details-section-body">{children}</div>
    </section>
  );
}

/** The folder an agent works in, as far as the page can tell. */
export function workspacePath(agent: Agent, root: string | undefined): string {
  if (agent.workspace) return agent.workspace;
  return root ? root + "/" + nameSlug(agent.name) : "";
}

export function ToolChips({ agent, workspacesRoot }: { agent: Agent; workspacesRoot?: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  if (agent.tools.length === 0) return <p className="faint-13">Chat only. Give it files, a terminal or the web in its settings.</p>;
  const path = agent.tools.includes("files") || agent.tools.includes("terminal") ? workspacePath(agent, workspacesRoot) : "";
  return (
    <>
      <div className="tool-chips">
        {agent.tools.map((k, i) => {
          const { text, icon: Icon } = toolChip(k);
          return (
            <span key={k + i} className="tool-chip">
              <Icon size={12} /> {text}
            </span>
          );
        })}
      </div>
      {path ? (
        <button
          type="button"
          className="workspace-path"
          title="Copy workspace path"
          onClick={() => {
            navigator.clipboard?.writeText(path).catch(() => {});
            setCopied(true);
            clearTimeout(timer.current);
            timer.current = setTimeout(() => setCopied(false), 1200);
          }}
        >
          <span className="ellipsis">{path}</span>
          {copied ? <Check size={11} /> : <Copy size={11} />}
        </button>
      ) : null}
    </>
  );
}

export interface AgentDetailsProps {
  agent: Agent;
  chatId: string | null;
  lastReply?: ViewMessage;
  /** The chat whose streaming answer lastReply is, shown live; null otherwise. */
  liveChat?: string | null;
  onOpenChat: (id: string | null) => void;
  onEditAgent: () => void;
  onClose: () => void;
}

export function modelLine(agent: Agent, modelCount: number, loading: boolean): string {
  if (agent.model) return "Always uses " + agent.model.model;
  return modelCount === 0 && loading ? "Auto-routing" : "Auto-routes across " + modelCount + " models";
}

// The last reply's timeline follows a streaming answer by itself, so the panel
// around it does not render for every piece.
function LastRun({ reply, liveChat }: { reply?: ViewMessage; liveChat: string | null }) {
  const live = useLiveMessage(liveChat);
  const msg = live && reply && live.key === reply.key ? live : reply;
  return msg?.route ? <ReplyTimeline msg={msg} /> : <p className="faint-13">Each reply's routing decision, timing and fallbacks show up here.</p>;
}

export function AgentDetails({ agent, chatId, lastReply, liveChat = null, onOpenChat, onEditAgent, onClose }: AgentDetailsProps) {
  const { chats, api, refreshChats, models, connectionsLoading, meta } = useApp();
  const busy = useBusyChats();
  const unread = useUnreadChats();
  const mine = chats.filter((c) => c.agent_id === agent.id);

  const remove = async (id: string) => {
    try {
      await api.deleteChat(id);
    } catch (e) {
      console.error("deleting the conversation failed:", e);
      return;
    }
    dropChatStream(id);
    if (id === chatId) onOpenChat(null);
    refreshChats().catch(() => {});
  };

  return (
    <aside className="details">
      <div className="details-bar">
        <IconButton label="Agent settings" onClick={onEditAgent}>
          <Settings size={17} />
        </IconButton>
        <IconButton label="Close details" onClick={onClose}>
          <X size={17} />
        </IconButton>
      </div>
      <div className="details-body">
        <div className="identity">
          <AgentAvatar agent={agent} size={64} />
          <div className="identity-name">{agent.name}</div>
          {agent.role ? <div className="identity-role">{agent.role}</div> : null}
          {agent.description ? <div className="identity-desc">{agent.description}</div> : null}
          <div className="model-pill">
            {agent.model ? null : <Sparkles size={12} className="tone-accent" />}
            {modelLine(agent, models.length, connectionsLoading)}
          </div>
        </div>
        <DetailsSection
          title="Tools"
          action={
            <button type="button" className="text-action" onClick={onEditAgent}>
              Edit
            </button>
          }
        >
          <ToolChips agent={agent} workspacesRoot={meta?.workspaces_root} />
        </DetailsSection>
        <DetailsSection title="Last run">
          <LastRun reply={lastReply} liveChat={liveChat} />
        </DetailsSection>
        <DetailsSection
          title="Conversations"
          action={
            <button type="button" className="icon-action" aria-label="New conversation" title="New conversation" onClick={() => onOpenChat(null)}>
              <Plus size={15} />
            </button>
          }
        >
          {mine.length === 0 ? (
            <p className="faint-13">No conversations yet.</p>
          ) : (
            <ul className="conv-list">
              {mine.map((c) => (
                <li key={c.id} className={"conv-row" + (c.id === chatId ? " active" : "")}>
                  <button type="button" className="conv-open" onClick={() => onOpenChat(c.id)}>
                    {busy.has(c.id) ? <LoaderCircle size={13} className="tone-accent spin" /> : unread.has(c.id) ? <span className="unread-dot small" aria-label="New reply" /> : null}
                    <span className="conv-title">{c.title}</span>
                    <span className="conv-time">{relativeDayLabel(c.updated_at)}</span>
                  </button>
                  <button type="button" className="conv-delete" aria-label="Delete conversation" onClick={() => void remove(c.id)}>
                    <Trash2 size={13} />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </DetailsSection>
        <RoutineList agent={agent} onOpenChat={(id) => onOpenChat(id)} />
      </div>
    </aside>
  );
}
