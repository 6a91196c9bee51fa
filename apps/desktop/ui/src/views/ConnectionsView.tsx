import { useState, type ReactNode } from "react";
import { Bot, ChevronRight, Cloud, Cpu, Plus, RefreshCw, Server, Trash2, X } from "lucide-react";
import type { ConnectionEntry, ModelRef } from "../api/types";
import { errorText } from "../api/client";
import { useApp } from "../state/appModel";
import { modelKey } from "../state/constants";
import { draftConfig, withModelEnabled, withProviderEnabled, type AddKind, type ConnectionDraft } from "../lib/connections";
import { modelSummary } from "../lib/models";
import { StatusDot, Switch } from "../theme/widgets";
import { CloudAccountSection } from "./cloud";

export const kindLabels: Record<string, string> = {
  ollama: "Ollama",
  open_ai_compat: "OpenAI-compatible",
  anthropic: "Anthropic API",
  cli_agent: "Agent CLI",
  tenvo: "Tenvo",
};

function KindIcon({ kind }: { kind: string }) {
  const Icon = kind === "ollama" ? Cpu : kind === "cli_agent" ? Bot : kind === "tenvo" ? Server : Cloud;
  return <Icon size={16} className="tone-muted" />;
}

export function statusText(entry: ConnectionEntry, on: boolean, modelOn: (r: ModelRef) => boolean): string {
  if (!on) return "Off: Auto won't route here";
  // Still being asked: the page asks again and shows it once it answers.
  if (!entry.status) return entry.pending ? "checking…" : "offline";
  if (entry.pending && entry.status.online) return "listing models…";
  const status = entry.status;
  if (!status.online) return status.error || "offline";
  const enabled = entry.models.filter((m) => modelOn(m)).length;
  return enabled + "/" + entry.models.length + " models on" + (status.latency_ms !== null && status.latency_ms !== undefined ? " · " + status.latency_ms + " ms" : "");
}

function addressOf(entry: ConnectionEntry): string | null {
  const c = entry.config as { base_url?: string | null; binary?: string };
  return c.base_url || c.binary || null;
}

export function ConnectionCard(props: {
  entry: ConnectionEntry;
  on: boolean;
  modelOn: (r: ModelRef) => boolean;
  onToggle: (on: boolean) => void;
  onToggleModel: (key: string, on: boolean) => void;
  onRemove: () => void;
}) {
  const { entry, on, modelOn } = props;
  const [expanded, setExpanded] = useState(entry.kind === "ollama");
  const address = addressOf(entry);
  return (
    <div className="card conn-card">
      <div className="conn-head">
        <button type="button" className="expand-btn" aria-label="Expand" onClick={() => setExpanded((x) => !x)}>
          <ChevronRight size={16} className={"chevron" + (expanded ? " open" : "")} />
        </button>
        <KindIcon kind={entry.kind} />
        <div className="conn-middle">
          <div className="conn-line1">
            <span className="conn-label">{entry.label}</span>
            <StatusDot online={!!entry.status?.online} />
            <span className="conn-status">{statusText(entry, on, modelOn)}</span>
          </div>
          <div className="conn-line2">
            {kindLabels[entry.kind] ?? entry.kind}
            {address ? " · " + address : ""}
            {entry.note ? " · " + entry.note : ""}
          </div>
        </div>
        {entry.kind !== "cli_agent" ? (
          <button type="button" className="remove-btn" aria-label="Remove connection" onClick={props.onRemove}>
            <Trash2 size={14} />
          </button>
        ) : null}
        <Switch on={on} onChange={props.onToggle} label={"Route to " + entry.label} />
      </div>
      {expanded && entry.models.length ? (
        <div className={"model-list" + (on ? "" : " dimmed")}>
          {entry.models.map((m) => (
            <div key={modelKey(m)} className="model-row-item">
              <div className="model-text">
                <div className="model-name">{m.display_name}</div>
                {m.last_error ? (
                  <div className="model-sub tone-warn">Skipped by Auto for now: {m.last_error}</div>
                ) : (
                  <div className="model-sub">
                    {modelSummary(m)}
                    {m.caps?.context_len ? " · " + Math.round(m.caps.context_len / 1000) + "k ctx" : ""}
                  </div>
                )}
              </div>
              <Switch small on={modelOn(m)} disabled={!on} onChange={(v) => props.onToggleModel(modelKey(m), v)} label={"Route to " + m.model} />
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function DialogField({ caption, children }: { caption: string; children: ReactNode }) {
  return (
    <label className="dialog-field">
      <span className="field-caption">{caption}</span>
      {children}
    </label>
  );
}

const OLLAMA_URL = "http://192.168.1.10:11434";

export function AddConnectionDialog({ onClose }: { onClose: () => void }) {
  const { api, meta, refreshConnections } = useApp();
  const [draft, setDraft] = useState<ConnectionDraft>({ kind: "ollama", name: "", baseUrl: OLLAMA_URL, apiKey: "" });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const presets = meta?.openai_presets ?? [];

  const chooseKind = (kind: AddKind) => {
    setError(null);
    setDraft((d) => {
      if (kind === "ollama") return { ...d, kind, baseUrl: OLLAMA_URL };
      if (kind === "open_ai_compat") return { ...d, kind, baseUrl: presets[0]?.base_url ?? "", name: presets[0]?.name ?? "" };
      return { ...d, kind, name: "Anthropic" };
    });
  };

  const add = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.addProvider(draftConfig(draft));
      await refreshConnections();
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const blocked = busy || (draft.kind === "anthropic" ? !draft.apiKey.trim() : !draft.baseUrl.trim());
  const kinds: [AddKind, string][] = [
    ["ollama", "Ollama server"],
    ["open_ai_compat", "OpenAI-compatible"],
    ["anthropic", "Anthropic API"],
  ];
  return (
    <div className="overlay" onMouseDown={onClose}>
      <div role="dialog" aria-modal="true" aria-label="Add connection" className="dialog add-conn" onMouseDown={(e) => e.stopPropagation()}>
        <div className="add-title-row">
          <h2 className="add-title">Add connection</h2>
          <button type="button" className="head-icon" aria-label="Close" onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <div className="kind-grid">
          {kinds.map(([k, text]) => (
            <button key={k} type="button" className={"kind-btn" + (draft.kind === k ? " chosen" : "")} onClick={() => chooseKind(k)}>
              {text}
            </button>
          ))}
        </div>
        {draft.kind === "open_ai_compat" && meta ? (
          <DialogField caption="Preset">
            <select
              className="input"
              value={draft.baseUrl}
              onChange={(e) => {
                const preset = presets.find((p) => p.base_url === e.target.value);
                setDraft((d) => ({ ...d, baseUrl: e.target.value, name: preset ? preset.name : d.name }));
              }}
            >
              {presets.map((p) => (
                <option key={p.base_url} value={p.base_url}>
                  {p.name}
                </option>
              ))}
              <option value="">Custom…</option>
            </select>
          </DialogField>
        ) : null}
        <DialogField caption="Name">
          <input className="input" placeholder="e.g. Office GPU box" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
        </DialogField>
        {draft.kind !== "anthropic" ? (
          <DialogField caption="Base URL">
            <input className="input" value={draft.baseUrl} onChange={(e) => setDraft({ ...draft, baseUrl: e.target.value })} />
          </DialogField>
        ) : null}
        {draft.kind !== "ollama" ? (
          <DialogField caption={draft.kind === "anthropic" ? "API key" : "API key (optional for local servers)"}>
            <input className="input" type="password" placeholder="Stored in your OS keychain" value={draft.apiKey} onChange={(e) => setDraft({ ...draft, apiKey: e.target.value })} />
          </DialogField>
        ) : null}
        {error ? <div className="error-text add-error">{error}</div> : null}
        <div className="add-buttons">
          <button type="button" className="quiet-btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary-btn" disabled={blocked} onClick={() => void add()}>
            {busy ? "Connecting…" : "Add"}
          </button>
        </div>
      </div>
    </div>
  );
}

export function ConnectionsView() {
  const { api, connections, connectionsLoading, refreshConnections, settings, saveSettings, providerOn, modelOn } = useApp();
  const [dialog, setDialog] = useState(false);
  const [rescanning, setRescanning] = useState(false);

  const rescan = async () => {
    setRescanning(true);
    try {
      await api.rescan();
      await refreshConnections();
    } catch (e) {
      console.error("rescan failed:", e);
    } finally {
      setRescanning(false);
    }
  };
  const remove = async (id: string) => {
    try {
      await api.removeProvider(id);
      refreshConnections().catch(() => {});
    } catch (e) {
      console.error("removing the connection failed:", e);
    }
  };

  return (
    <div className="page-scroll">
      <div className="page-column">
        <header className="page-header">
          <div>
            <h1 className="page-title">Connections</h1>
            <p className="page-sub">Everything Auto can route to. Switch off a connection or a single model to keep it out of routing.</p>
          </div>
          <div className="page-actions">
            <button type="button" className="secondary-btn" onClick={() => void rescan()}>
              <RefreshCw size={14} className={rescanning || connectionsLoading ? "spin" : ""} /> Rescan
            </button>
            <button type="button" className="primary-btn" onClick={() => setDialog(true)}>
              <Plus size={14} /> Add connection
            </button>
          </div>
        </header>
        <div className="conn-list">
          {connections.length === 0 && !connectionsLoading ? <div className="dashed-box empty-conns">Nothing found yet. Start Ollama or add a server or API key.</div> : null}
          {connections.map((entry) => (
            <ConnectionCard
              key={entry.config.id}
              entry={entry}
              on={providerOn(entry.config.id)}
              modelOn={modelOn}
              onToggle={(on) => settings && saveSettings(withProviderEnabled(settings, entry.config.id, on)).catch(() => {})}
              onToggleModel={(key, on) => settings && saveSettings(withModelEnabled(settings, key, on)).catch(() => {})}
              onRemove={() => void remove(entry.config.id)}
            />
          ))}
        </div>
        <CloudAccountSection />
      </div>
      {dialog ? <AddConnectionDialog onClose={() => setDialog(false)} /> : null}
    </div>
  );
}
