// The Tenvo card at the end of the connections page: browser sign-in, the
// workspace choice, the workspace's deployments and linking one as a
// connection with its API key.
import { useEffect, useMemo, useState, type KeyboardEvent } from "react";
import { ExternalLink, Link2, LogOut, RefreshCw, Server } from "lucide-react";
import type { Deployment } from "../api/types";
import { errorText } from "../api/client";
import { useApp } from "../state/appModel";
import { IconButton } from "../theme/widgets";
import {
  canLink,
  cloudActions,
  consolePath,
  deploymentLine,
  deploymentPath,
  endsSoon,
  initialCloudState,
  isExpired,
  keyNote,
  keyPlaceholder,
  linkTooltip,
  statusLabel,
  statusTone,
  type CloudState,
} from "../lib/cloud";
import "./cloud.css";

export const POLL_MS = 1500;

export interface CloudCardHandlers {
  signIn: () => void;
  cancel: () => void;
  signOut: () => void;
  selectWorkspace: (id: string) => void;
  refresh: () => void;
  openConsole: (path: string) => void;
  link: (deploymentId: string, key: string) => Promise<unknown>;
  onLinked: () => void;
}

export function CloudAccountSection() {
  const { api, refreshConnections } = useApp();
  const [state, setState] = useState<CloudState>(initialCloudState);
  const actions = useMemo(() => cloudActions(api, (update) => setState((s) => ({ ...s, ...update }))), [api]);
  const pending = state.account?.login_pending ?? false;

  useEffect(() => {
    void actions.start();
  }, [actions]);

  useEffect(() => {
    if (!pending) return;
    let ended = false;
    const timer = setInterval(() => {
      if (ended) return;
      void actions.poll().then((done) => {
        if (done) {
          ended = true;
          clearInterval(timer);
        }
      });
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [pending, actions]);

  const consoleUrl = state.account?.console_url ?? "";
  const handlers: CloudCardHandlers = {
    signIn: () => void actions.signIn(),
    cancel: () => void actions.cancel(),
    signOut: () => void actions.signOut(),
    selectWorkspace: (id) => void actions.selectWorkspace(id),
    refresh: () => void actions.refreshDeployments(),
    openConsole: (path) => void api.tenvoOpenConsole(path, consoleUrl).catch(() => {}),
    link: (id, key) => api.tenvoLinkDeployment(id, key),
    onLinked: () => void actions.refreshDeployments().then(() => refreshConnections().catch(() => {})),
  };
  return <CloudAccountCard state={state} now={Date.now()} handlers={handlers} />;
}

export function CloudAccountCard({ state, now, handlers }: { state: CloudState; now: number; handlers: CloudCardHandlers }) {
  const { account, error, refreshing, deployments, loginUrl } = state;
  const pending = account?.login_pending ?? false;
  const expired = isExpired(error);
  const signedIn = !!account?.signed_in && !expired;
  const shownError = error ?? account?.login_error ?? null;
  const linkPath = loginUrl ? consolePath(loginUrl, account?.console_url) : null;

  let right;
  if (signedIn && account) {
    right = (
      <>
        {account.workspaces.length > 1 ? (
          <select
            className="input cloud-workspace"
            aria-label="Workspace"
            value={account.workspace_id ?? ""}
            onChange={(e) => handlers.selectWorkspace(e.target.value)}
          >
            {account.workspaces.map((w) => (
              <option key={w.id} value={w.id}>
                {w.name}
              </option>
            ))}
          </select>
        ) : null}
        <IconButton label="Refresh deployments" onClick={handlers.refresh}>
          <RefreshCw size={14} className={refreshing ? "spin" : ""} />
        </IconButton>
        <button type="button" className="secondary-btn" onClick={handlers.signOut}>
          <LogOut size={14} /> Sign out
        </button>
      </>
    );
  } else if (pending) {
    right = (
      <button type="button" className="secondary-btn" onClick={handlers.cancel}>
        Cancel
      </button>
    );
  } else {
    right = (
      <button type="button" className="primary-btn" onClick={handlers.signIn}>
        {expired ? "Sign in again" : "Sign in with Tenvo"}
      </button>
    );
  }

  return (
    <section className="card cloud-card">
      <div className="cloud-head">
        <Server size={16} className="cloud-icon" />
        <div className="cloud-title">
          <div className="cloud-name">Tenvo</div>
          <div className="cloud-sub">
            {account?.signed_in ? "Signed in" + (account.email ? " as " + account.email : "") : "Sign in to use the models you deploy on Tenvo."}
          </div>
        </div>
        <div className="cloud-actions">{right}</div>
      </div>
      {pending ? (
        <div className="cloud-row cloud-pending">
          Finish signing in in your browser.
          {loginUrl ? (
            <>
              {" "}If it didn't open,{" "}
              <a
                className="cloud-link"
                href={loginUrl}
                target="_blank"
                rel="noreferrer noopener"
                onClick={(e) => {
                  if (linkPath == null) return;
                  e.preventDefault();
                  handlers.openConsole(linkPath);
                }}
              >
                open the sign-in page
              </a>
              .
            </>
          ) : null}
        </div>
      ) : null}
      {shownError ? <div className="cloud-row cloud-error">{shownError}</div> : null}
      {signedIn && account && endsSoon(account.expires_at, now) ? (
        <div className="cloud-row cloud-soon">Your Tenvo session ends soon. Linked deployments keep working; sign in again to refresh this list.</div>
      ) : null}
      {signedIn && deployments ? (
        <div className="cloud-deployments">
          {deployments.length === 0 ? (
            <div className="cloud-empty">
              No deployments in this workspace yet.{" "}
              <button type="button" className="cloud-link" onClick={() => handlers.openConsole("/deployments/new")}>
                Deploy a model
              </button>
            </div>
          ) : (
            <div className="cloud-list">
              {deployments.map((d) => (
                <DeploymentRow key={d.id} deployment={d} onOpen={() => handlers.openConsole(deploymentPath(d.id))} link={handlers.link} onLinked={handlers.onLinked} />
              ))}
            </div>
          )}
        </div>
      ) : null}
    </section>
  );
}

export function DeploymentRow(props: { deployment: Deployment; onOpen: () => void; link: (id: string, key: string) => Promise<unknown>; onLinked: () => void }) {
  const [open, setOpen] = useState(false);
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await props.link(props.deployment.id, key);
      setOpen(false);
      setKey("");
      props.onLinked();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <DeploymentRowView
      deployment={props.deployment}
      form={{ open, key, busy, error }}
      onOpen={props.onOpen}
      onToggle={() => setOpen((o) => !o)}
      onKey={setKey}
      onSubmit={() => void submit()}
    />
  );
}

export interface KeyForm {
  open: boolean;
  key: string;
  busy: boolean;
  error: string | null;
}

export function DeploymentRowView(props: {
  deployment: Deployment;
  form: KeyForm;
  onOpen: () => void;
  onToggle: () => void;
  onKey: (key: string) => void;
  onSubmit: () => void;
}) {
  const { deployment: d, form } = props;
  const blank = form.key.trim() === "";
  const onEnter = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !blank && !form.busy) props.onSubmit();
  };
  return (
    <div className="cloud-dep">
      <div className="cloud-dep-row">
        <div className="cloud-dep-main">
          <div className="cloud-dep-line1">
            <span className="cloud-dep-name">{d.name}</span>
            <span className={"cloud-dot tone-" + statusTone(d.status)} />
            <span className="cloud-dep-status">{statusLabel(d.status)}</span>
          </div>
          <div className="cloud-dep-line2">{deploymentLine(d)}</div>
        </div>
        <IconButton label="Open in the Tenvo console" onClick={props.onOpen}>
          <ExternalLink size={14} />
        </IconButton>
        {d.connection_id ? (
          <span className="cloud-linked">Linked</span>
        ) : (
          <button type="button" className="cloud-link-btn" disabled={!canLink(d)} title={linkTooltip(d)} onClick={props.onToggle}>
            <Link2 size={13} /> Use in Plexa
          </button>
        )}
      </div>
      {form.open ? (
        <div className="cloud-key-form">
          <div className="cloud-key-row">
            <input
              className="input"
              type="password"
              autoFocus
              placeholder={keyPlaceholder(d)}
              value={form.key}
              onChange={(e) => props.onKey(e.target.value)}
              onKeyDown={onEnter}
            />
            <button type="button" className="primary-btn" disabled={form.busy || blank} onClick={props.onSubmit}>
              {form.busy ? "Checking…" : "Link"}
            </button>
          </div>
          <div className="cloud-key-note">{keyNote(d)}</div>
          {form.error ? <div className="cloud-key-error">{form.error}</div> : null}
        </div>
      ) : null}
    </div>
  );
}
