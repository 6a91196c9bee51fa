import type { DownloadEvent, PendingUpdate } from "../api/shellPlugins";

/** One update state for the whole page, outside the component tree. */
export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "available"; version: string }
  | { kind: "current" }
  | { kind: "downloading"; version: string; done: number; total: number | null }
  | { kind: "restarting" }
  | { kind: "error"; message: string };

export const FIRST_CHECK_MS = 10_000;
export const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

/** The shell modules, each loaded on first use. */
export interface UpdaterDeps {
  isDesktop: boolean;
  loadUpdater(): Promise<{ check(): Promise<PendingUpdate | null> }>;
  loadProcess(): Promise<{ relaunch(): Promise<void> }>;
  loadApp(): Promise<{ getVersion(): Promise<string> }>;
}

function message(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}

export function createUpdates(deps: UpdaterDeps) {
  let state: UpdateState = { kind: "idle" };
  let pending: PendingUpdate | null = null;
  let dismissed: string | null = null;
  let appVersion: string | null = null;
  let versionAsked = false;
  // Bumped on every change, so subscribers of derived values redraw too.
  let revision = 0;
  const listeners = new Set<() => void>();

  const notify = () => {
    revision++;
    for (const l of listeners) l();
  };
  const set = (next: UpdateState) => {
    state = next;
    notify();
  };

  async function checkForUpdate(userInitiated: boolean): Promise<void> {
    if (!deps.isDesktop) return;
    if (state.kind === "checking" || state.kind === "downloading" || state.kind === "restarting") return;
    set({ kind: "checking" });
    try {
      const updater = await deps.loadUpdater();
      const update = await updater.check();
      if (update) {
        pending = update;
        if (userInitiated) dismissed = null;
        set({ kind: "available", version: update.version });
      } else {
        set({ kind: "current" });
      }
    } catch (e) {
      set(userInitiated ? { kind: "error", message: message(e) } : { kind: "idle" });
    }
  }

  async function installUpdate(): Promise<void> {
    const update = pending;
    if (!update) return;
    let done = 0;
    let total: number | null = null;
    set({ kind: "downloading", version: update.version, done, total });
    try {
      await update.downloadAndInstall((ev: DownloadEvent) => {
        if (ev.event === "Started") total = ev.data.contentLength ?? null;
        else if (ev.event === "Progress") done += ev.data.chunkLength;
        set({ kind: "downloading", version: update.version, done, total });
      });
      set({ kind: "restarting" });
      const process = await deps.loadProcess();
      await process.relaunch();
    } catch (e) {
      set({ kind: "error", message: "Update failed: " + message(e) });
    }
  }

  return {
    getState: () => state,
    getRevision: () => revision,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    checkForUpdate,
    installUpdate,
    /** "Later": hides the banner for the shown version. */
    later() {
      if (state.kind === "available") dismissed = state.version;
      notify();
    },
    /** Dismissing an error returns to idle; a pending update is kept. */
    dismissError() {
      set({ kind: "idle" });
    },
    /** The version line's click while an update is available shows the banner again. */
    showAgain() {
      dismissed = null;
      notify();
    },
    dismissedVersion: () => dismissed,
    appVersion: () => appVersion,
    async loadAppVersion() {
      if (!deps.isDesktop || appVersion !== null || versionAsked) return;
      versionAsked = true;
      try {
        const app = await deps.loadApp();
        appVersion = await app.getVersion();
      } catch {
        // A failed version query leaves the version empty.
      }
      notify();
    },
    bannerShown(): boolean {
      const s = state;
      if (s.kind === "available") return s.version !== dismissed;
      return s.kind === "downloading" || s.kind === "restarting" || s.kind === "error";
    },
  };
}

export type Updates = ReturnType<typeof createUpdates>;

/** The version line's button label. */
export function versionButtonLabel(state: UpdateState): string {
  switch (state.kind) {
    case "checking":
      return "Checking…";
    case "current":
      return "Up to date";
    case "available":
      return "Update " + state.version + " ready";
    default:
      return "Check for updates";
  }
}

/** The download bar's width in percent. */
export function progressPercent(done: number, total: number | null): number {
  if (total && total > 0) return Math.min(100, (done / total) * 100);
  return 30;
}

/** The banner's timers: a first check after 10 s, then one every 6 hours. Returns their stop. */
export function startBackgroundChecks(source: Pick<Updates, "checkForUpdate">): () => void {
  const first = setTimeout(() => void source.checkForUpdate(false), FIRST_CHECK_MS);
  const every = setInterval(() => void source.checkForUpdate(false), CHECK_EVERY_MS);
  return () => {
    clearTimeout(first);
    clearInterval(every);
  };
}
