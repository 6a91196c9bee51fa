// The approvals, memory and web search sections at the top of the Tools page.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { Archive, Check, CircleAlert, Globe, ShieldCheck, Sparkles } from "lucide-react";
import type { Settings } from "../api/types";
import { useApp } from "../state/appModel";
import { approvalModes } from "../state/constants";
import { ApprovalModeIcon } from "../theme/widgets";
import { ModelPicker } from "./ModelPicker";
import {
  chosenProvider,
  compressionSteps,
  isKeyed,
  notReadyText,
  searchActions,
  searchNotReady,
  searchProviders,
  type SearchState,
} from "../lib/searchSettings";
import "./toolSettings.css";

function SectionHead({ icon, title, description }: { icon: ReactNode; title: string; description: string }) {
  return (
    <>
      <div className="ts-head">
        {icon}
        <h2 className="ts-title">{title}</h2>
      </div>
      <p className="ts-desc">{description}</p>
    </>
  );
}

function Choice(props: { selected: boolean; className: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      className={props.className + (props.selected ? " selected" : "")}
      aria-pressed={props.selected}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

// Saving is best effort: the page keeps showing the new value when it fails.
const quietly = (p: Promise<unknown>) => void p.catch(() => undefined);

export function ApprovalsSection() {
  const { settings, saveSettings } = useApp();
  if (!settings) return null;
  return <ApprovalsBody settings={settings} onSave={(s) => quietly(saveSettings(s))} />;
}

export function ApprovalsBody({ settings, onSave }: { settings: Settings; onSave: (s: Settings) => void }) {
  return (
    <section className="ts-section">
      <SectionHead
        icon={<ShieldCheck size={16} className="tone-muted" />}
        title="Approvals"
        description="The default for every conversation. Change it for one conversation from the shield in its header. “Always allow” on a prompt still lets one agent skip asking for one tool."
      />
      <div className="ts-grid ts-grid-modes">
        {approvalModes.map((m) => {
          const selected = m.key === settings.approval_mode;
          return (
            <Choice
              key={m.key}
              selected={selected}
              className="ts-tile ts-mode-tile"
              onClick={() => onSave({ ...settings, approval_mode: m.key })}
            >
              <span className="tone-muted">
                <ApprovalModeIcon mode={m.key} />
              </span>
              <span className="ts-tile-text">
                <span className="ts-tile-label">{m.label}</span>
                <span className="ts-tile-desc">{m.description}</span>
              </span>
              {selected ? <Check size={14} className="tone-accent" /> : null}
            </Choice>
          );
        })}
      </div>
      {settings.approval_mode === "auto" ? (
        <p className="ts-warn">
          <CircleAlert size={13} className="inline-icon" /> Agents with the Terminal tool can then run any command on
          this computer without asking, including in scheduled routines.
        </p>
      ) : null}
    </section>
  );
}

export function MemorySection() {
  const { settings, saveSettings } = useApp();
  if (!settings) return null;
  return <MemoryBody settings={settings} onSave={(s) => quietly(saveSettings(s))} />;
}

export function MemoryBody({ settings, onSave }: { settings: Settings; onSave: (s: Settings) => void }) {
  return (
    <section className="ts-section">
      <SectionHead
        icon={<Archive size={16} className="tone-muted" />}
        title="Memory"
        description="When a conversation gets long, its older messages are grouped into chunks and each chunk is summarised. The agent sees the summaries plus the recent messages, and can reopen any chunk to read it in full. Nothing is deleted."
      />
      <div className="ts-row">
        <span className="ts-caption">Compress after</span>
        {compressionSteps.map((step) => (
          <Choice
            key={step.tokens}
            selected={step.tokens === settings.compress_after_tokens}
            className="ts-pill"
            onClick={() => onSave({ ...settings, compress_after_tokens: step.tokens })}
          >
            {step.label}
          </Choice>
        ))}
      </div>
      <div className="ts-row ts-row-wide">
        <span className="ts-caption">Summaries written by</span>
        <ModelPicker
          value={settings.compression_model}
          direction="down"
          onChange={(model) => onSave({ ...settings, compression_model: model })}
        />
        {settings.compression_model === null ? (
          <span className="ts-note">
            <Sparkles size={12} className="tone-accent inline-icon" /> routed like any summarising task
          </span>
        ) : null}
      </div>
    </section>
  );
}

export function WebSearchSection() {
  const { settings, saveSettings, meta, api } = useApp();
  const [state, setState] = useState<SearchState>({ typed: "", message: null, keys: [], chain: [] });
  useEffect(() => {
    setState((s) => ({ ...s, keys: meta?.search_keys ?? [], chain: meta?.search_chain ?? [] }));
  }, [meta]);
  const actions = useMemo(
    () => searchActions({ saveSettings, setSearchKey: (p, k) => api.setSearchKey(p, k), meta: () => api.meta() }, setState),
    [saveSettings, api],
  );
  if (!settings) return null;
  return (
    <WebSearchBody
      settings={settings}
      state={state}
      onType={(typed) => setState((s) => ({ ...s, typed }))}
      actions={actions}
    />
  );
}

export function WebSearchBody(props: {
  settings: Settings;
  state: SearchState;
  onType: (typed: string) => void;
  actions: ReturnType<typeof searchActions>;
}) {
  const { settings, state, onType, actions } = props;
  const chosen = chosenProvider(settings.search_provider);
  const keyed = isKeyed(chosen.key);
  const hasKey = state.keys.includes(chosen.key);
  return (
    <section className="ts-section">
      <SectionHead
        icon={<Globe size={16} className="tone-muted" />}
        title="Web search"
        description="Used by agents with the Web tool. If one provider fails, the next is tried. Pages that refuse plain requests or need JavaScript are read through Ollama when it's available."
      />
      <div className="ts-grid ts-grid-search">
        {searchProviders.map((p) => (
          <Choice
            key={p.key}
            selected={p.key === chosen.key}
            className="ts-tile ts-search-tile"
            onClick={() => void actions.choose(settings, p.key)}
          >
            <span>{p.label}</span>
            {isKeyed(p.key) && state.keys.includes(p.key) ? <span className="ts-key-set">key set</span> : null}
          </Choice>
        ))}
      </div>
      <p className="ts-hint">{chosen.hint}</p>
      {keyed ? (
        <div className="ts-key-row">
          <input
            type="password"
            className="input ts-mono"
            value={state.typed}
            placeholder={hasKey ? "Key saved. Paste a new one to replace it" : "API key"}
            onChange={(e) => onType(e.target.value)}
          />
          <button
            type="button"
            className="ts-btn-primary"
            disabled={!state.typed.trim()}
            onClick={() => void actions.saveKey(chosen.key, state.typed)}
          >
            Save key
          </button>
          {hasKey ? (
            <button type="button" className="ts-btn-quiet" onClick={() => void actions.removeKey(chosen.key)}>
              Remove
            </button>
          ) : null}
        </div>
      ) : null}
      {chosen.key === "searxng" ? (
        <input
          className="input ts-mono"
          value={settings.searxng_url ?? ""}
          placeholder="http://localhost:8888"
          onChange={(e) => void actions.editSearxng(settings, e.target.value)}
        />
      ) : null}
      {state.message ? <p className="ts-ok">{state.message}</p> : null}
      {searchNotReady(chosen.key, state.keys, settings.searxng_url) ? <p className="ts-warn">{notReadyText}</p> : null}
      {state.chain.length > 0 ? (
        <p className="ts-hint">
          Order agents try: <span className="tone-muted">{state.chain.join(" → ")}</span>
        </p>
      ) : null}
    </section>
  );
}

/** The three sections in their order on the Tools page. */
export function ToolSettings() {
  return (
    <>
      <ApprovalsSection />
      <MemorySection />
      <WebSearchSection />
    </>
  );
}
