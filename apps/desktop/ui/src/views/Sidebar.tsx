import { useMemo, useState, type ReactNode } from "react";
import { Monitor, Moon, PanelLeftClose, PanelLeftOpen, Plug, Plus, Route, Search, ShieldQuestionMark, Sun, Wrench } from "lucide-react";
import type { Agent, ChatSummary } from "../api/types";
import { useApp } from "../state/appModel";
import { useBusyChats, useChatsAwaitingApproval, useUnreadChats } from "../state/chatStreams";
import { relativeDayLabel } from "../lib/dates";
import { agentEntries, modelCountLabel, previewLine } from "../lib/sidebar";
import { useTheme, type ThemePref } from "../theme/theme";
import { AgentAvatar } from "./AgentAvatar";
import { VersionLine } from "./updates";

export type { ViewName } from "../lib/views";
import type { ViewName } from "../lib/views";

export function SidebarIconButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className="sidebar-icon-btn" aria-label={label} title={label} onClick={onClick}>
      {children}
    </button>
  );
}

export function SidebarNavButton(props: { icon: ReactNode; label: string; active: boolean; onClick: () => void; trailing?: ReactNode }) {
  return (
    <button type="button" className={"nav-btn" + (props.active ? " active" : "")} onClick={props.onClick}>
      <span className="nav-icon">{props.icon}</span>
      <span className="nav-label">{props.label}</span>
      {props.trailing ? <span className="nav-trailing">{props.trailing}</span> : null}
    </button>
  );
}

export function ThemeSwitch() {
  const [theme, setTheme] = useTheme();
  const options: { value: ThemePref; label: string; icon: ReactNode }[] = [
    { value: "light", label: "Light", icon: <Sun size={14} /> },
    { value: "dark", label: "Dark", icon: <Moon size={14} /> },
    { value: "system", label: "System", icon: <Monitor size={14} /> },
  ];
  return (
    <div className="theme-switch" role="radiogroup" aria-label="Theme">
      {options.map((o) => (
        <button key={o.value} type="button" role="radio" aria-checked={theme === o.value} className={"theme-opt" + (theme === o.value ? " current" : "")} onClick={() => setTheme(o.value)}>
          {o.icon}
          <span>{o.label}</span>
        </button>
      ))}
    </div>
  );
}

export function AgentRow(props: { agent: Agent; lastChat?: ChatSummary; active: boolean; working: boolean; asking: boolean; unread: boolean; onClick: () => void }) {
  const { agent, lastChat } = props;
  return (
    <button type="button" className={"agent-row" + (props.active ? " active" : "")} onClick={props.onClick}>
      <AgentAvatar agent={agent} size={44} />
      <span className="agent-row-text">
        <span className="agent-row-top">
          <span className="agent-row-name">{agent.name}</span>
          {lastChat ? <span className="agent-row-time">{relativeDayLabel(lastChat.updated_at)}</span> : null}
        </span>
        <span className="agent-row-second">
          {props.asking ? (
            <span className="agent-row-asking">
              <ShieldQuestionMark size={13} /> Needs your approval
            </span>
          ) : props.working ? (
            <span className="typing">
              <span />
              <span />
              <span />
            </span>
          ) : (
            <span className="agent-row-preview">{previewLine(agent, lastChat)}</span>
          )}
          {props.unread ? <span className="unread-dot" aria-label="New reply" /> : null}
        </span>
      </span>
    </button>
  );
}

export interface SidebarProps {
  open: boolean;
  onToggle: () => void;
  view: ViewName;
  onView: (v: ViewName) => void;
  agentId: string;
  onSelectAgent: (id: string) => void;
  onNewAgent: () => void;
}

export function Sidebar({ open, onToggle, view, onView, agentId, onSelectAgent, onNewAgent }: SidebarProps) {
  const { chats, agents, connections, connectionsLoading, providerOn } = useApp();
  const busy = useBusyChats();
  const unread = useUnreadChats();
  const asking = useChatsAwaitingApproval();
  const [search, setSearch] = useState("");
  const entries = useMemo(() => agentEntries(agents, chats, search), [agents, chats, search]);
  const any = (ids: ChatSummary[], set: Set<string>) => ids.some((c) => set.has(c.id));

  if (!open) {
    return (
      <aside className="rail">
        <SidebarIconButton label="Show sidebar" onClick={onToggle}>
          <PanelLeftOpen size={18} />
        </SidebarIconButton>
        {entries.map((e) => (
          <button
            key={e.agent.id}
            type="button"
            title={e.agent.name}
            className={"rail-agent" + (e.agent.id === agentId && view === "agent" ? " active" : "")}
            onClick={() => onSelectAgent(e.agent.id)}
          >
            <AgentAvatar agent={e.agent} size={36} pulse={any(e.chats, busy)} />
          </button>
        ))}
        <SidebarIconButton label="New agent" onClick={onNewAgent}>
          <Plus size={18} />
        </SidebarIconButton>
      </aside>
    );
  }

  return (
    <aside className="sidebar">
      <div className="sidebar-head">
        <SidebarIconButton label="Hide sidebar" onClick={onToggle}>
          <PanelLeftClose size={18} />
        </SidebarIconButton>
        <SidebarIconButton label="New agent" onClick={onNewAgent}>
          <Plus size={20} />
        </SidebarIconButton>
      </div>
      <label className="sidebar-search">
        <Search size={15} />
        <input placeholder="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
      </label>
      <nav className="agent-list">
        {entries.length === 0 ? <p className="faint-13 pad">No agents match.</p> : null}
        {entries.map((e) => (
          <AgentRow
            key={e.agent.id}
            agent={e.agent}
            lastChat={e.lastChat}
            active={e.agent.id === agentId && view === "agent"}
            working={any(e.chats, busy)}
            asking={any(e.chats, asking)}
            unread={any(e.chats, unread)}
            onClick={() => onSelectAgent(e.agent.id)}
          />
        ))}
      </nav>
      <div className="sidebar-foot">
        <SidebarNavButton
          icon={<Plug size={17} />}
          label="Connections"
          active={view === "connections"}
          onClick={() => onView("connections")}
          trailing={modelCountLabel(connections, connectionsLoading, providerOn)}
        />
        <SidebarNavButton icon={<Route size={17} />} label="Routing" active={view === "routing"} onClick={() => onView("routing")} />
        <SidebarNavButton icon={<Wrench size={17} />} label="Tools" active={view === "plugins"} onClick={() => onView("plugins")} />
        <ThemeSwitch />
        <VersionLine />
      </div>
    </aside>
  );
}
