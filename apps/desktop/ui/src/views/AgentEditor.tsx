import { useEffect, useState, type ReactNode } from "react";
import { ArrowLeft, Plug, ShieldCheck, Sparkles, Trash2, X } from "lucide-react";
import type { Agent, PluginConfig } from "../api/types";
import { errorText } from "../api/client";
import { useApp } from "../state/appModel";
import { defaultAgentId } from "../state/constants";
import { AVATAR_COLOURS } from "../lib/avatar";
import { agentFromTemplate, avatarFromGlyphInput, defaultWorkspace, glyphField, glyphPlaceholder, newAgent, withTool, type AgentTemplate } from "../lib/agents";
import { Switch } from "../theme/widgets";
import { AgentAvatar } from "./AgentAvatar";
import { HiringGallery } from "./hiring";
import { ModelPicker } from "./ModelPicker";
import { TOOL_GROUPS } from "./toolGroups";

export function Field({ caption, children, group }: { caption: string; children: ReactNode; group?: boolean }) {
  // A group of buttons must not sit in a label: a click on the caption would press the first one.
  const Tag = group ? "div" : "label";
  return (
    <Tag className="field">
      <span className="field-caption">{caption}</span>
      {children}
    </Tag>
  );
}

export function ToolSwitchRow(props: { icon?: ReactNode; label: string; description: string; on: boolean; onChange: (on: boolean) => void }) {
  return (
    <div className="tool-switch-row">
      {props.icon ? <span className="tool-switch-icon">{props.icon}</span> : null}
      <span className="tool-switch-text">
        <span className="tool-switch-label">{props.label}</span>
        <span className="tool-switch-desc">{props.description}</span>
      </span>
      <Switch small on={props.on} onChange={props.onChange} label={props.label} />
    </div>
  );
}

function pluginDescription(p: PluginConfig): string {
  if (!p.enabled) return "Plugin (switched off in Plugins)";
  return Array.from("Plugin · " + p.command + " " + p.args.join(" ")).slice(0, 90).join("");
}

export interface AgentEditorProps {
  agent?: Agent;
  onClose: () => void;
  onSaved: (agent: Agent) => void;
  onDeleted: () => void;
}

export function AgentEditor({ agent, onClose, onSaved, onDeleted }: AgentEditorProps) {
  const { api, agents, meta, refreshAgents } = useApp();
  const [mode, setMode] = useState<"gallery" | "form">(!agent && HiringGallery ? "gallery" : "form");
  const [draft, setDraft] = useState<Agent>(() => (agent ? structuredClone(agent) : newAgent()));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [plugins, setPlugins] = useState<PluginConfig[]>([]);

  useEffect(() => {
    api.plugins().then(setPlugins, () => setPlugins([]));
  }, [api]);

  const set = (patch: Partial<Agent>) => setDraft((d) => ({ ...d, ...patch }));

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const saved = await api.saveAgent(draft);
      await refreshAgents();
      onSaved(saved);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const hireDepartment = async (templates: AgentTemplate[]) => {
    setError(null);
    const saved: Agent[] = [];
    let failed = false;
    try {
      for (const t of templates) saved.push(await api.saveAgent(agentFromTemplate(t)));
    } catch (e) {
      failed = true;
      setError(errorText(e));
    }
    await refreshAgents().catch(() => {});
    // After a failure the dialog stays open on the gallery so its error can be read.
    if (saved.length && !failed) onSaved(saved[0]);
  };

  const remove = async () => {
    if (!agent) return;
    if (!window.confirm("Delete " + agent.name + "? Its sessions move to Assistant and its routines are removed. Its workspace files are kept.")) return;
    try {
      await api.deleteAgent(agent.id);
      await refreshAgents();
      onDeleted();
    } catch (e) {
      console.error("deleting the agent failed:", e);
    }
  };

  const title = mode === "gallery" ? "Hire an agent" : agent ? "Edit " + agent.name : "New agent";
  const showsWorkspace = draft.tools.includes("files") || draft.tools.includes("terminal");

  return (
    <div className="overlay" onMouseDown={onClose}>
      <div role="dialog" aria-modal="true" aria-label={title} className={"dialog editor " + (mode === "gallery" ? "wide" : "narrow")} onMouseDown={(e) => e.stopPropagation()}>
        <header className="dialog-head">
          {!agent && mode === "form" && HiringGallery ? (
            <button type="button" className="head-icon" aria-label="Back to gallery" title="Back to gallery" onClick={() => setMode("gallery")}>
              <ArrowLeft size={18} />
            </button>
          ) : null}
          <h2 className="dialog-title">{title}</h2>
          <button type="button" className="head-icon close" aria-label="Close" title="Close" onClick={onClose}>
            <X size={18} />
          </button>
        </header>
        {mode === "gallery" && HiringGallery ? (
          <div className="dialog-body gallery">
            <HiringGallery
              hired={agents.map((a) => a.name)}
              onScratch={() => {
                setDraft(newAgent());
                setMode("form");
              }}
              onPick={(t) => {
                setDraft(agentFromTemplate(t));
                setMode("form");
              }}
              onHireDepartment={hireDepartment}
            />
            {error ? <div className="error-text">{error}</div> : null}
          </div>
        ) : (
          <>
            <div className="dialog-body form">
              <div className="editor-top">
                <AgentAvatar agent={{ ...draft, name: draft.name || "?" }} size={56} />
                <div className="editor-grid">
                  <Field caption="Name">
                    <input className="input" autoFocus placeholder="e.g. Atlas" value={draft.name} onChange={(e) => set({ name: e.target.value })} />
                  </Field>
                  <Field caption="Role">
                    <input className="input" placeholder="e.g. Rust code reviewer" value={draft.role} onChange={(e) => set({ role: e.target.value })} />
                  </Field>
                  <Field caption="Glyph">
                    <input
                      className="input glyph-input"
                      aria-label="Glyph letter or digit"
                      maxLength={1}
                      placeholder={glyphPlaceholder(draft.name)}
                      value={glyphField(draft.avatar).toUpperCase()}
                      onChange={(e) => set({ avatar: avatarFromGlyphInput(e.target.value) })}
                    />
                  </Field>
                  <Field caption="Pinned block colour" group>
                    <span className="swatches">
                      {AVATAR_COLOURS.map((c) => (
                        <button
                          key={c}
                          type="button"
                          aria-label={"Colour " + c}
                          className={"swatch" + ((draft.color || AVATAR_COLOURS[0]) === c ? " chosen" : "")}
                          style={{ background: c }}
                          onClick={() => set({ color: c })}
                        />
                      ))}
                    </span>
                  </Field>
                </div>
              </div>
              <Field caption="Description">
                <input className="input" placeholder="What this agent is for" value={draft.description} onChange={(e) => set({ description: e.target.value })} />
              </Field>
              <Field caption="Instructions">
                <textarea
                  className="input instructions"
                  placeholder="How the agent should think and respond. Sent with every task."
                  value={draft.instructions}
                  onChange={(e) => set({ instructions: e.target.value })}
                />
              </Field>
              <Field caption="Model" group>
                <div className="model-row">
                  <ModelPicker value={draft.model} onChange={(m) => set({ model: m })} direction="down" />
                  <span className="model-hint">
                    {draft.model ? (
                      "Every task uses this model."
                    ) : (
                      <>
                        <Sparkles size={12} className="tone-accent" /> Each message is routed to the best enabled model.
                      </>
                    )}
                  </span>
                </div>
              </Field>
              <Field caption="Tools" group>
                <div className="tool-switch-list">
                  {[
                    ...TOOL_GROUPS.map((g) => ({ key: g.key, icon: <g.icon size={13} />, label: g.label, description: g.description })),
                    ...plugins.map((p) => ({ key: "plugin:" + p.id, icon: <Plug size={13} className="tone-faint" />, label: p.name, description: pluginDescription(p) })),
                  ].map((row) => (
                    <ToolSwitchRow
                      key={row.key}
                      icon={row.icon}
                      label={row.label}
                      description={row.description}
                      on={draft.tools.includes(row.key)}
                      onChange={(on) => set({ tools: withTool(draft.tools, row.key, on) })}
                    />
                  ))}
                </div>
                <p className="hint">
                  What asks you first is set under Tools → Approvals (by default: writing files and documents, commands, scheduling and plugins), and can be changed per conversation.
                  {plugins.length === 0 ? " Connect outside services (Slack, GitHub, a CRM…) under Plugins." : ""}
                </p>
              </Field>
              {showsWorkspace ? (
                <Field caption="Workspace folder">
                  <input className="input mono workspace-input" placeholder={defaultWorkspace(draft.name, meta?.workspaces_root)} value={draft.workspace} onChange={(e) => set({ workspace: e.target.value })} />
                  <span className="hint">File tools can't reach outside this folder. Point a coding agent at your project to work on it.</span>
                </Field>
              ) : null}
              {draft.auto_approve.length ? (
                <Field caption="Always allowed" group>
                  <div className="allowed-chips">
                    {draft.auto_approve.map((t) => (
                      <span key={t} className="allowed-chip">
                        <ShieldCheck size={12} className="tone-ok" />
                        {t.replace(/_/g, " ")}
                        <button type="button" aria-label={"Ask again before " + t} onClick={() => set({ auto_approve: draft.auto_approve.filter((x) => x !== t) })}>
                          <X size={11} />
                        </button>
                      </span>
                    ))}
                  </div>
                </Field>
              ) : null}
              {error ? <div className="error-text">{error}</div> : null}
            </div>
            <footer className="dialog-foot">
              {agent && agent.id !== defaultAgentId ? (
                <button type="button" className="delete-btn" onClick={() => void remove()}>
                  <Trash2 size={14} /> Delete
                </button>
              ) : null}
              <span className="grow" />
              <button type="button" className="quiet-btn" onClick={onClose}>
                Cancel
              </button>
              <button type="button" className="primary-btn" disabled={saving || !draft.name.trim()} onClick={() => void save()}>
                {saving ? "Saving…" : agent ? "Save" : "Hire agent"}
              </button>
            </footer>
          </>
        )}
      </div>
    </div>
  );
}
