import { useCallback, useEffect, useState } from "react";
import { CircleAlert, Loader2, Plug, Plus, Trash2, Wrench, X } from "lucide-react";
import type { PluginConfig, ToolDef } from "../api/types";
import { errorText } from "../api/client";
import { useApp } from "../state/appModel";
import { commandLine, emptyPlugin, envFromRows, envRows, formatArgs, parseArgs, pluginTemplates, shortToolName, toolCount, type EnvRow } from "../lib/plugins";
import { Switch } from "../theme/widgets";
import { ToolSettings } from "./ToolSettings";
import "./ToolsView.css";

type TestResult = { state: "loading" } | { state: "error"; text: string } | { state: "ok"; tools: ToolDef[] };

export function ToolsView() {
  const { api } = useApp();
  const [plugins, setPlugins] = useState<PluginConfig[]>([]);
  const [draft, setDraft] = useState<PluginConfig | null>(null);
  // A new key per opened draft, so the editor starts from that draft.
  const [draftKey, setDraftKey] = useState(0);
  const open = (p: PluginConfig) => {
    setDraft(p);
    setDraftKey((k) => k + 1);
  };
  const [tests, setTests] = useState<Record<string, TestResult>>({});

  const reload = useCallback(
    () =>
      api.plugins().then(setPlugins, (e) => {
        console.error("loading the plugins failed:", e);
      }),
    [api],
  );
  useEffect(() => {
    void reload();
  }, [reload]);

  const test = async (id: string) => {
    setTests((t) => ({ ...t, [id]: { state: "loading" } }));
    try {
      const tools = await api.testPlugin(id);
      setTests((t) => ({ ...t, [id]: { state: "ok", tools } }));
    } catch (e) {
      setTests((t) => ({ ...t, [id]: { state: "error", text: errorText(e) } }));
    }
  };
  const toggle = async (p: PluginConfig, enabled: boolean) => {
    try {
      await api.savePlugin({ ...p, enabled });
    } catch {
      // a failed switch is not reported; the reload shows the stored state
    }
    await reload();
  };
  const remove = async (p: PluginConfig) => {
    if (!window.confirm("Remove " + p.name + "? Agents using it lose its tools.")) return;
    try {
      await api.deletePlugin(p.id);
    } catch {
      // not reported
    }
    void reload();
  };

  return (
    <div className="page-scroll">
      <div className="tools-column">
        <div>
          <h1 className="tools-title">Tools</h1>
          <p className="tools-sub">
            How agents use their tools: what asks you first, how long conversations are remembered, where web searches go, and which outside services (MCP plugins) they can reach.
          </p>
        </div>
        <ToolSettings />
        <div>
          <div className="plugins-head" id="plugins">
            <div>
              <div className="plugins-head-title">
                <Plug size={16} className="tone-muted" />
                <h2 className="tools-section-title">Plugins</h2>
              </div>
              <p className="plugins-head-sub">Connect outside services with MCP servers, then switch them on per agent under its Tools.</p>
            </div>
            {draft ? null : (
              <button type="button" className="primary-btn" onClick={() => open(emptyPlugin)}>
                <Plus size={15} /> Add plugin
              </button>
            )}
          </div>
          {draft ? (
            <div className="plugin-list">
              <PluginEditor
                key={draftKey}
                initial={draft}
                onCancel={() => setDraft(null)}
                onSaved={(saved) => {
                  setDraft(null);
                  void reload();
                  void test(saved.id);
                }}
              />
            </div>
          ) : null}
          <div className="plugin-list">
            {plugins.length === 0 && !draft ? (
              <div className="dashed-box plugin-empty">No plugins yet. Add any MCP server, e.g. GitHub, a CRM, your company's internal tools.</div>
            ) : null}
            {plugins.map((p) => (
              <PluginCard key={p.id} plugin={p} result={tests[p.id]} onTest={() => void test(p.id)} onEdit={() => open(p)} onRemove={() => void remove(p)} onToggle={(on) => void toggle(p, on)} />
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}

export function PluginCard(props: {
  plugin: PluginConfig;
  result?: TestResult;
  onTest: () => void;
  onEdit: () => void;
  onRemove: () => void;
  onToggle: (on: boolean) => void;
}) {
  const { plugin: p, result } = props;
  return (
    <div className="plugin-card">
      <div className="plugin-row">
        <div className="plugin-tile">
          <Plug size={16} className="tone-muted" />
        </div>
        <div className="plugin-text">
          <div className="plugin-name">{p.name}</div>
          <div className="plugin-cmd">{commandLine(p)}</div>
        </div>
        <button type="button" className="plugin-small-btn" onClick={props.onTest}>
          <Wrench size={13} /> Test
        </button>
        <button type="button" className="plugin-small-btn" onClick={props.onEdit}>
          Edit
        </button>
        <button type="button" className="plugin-bin" aria-label={"Remove " + p.name} onClick={props.onRemove}>
          <Trash2 size={14} />
        </button>
        <Switch on={p.enabled} onChange={props.onToggle} label={"Enable " + p.name} />
      </div>
      {result ? <TestLine result={result} /> : null}
    </div>
  );
}

export function TestLine({ result }: { result: TestResult }) {
  if (result.state === "loading")
    return (
      <div className="plugin-test tone-faint">
        <Loader2 size={12} className="spin" /> Starting…
      </div>
    );
  if (result.state === "error")
    return (
      <div className="plugin-test tone-bad">
        <CircleAlert size={13} style={{ flex: "none" }} />
        <span className="tone-bad">{result.text}</span>
      </div>
    );
  return (
    <div className="plugin-test">
      <span>
        <span className="tone-ok">Working</span>
        <span className="tone-muted">
          {" · "}
          {toolCount(result.tools.length)}
        </span>
        <span className="tone-faint">{result.tools.map((t) => shortToolName(t.name)).join(", ")}</span>
      </span>
    </div>
  );
}

export function PluginEditor(props: { initial: PluginConfig; onSaved: (saved: PluginConfig) => void; onCancel: () => void }) {
  const { api } = useApp();
  const isNew = props.initial.id === "";
  const [draft, setDraft] = useState<PluginConfig>(props.initial);
  const [argLine, setArgLine] = useState(formatArgs(props.initial.args));
  const [rows, setRows] = useState<EnvRow[]>(envRows(props.initial.env));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const saved = await api.savePlugin({ ...draft, args: parseArgs(argLine), env: envFromRows(rows) });
      props.onSaved(saved);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const setRow = (i: number, row: Partial<EnvRow>) => setRows((rs) => rs.map((r, j) => (j === i ? { ...r, ...row } : r)));
  const blocked = busy || !draft.name.trim() || !draft.command.trim();

  return (
    <div className="plugin-editor">
      <div className="plugin-editor-head">
        <h2 className="tools-section-title">{isNew ? "Add plugin" : "Edit " + props.initial.name}</h2>
        <button type="button" className="plugin-close" aria-label="Cancel" onClick={props.onCancel}>
          <X size={16} />
        </button>
      </div>
      {isNew ? (
        <div className="plugin-templates">
          {pluginTemplates.map((t) => (
            <button
              key={t.label}
              type="button"
              className="plugin-template"
              title={t.hint}
              onClick={() => {
                setDraft({ ...emptyPlugin, ...t.config });
                setArgLine(t.config.args.join(" "));
                setRows(envRows(t.config.env));
              }}
            >
              {t.label}
            </button>
          ))}
        </div>
      ) : null}
      <div className="plugin-two">
        <label className="plugin-field">
          <span className="field-caption">Name</span>
          <input className="input" placeholder="e.g. CRM" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
        </label>
        <label className="plugin-field">
          <span className="field-caption">Command</span>
          <input className="input mono" placeholder="npx, uvx, docker or a path" value={draft.command} onChange={(e) => setDraft({ ...draft, command: e.target.value })} />
        </label>
      </div>
      <label className="plugin-field">
        <span className="field-caption">Arguments</span>
        <input className="input mono" placeholder="-y @scope/mcp-server" value={argLine} onChange={(e) => setArgLine(e.target.value)} />
      </label>
      <div className="plugin-field">
        <span className="field-caption">Environment (tokens are stored in the secret store, not shown again)</span>
        <div className="plugin-env-rows">
          {rows.map((row, i) => (
            <div key={i} className="plugin-env-row">
              <input className="input mono" placeholder="NAME" value={row.name} onChange={(e) => setRow(i, { name: e.target.value })} />
              <input
                className="input mono"
                type="password"
                placeholder={!isNew && row.name in props.initial.env ? "unchanged" : "value"}
                value={row.value}
                onChange={(e) => setRow(i, { value: e.target.value })}
              />
              <button type="button" className="plugin-env-remove" aria-label="Remove variable" onClick={() => setRows((rs) => rs.filter((_, j) => j !== i))}>
                <X size={14} />
              </button>
            </div>
          ))}
        </div>
        <button type="button" className="plugin-add-var" onClick={() => setRows((rs) => [...rs, { name: "", value: "" }])}>
          + Add variable
        </button>
      </div>
      {error ? <div className="plugin-error">{error}</div> : null}
      <div className="plugin-buttons">
        <button type="button" className="quiet-btn" onClick={props.onCancel}>
          Cancel
        </button>
        <button type="button" className="primary-btn" disabled={blocked} onClick={() => void save()}>
          {busy ? "Saving…" : "Save & test"}
        </button>
      </div>
    </div>
  );
}
