import { afterEach, describe, expect, it, vi } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import type { DownloadEvent, PendingUpdate } from "../api/shellPlugins";
import { createUpdates, progressPercent, startBackgroundChecks, versionButtonLabel } from "./updates";
import type { UpdaterDeps } from "./updates";
import { UpdateBanner, VersionLine } from "../views/updates";

/** A shell whose updater answers from a queue and whose install replays events. */
function fakeShell(opts: { answers?: Array<PendingUpdate | null | Error>; version?: string | Error } = {}) {
  const answers = [...(opts.answers ?? [])];
  const calls = { checks: 0, relaunches: 0, versions: 0 };
  const deps: UpdaterDeps = {
    isDesktop: true,
    loadUpdater: async () => ({
      check: async () => {
        calls.checks++;
        const a = answers.length > 1 ? answers.shift()! : answers[0];
        if (a instanceof Error) throw a;
        return a ?? null;
      },
    }),
    loadProcess: async () => ({ relaunch: async () => void calls.relaunches++ }),
    loadApp: async () => ({
      getVersion: async () => {
        calls.versions++;
        if (opts.version instanceof Error) throw opts.version;
        return opts.version ?? "0.1.1";
      },
    }),
  };
  return { deps, calls };
}

function update(version: string, events: DownloadEvent[] = [], fail?: Error): PendingUpdate {
  return {
    version,
    currentVersion: "0.1.1",
    async downloadAndInstall(onEvent) {
      for (const e of events) onEvent(e);
      if (fail) throw fail;
    },
  };
}

afterEach(() => vi.useRealTimers());

describe("update checks", () => {
  it("background and user checks: found, none, failures", async () => {
    const { deps } = fakeShell({ answers: [update("0.2.0"), null, new Error("offline"), new Error("offline")] });
    const u = createUpdates(deps);
    await u.checkForUpdate(false);
    expect(u.getState()).toEqual({ kind: "available", version: "0.2.0" });
    expect(u.bannerShown()).toBe(true);
    await u.checkForUpdate(false);
    expect(u.getState()).toEqual({ kind: "current" });
    await u.checkForUpdate(false);
    expect(u.getState()).toEqual({ kind: "idle" }); // a background failure is silent
    await u.checkForUpdate(true);
    expect(u.getState()).toEqual({ kind: "error", message: "offline" });
    u.dismissError();
    expect(u.getState()).toEqual({ kind: "idle" });
  });

  it("Later hides the version until a newer one or a check by hand", async () => {
    const { deps } = fakeShell({ answers: [update("0.2.0"), update("0.2.0"), update("0.3.0")] });
    const u = createUpdates(deps);
    await u.checkForUpdate(false);
    u.later();
    expect(u.bannerShown()).toBe(false);
    await u.checkForUpdate(false);
    expect(u.bannerShown()).toBe(false);
    expect(versionButtonLabel(u.getState())).toBe("Update 0.2.0 ready");
    u.showAgain();
    expect(u.bannerShown()).toBe(true);
    u.later();
    await u.checkForUpdate(false);
    expect(u.getState()).toEqual({ kind: "available", version: "0.3.0" });
    expect(u.bannerShown()).toBe(true);
  });

  it("a check by hand shows a dismissed version again", async () => {
    const { deps } = fakeShell({ answers: [update("0.2.0")] });
    const u = createUpdates(deps);
    await u.checkForUpdate(false);
    u.later();
    await u.checkForUpdate(true);
    expect(u.bannerShown()).toBe(true);
  });

  it("runs no check while one runs, and none outside the desktop", async () => {
    const { deps, calls } = fakeShell({ answers: [null] });
    const u = createUpdates(deps);
    const first = u.checkForUpdate(false);
    await u.checkForUpdate(true);
    await first;
    expect(calls.checks).toBe(1);
    const browser = fakeShell({ answers: [update("0.2.0")] });
    const b = createUpdates({ ...browser.deps, isDesktop: false });
    await b.checkForUpdate(true);
    await b.loadAppVersion();
    expect(b.getState()).toEqual({ kind: "idle" });
    expect(browser.calls).toEqual({ checks: 0, relaunches: 0, versions: 0 });
  });

  it("first background check after 10 s, then every 6 hours", () => {
    vi.useFakeTimers();
    const check = vi.fn(async () => {});
    const stop = startBackgroundChecks({ checkForUpdate: check });
    vi.advanceTimersByTime(9_999);
    expect(check).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(check).toHaveBeenCalledWith(false);
    vi.advanceTimersByTime(6 * 60 * 60 * 1000);
    expect(check).toHaveBeenCalledTimes(2);
    stop();
    vi.advanceTimersByTime(12 * 60 * 60 * 1000);
    expect(check).toHaveBeenCalledTimes(2);
  });
});

describe("installing", () => {
  it("counts progress against the announced length, then relaunches", async () => {
    const events: DownloadEvent[] = [
      { event: "Started", data: { contentLength: 200 } },
      { event: "Progress", data: { chunkLength: 50 } },
      { event: "Progress", data: { chunkLength: 150 } },
      { event: "Finished" },
    ];
    const { deps, calls } = fakeShell({ answers: [update("0.2.0", events)] });
    const u = createUpdates(deps);
    const seen: unknown[] = [];
    u.subscribe(() => seen.push(u.getState()));
    await u.checkForUpdate(false);
    await u.installUpdate();
    expect(seen).toContainEqual({ kind: "downloading", version: "0.2.0", done: 50, total: 200 });
    expect(seen).toContainEqual({ kind: "downloading", version: "0.2.0", done: 200, total: 200 });
    expect(u.getState()).toEqual({ kind: "restarting" });
    expect(calls.relaunches).toBe(1);
  });

  it("a failed install says so; nothing happens without a pending update", async () => {
    const { deps, calls } = fakeShell({ answers: [update("0.2.0", [], new Error("signature mismatch"))] });
    const u = createUpdates(deps);
    await u.installUpdate();
    expect(u.getState()).toEqual({ kind: "idle" });
    await u.checkForUpdate(false);
    await u.installUpdate();
    expect(u.getState()).toEqual({ kind: "error", message: "Update failed: signature mismatch" });
    expect(calls.relaunches).toBe(0);
  });

  it("bar width", () => {
    expect(progressPercent(50, 200)).toBe(25);
    expect(progressPercent(300, 200)).toBe(100);
    expect(progressPercent(50, null)).toBe(30);
    expect(progressPercent(50, 0)).toBe(30);
  });
});

describe("banner and version line", () => {
  it("draw each state", async () => {
    const started: DownloadEvent[] = [{ event: "Started", data: {} }];
    let release: () => void = () => {};
    const slow: PendingUpdate = {
      version: "0.2.0",
      currentVersion: "0.1.1",
      downloadAndInstall: (onEvent) => {
        started.forEach(onEvent);
        return new Promise<void>((r) => (release = r));
      },
    };
    const { deps } = fakeShell({ answers: [slow], version: "0.1.1" });
    const u = createUpdates(deps);
    const banner = () => renderToStaticMarkup(<UpdateBanner source={u} desktop />);
    const line = () => renderToStaticMarkup(<VersionLine source={u} desktop />);
    expect(banner()).toBe("");
    await u.loadAppVersion();
    expect(line()).toContain("Plexa 0.1.1");
    expect(line()).toContain("Check for updates");

    await u.checkForUpdate(false);
    expect(banner()).toContain("Plexa 0.2.0 is available");
    expect(banner()).toContain("Install and restart");
    expect(banner()).toContain('role="status"');

    const installing = u.installUpdate();
    expect(banner()).toContain("Downloading 0.2.0…");
    expect(banner()).toContain("width:30%");
    expect(line()).toContain("disabled");
    release();
    await installing;
    expect(banner()).toContain("Restarting into the new version…");

    expect(renderToStaticMarkup(<UpdateBanner source={u} desktop={false} />)).toBe("");
    expect(renderToStaticMarkup(<VersionLine source={u} desktop={false} />)).toBe("");
  });

  it("a failed version query leaves the version empty", async () => {
    const { deps } = fakeShell({ version: new Error("no") });
    const u = createUpdates(deps);
    await u.loadAppVersion();
    expect(u.appVersion()).toBeNull();
    expect(renderToStaticMarkup(<VersionLine source={u} desktop />)).toContain("<span>Plexa </span>");
  });
});
