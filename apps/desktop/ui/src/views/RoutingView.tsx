import { useState, type ReactNode } from "react";
import { ArrowDown, ArrowUp, FlaskConical, Plus, X } from "lucide-react";
import type { Meta, ModelRef, RouteDecision } from "../api/types";
import { errorText } from "../api/client";
import { useApp } from "../state/appModel";
import { categories, difficultyName, modelKey } from "../state/constants";
import { Switch } from "../theme/widgets";
import { ModelPicker } from "./ModelPicker";
import "./routing.css";

export const ROUTER_MODEL = "router-tarsi-v1";

export function routerInstalled(meta: Meta | null): boolean {
  return !!meta && meta.classifiers.includes("tarsi");
}

/** The list after adding a picked model; the same list when it is already there. */
export function withPreference(list: string[], key: string): string[] {
  return list.includes(key) ? list : [...list, key];
}

/** Swaps entry i with its neighbour in the given direction; out of range changes nothing. */
export function movePreference(list: string[], i: number, by: -1 | 1): string[] {
  const j = i + by;
  if (i < 0 || i >= list.length || j < 0 || j >= list.length) return list;
  const next = [...list];
  [next[i], next[j]] = [next[j], next[i]];
  return next;
}

export function withoutPreference(list: string[], i: number): string[] {
  return list.filter((_, k) => k !== i);
}

export function withCategoryList(prefs: Record<string, string[]>, category: string, list: string[]): Record<string, string[]> {
  return { ...prefs, [category]: list };
}

/** The key without its connection part; a model name holding "/" stays whole. */
export function entryName(key: string): string {
  const slash = key.indexOf("/");
  return slash < 0 ? "" : key.slice(slash + 1);
}

export function complexityWidth(complexity: number): string {
  return (complexity / 4) * 100 + "%";
}

export function categoryLabel(key: string): string {
  return categories.find((c) => c.key === key)?.label ?? "";
}

export interface TesterState {
  result: RouteDecision | null;
  error: string | null;
  busy: boolean;
}

/** One press of "Route": a failure keeps the previous result on screen. */
export async function routeTest(
  text: string,
  run: (text: string) => Promise<RouteDecision>,
  update: (patch: Partial<TesterState>) => void,
): Promise<void> {
  if (!text.trim()) return;
  update({ busy: true, error: null });
  try {
    update({ result: await run(text) });
  } catch (e) {
    update({ error: errorText(e) });
  } finally {
    update({ busy: false });
  }
}

export function SettingsSection({ title, sub, children }: { title: string; sub?: string; children: ReactNode }) {
  return (
    <section className="settings-section">
      <div className="settings-section-head">
        <h2 className="settings-section-title">{title}</h2>
        {sub ? <div className="settings-section-sub">{sub}</div> : null}
      </div>
      {children}
    </section>
  );
}

export function RouteResult({ result }: { result: RouteDecision }) {
  const c = result.classification;
  return (
    <div className="route-result">
      <div>
        <div className="route-caption">Goes to</div>
        <div className="route-chosen">{result.chosen_name}</div>
        {result.fallbacks.length ? <div className="route-then">then {result.fallbacks.map((f) => f.model).join(", ")}</div> : null}
      </div>
      {c ? (
        <div>
          <div className="route-caption">Router model · {c.latency_ms} ms</div>
          <div className="route-category">
            {categoryLabel(c.category)}
            {c.backend === "tarsi" ? <span className="tone-faint"> ({Math.round(c.confidence * 100)}%)</span> : null}
          </div>
          <div className="route-bar-row">
            <div className="route-bar">
              <div className="route-bar-fill" style={{ width: complexityWidth(c.complexity) }} />
            </div>
            <span className="route-difficulty">{difficultyName(c.complexity)}</span>
          </div>
        </div>
      ) : null}
    </div>
  );
}

export function RouteTester({ run }: { run: (text: string) => Promise<RouteDecision> }) {
  const [text, setText] = useState("");
  const [state, setState] = useState<TesterState>({ result: null, error: null, busy: false });
  const go = () => void routeTest(text, run, (patch) => setState((s) => ({ ...s, ...patch })));
  return (
    <div className="card route-tester">
      <div className="route-tester-head">
        <FlaskConical size={15} className="tone-accent" /> Test a prompt
      </div>
      <div className="route-tester-row">
        <input
          className="input"
          value={text}
          placeholder="e.g. Write a Python function that parses ISO 8601 durations"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") go();
          }}
        />
        <button type="button" className="route-btn" disabled={state.busy} onClick={go}>
          {state.busy ? "…" : "Route"}
        </button>
      </div>
      {state.error ? <div className="route-error">{state.error}</div> : null}
      {state.result ? <RouteResult result={state.result} /> : null}
    </div>
  );
}

export function CategoryPreferenceRow(props: { category: string; label: string; list: string[]; onChange: (list: string[]) => void }) {
  const { list, onChange } = props;
  const add = (ref: ModelRef | null) => {
    if (!ref) return;
    const next = withPreference(list, modelKey(ref));
    if (next !== list) onChange(next);
  };
  return (
    <div className="pref-row" data-category={props.category}>
      <div className="pref-label">{props.label}</div>
      <div className="pref-entries">
        {list.length === 0 ? <span className="pref-auto">Automatic</span> : null}
        {list.map((key, i) => (
          <span key={key + "#" + i} className="pref-chip">
            <span className="tone-faint">{i + 1}.</span> {entryName(key)}
            {i > 0 ? (
              <button type="button" aria-label="Move up" onClick={() => onChange(movePreference(list, i, -1))}>
                <ArrowUp size={12} />
              </button>
            ) : null}
            {i < list.length - 1 ? (
              <button type="button" aria-label="Move down" onClick={() => onChange(movePreference(list, i, 1))}>
                <ArrowDown size={12} />
              </button>
            ) : null}
            <button type="button" className="pref-remove" aria-label="Remove" onClick={() => onChange(withoutPreference(list, i))}>
              <X size={12} />
            </button>
          </span>
        ))}
      </div>
      <div className="pref-add">
        <ModelPicker
          value={null}
          onChange={add}
          pickOnly
          align="right"
          direction="up"
          label={
            <>
              <Plus size={12} /> Add
            </>
          }
        />
      </div>
    </div>
  );
}

export function RouterStatus({ installed }: { installed: boolean }) {
  return (
    <div className="card router-status">
      <span className={"router-dot " + (installed ? "ok" : "warn")} />
      {installed ? (
        <span>
          Router model <span className="router-name">{ROUTER_MODEL}</span> runs on this device. Prompts never leave your machine to be classified.
        </span>
      ) : (
        <span>Router model not installed: messages are routed by size and locality only, without reading the task.</span>
      )}
    </div>
  );
}

export function RoutingView() {
  const { settings, saveSettings, meta, api } = useApp();
  if (!settings) return null;
  const prefs = settings.category_preferences;
  // A failed save keeps the new values on screen and reports nothing.
  const save = (patch: Partial<typeof settings>) => void saveSettings({ ...settings, ...patch }).catch(() => {});
  return (
    <div className="page-scroll">
      <div className="page-column routing-page">
        <div>
          <h1 className="page-title">Routing</h1>
          <p className="page-sub">
            How Auto picks a model. Each message is classified by task and difficulty, then sent to the best enabled model. Images need a vision model and long chats need a model
            with enough context; those rules always apply.
          </p>
        </div>
        <RouteTester run={(text) => api.previewRoute(text)} />
        <RouterStatus installed={routerInstalled(meta)} />
        <SettingsSection title="Preferences">
          <div className="card pref-local">
            <div>
              <div className="pref-local-title">Prefer models on this machine</div>
              <div className="pref-local-sub">Use remote servers and cloud models only when a request is hard enough to need them.</div>
            </div>
            <Switch on={settings.prefer_local} onChange={(on) => save({ prefer_local: on })} label="Prefer local models" />
          </div>
        </SettingsSection>
        <SettingsSection title="Preferred models by task" sub="Listed models are tried first, in order. Leave a task empty to rank automatically.">
          <div className="pref-rows">
            {categories.map((c) => (
              <CategoryPreferenceRow
                key={c.key}
                category={c.key}
                label={c.label}
                list={prefs[c.key] ?? []}
                onChange={(list) => save({ category_preferences: withCategoryList(prefs, c.key, list) })}
              />
            ))}
          </div>
        </SettingsSection>
      </div>
    </div>
  );
}
