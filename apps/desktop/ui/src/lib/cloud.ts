// What the cloud account card shows and does, apart from React: labels and
// flags derived from the host's answers, and the card's actions over the
// client with the state they set.
import type { AccountStatus, Deployment } from "../api/types";
import type { ApiClient } from "../api/client";
import { errorText } from "../api/client";

export const deploymentStatusLabels: Record<string, string> = {
  running: "Running",
  provisioning: "Starting",
  awaiting_dns: "Waiting for DNS",
  failed: "Failed",
  stopped: "Stopped",
};

export const statusLabel = (status: string) => deploymentStatusLabels[status] ?? status;
export const statusTone = (status: string) => (status === "running" ? "ok" : status === "failed" ? "bad" : "warn");

export const isExpired = (error: string | null) => !!error && error.toLowerCase().includes("session has expired");
export const DAY_MS = 24 * 60 * 60 * 1000;
export const endsSoon = (expiresAt: number | null, now: number) => expiresAt != null && expiresAt * 1000 < now + DAY_MS;

export const canLink = (d: Deployment) => d.status === "running" && !!d.endpoint_url;
export const linkTooltip = (d: Deployment) => (d.status === "running" ? undefined : "Available once the deployment is running");
export const keyPlaceholder = (d: Deployment) =>
  d.api_key_prefix ? "Deployment API key (" + d.api_key_prefix + ")" : "Deployment API key";
export function keyNote(d: Deployment): string {
  let note = "The key shown once when the deployment was created. Lost it? Rotate it in the console. Stored in your OS keychain.";
  if (d.allowlist.length)
    note += " This deployment only accepts requests from " + d.allowlist.join(", ") + ": add this computer's address in the console if it can't connect.";
  return note;
}
export function deploymentLine(d: Deployment): string {
  let line = d.model;
  if (d.region) line += " · " + d.region;
  if (d.endpoint_url) line += " · " + d.endpoint_url;
  return line;
}
export const deploymentPath = (id: string) => "/deployments/" + encodeURIComponent(id);

// The console path of a sign-in address, when it lies under the console.
export function consolePath(address: string, consoleUrl: string | undefined): string | null {
  if (!consoleUrl || !address.startsWith(consoleUrl)) return null;
  return address.slice(consoleUrl.length);
}

export interface CloudState {
  account: AccountStatus | null;
  loginUrl: string | null;
  deployments: Deployment[] | null;
  refreshing: boolean;
  error: string | null;
}
export const initialCloudState: CloudState = { account: null, loginUrl: null, deployments: null, refreshing: false, error: null };

type Patch = (update: Partial<CloudState>) => void;

// The card's actions. Each sets what it learns through `patch`.
export function cloudActions(api: ApiClient, patch: Patch) {
  const loadAccount = async () => {
    const account = await api.tenvoAccount();
    patch({ account });
    return account;
  };
  const refreshDeployments = async () => {
    patch({ refreshing: true, error: null });
    try {
      const deployments = await api.tenvoDeployments();
      patch({ deployments });
      await loadAccount();
    } catch (e) {
      patch({ error: errorText(e) });
    } finally {
      patch({ refreshing: false });
    }
  };
  return {
    loadAccount,
    refreshDeployments,
    async start() {
      try {
        const account = await loadAccount();
        if (account.signed_in) await refreshDeployments();
      } catch (e) {
        patch({ error: errorText(e) });
      }
    },
    // One tick of the poll while a sign-in is pending; true when it ended.
    async poll() {
      let account: AccountStatus;
      try {
        account = await loadAccount();
      } catch {
        return false;
      }
      if (account.login_pending) return false;
      patch({ loginUrl: null });
      if (account.signed_in) await refreshDeployments();
      return true;
    },
    async signIn() {
      patch({ error: null });
      try {
        const loginUrl = await api.tenvoLogin();
        patch({ loginUrl });
        await loadAccount();
      } catch (e) {
        patch({ error: errorText(e) });
      }
    },
    async cancel() {
      await api.tenvoLoginCancel().catch(() => {});
      patch({ loginUrl: null });
      await loadAccount().catch(() => {});
    },
    async signOut() {
      await api.tenvoLogout().catch(() => {});
      patch({ deployments: null, error: null });
      await loadAccount().catch(() => {});
    },
    async selectWorkspace(id: string) {
      await api.tenvoSelectWorkspace(id).catch(() => {});
      await refreshDeployments();
    },
  };
}
