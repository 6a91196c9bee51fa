import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { CloudAccountCard, DeploymentRowView, type CloudCardHandlers } from "./cloud";
import { initialCloudState, type CloudState } from "../lib/cloud";
import { account, deployment } from "../lib/cloudFixtures";
import type { Deployment } from "../api/types";

const text = (html: string) => html.replace(/<[^>]+>/g, "").replace(/&#x27;/g, "'");
const noop = () => {};
const handlers: CloudCardHandlers = {
  signIn: noop,
  cancel: noop,
  signOut: noop,
  selectWorkspace: noop,
  refresh: noop,
  openConsole: noop,
  link: async () => null,
  onLinked: noop,
};
const NOW = 1_700_000_000_000;
const card = (state: Partial<CloudState>) => renderToStaticMarkup(<CloudAccountCard state={{ ...initialCloudState, ...state }} now={NOW} handlers={handlers} />);
const row = (d: Deployment, form = { open: false, key: "", busy: false, error: null as string | null }) =>
  renderToStaticMarkup(<DeploymentRowView deployment={d} form={form} onOpen={noop} onToggle={noop} onKey={noop} onSubmit={noop} />);

describe("cloud account card", () => {
  it("offers sign-in when signed out", () => {
    const html = card({ account: account() });
    expect(text(html)).toContain("Sign in to use the models you deploy on Tenvo.");
    expect(text(html)).toContain("Sign in with Tenvo");
  });
  it("turns an expired session into a new sign-in and hides the rest", () => {
    const html = card({
      account: account({ signed_in: true, email: "me@x", workspaces: [{ id: "a", name: "A", role: "" }, { id: "b", name: "B", role: "" }] }),
      deployments: [deployment()],
      error: "Your Tenvo session has expired. Sign in again.",
    });
    expect(text(html)).toContain("Sign in again");
    expect(html).not.toContain('aria-label="Workspace"');
    expect(html).not.toContain("Sign out");
    expect(text(html)).not.toContain("Llama");
    expect(text(html)).toContain("Signed in as me@x");
  });
  it("shows the workspace select only for more than one workspace", () => {
    const one = card({ account: account({ signed_in: true, workspaces: [{ id: "a", name: "A", role: "" }], workspace_id: "a" }), deployments: [] });
    expect(one).not.toContain('aria-label="Workspace"');
    expect(text(one)).toContain("No deployments in this workspace yet. Deploy a model");
    const two = card({
      account: account({ signed_in: true, workspaces: [{ id: "a", name: "A", role: "" }, { id: "b", name: "B", role: "" }], workspace_id: "b" }),
    });
    expect(two).toContain('aria-label="Workspace"');
    expect(two).toMatch(/<option value="b" selected="">B<\/option>/);
  });
  it("warns when the session ends within a day", () => {
    const soon = (h: number | null) =>
      text(card({ account: account({ signed_in: true, expires_at: h == null ? null : (NOW + h * 3600_000) / 1000 }) }));
    expect(soon(23)).toContain("Your Tenvo session ends soon.");
    expect(soon(25)).not.toContain("ends soon");
    expect(soon(null)).not.toContain("ends soon");
  });
  it("while pending offers cancel and the sign-in link", () => {
    const html = card({ account: account({ login_pending: true }), loginUrl: "https://elsewhere/login?a=1&b=2" });
    expect(text(html)).toContain("Cancel");
    expect(text(html)).toContain("Finish signing in in your browser. If it didn't open, open the sign-in page.");
    expect(html).toContain('href="https://elsewhere/login?a=1&amp;b=2"');
    expect(html).toContain('rel="noreferrer noopener"');
  });
  it("shows the last sign-in failure", () => {
    expect(text(card({ account: account({ login_error: "Sign-in was cancelled in the browser." }) }))).toContain("Sign-in was cancelled in the browser.");
  });
});

describe("deployment row", () => {
  it("provisioning: starting, warn dot, link disabled with a tooltip", () => {
    const html = row(deployment({ status: "provisioning", region: "eu", endpoint_url: null }));
    expect(text(html)).toContain("Starting");
    expect(html).toContain("cloud-dot tone-warn");
    expect(html).toMatch(/disabled="" title="Available once the deployment is running"/);
    expect(text(html)).toContain("meta/llama · eu");
  });
  it("running without an endpoint: disabled without a tooltip", () => {
    const html = row(deployment({ endpoint_url: null }));
    expect(html).toContain("disabled");
    expect(html).not.toContain("title=\"Available");
  });
  it("linked rows say so", () => {
    const html = row(deployment({ connection_id: "tenvo-d1" }));
    expect(text(html)).toContain("Linked");
    expect(text(html)).not.toContain("Use in Plexa");
  });
  it("the key form names the prefix, disables a blank key and shows the host's error", () => {
    const d = deployment({ api_key_prefix: "sk-ab" });
    const blank = row(d, { open: true, key: "   ", busy: false, error: null });
    expect(blank).toContain('placeholder="Deployment API key (sk-ab)"');
    expect(blank).toMatch(/<button type="button" class="primary-btn" disabled="">Link<\/button>/);
    const failed = row(d, { open: true, key: "k", busy: false, error: "The deployment rejected that API key." });
    expect(failed).toMatch(/<button type="button" class="primary-btn">Link<\/button>/);
    expect(text(failed)).toContain("The deployment rejected that API key.");
    expect(text(row(d, { open: true, key: "k", busy: true, error: null }))).toContain("Checking…");
  });
});
