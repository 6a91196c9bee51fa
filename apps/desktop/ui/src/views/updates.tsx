import { useEffect, useSyncExternalStore } from "react";
import { Download, X } from "lucide-react";
import { isDesktop } from "../api";
import { createUpdates, progressPercent, startBackgroundChecks, versionButtonLabel } from "../state/updates";
import type { Updates } from "../state/updates";

/** The page's one update state; the shell modules load on first use. */
export const updates: Updates = createUpdates({
  isDesktop,
  loadUpdater: () => import("../api/shellPlugins"),
  loadProcess: () => import("../api/shellPlugins"),
  loadApp: () => import("../api/shellPlugins"),
});

export function useUpdateState(source: Updates = updates) {
  useSyncExternalStore(source.subscribe, source.getRevision, source.getRevision);
  return source.getState();
}

export const checkForUpdate = (userInitiated: boolean) => updates.checkForUpdate(userInitiated);
export const installUpdate = () => updates.installUpdate();

export function UpdateBanner({ source = updates, desktop = isDesktop }: { source?: Updates; desktop?: boolean }) {
  const state = useUpdateState(source);
  useEffect(() => {
    if (desktop) return startBackgroundChecks(source);
  }, [source, desktop]);

  if (!desktop || !source.bannerShown()) return null;
  return (
    <div className="update-banner" role="status">
      <Download size={18} className="tone-accent update-banner-icon" />
      <div className="update-banner-text">
        {state.kind === "available" ? (
          <>
            <div className="update-banner-title">Plexa {state.version} is available</div>
            <div className="tone-muted update-banner-sub">Install it now. Plexa restarts when it's done; chats are kept.</div>
            <div className="update-banner-actions">
              <button type="button" className="btn-install" onClick={() => void source.installUpdate()}>
                Install and restart
              </button>
              <button type="button" className="btn-later" onClick={() => source.later()}>
                Later
              </button>
            </div>
          </>
        ) : null}
        {state.kind === "downloading" ? (
          <>
            <div className="update-banner-title">Downloading {state.version}…</div>
            <div className="update-bar">
              <div className="update-bar-fill" style={{ width: progressPercent(state.done, state.total) + "%" }} />
            </div>
          </>
        ) : null}
        {state.kind === "restarting" ? <div className="update-banner-title">Restarting into the new version…</div> : null}
        {state.kind === "error" ? <div className="tone-bad">{state.message}</div> : null}
      </div>
      {state.kind === "error" ? (
        <button type="button" className="update-dismiss" aria-label="Dismiss" onClick={() => source.dismissError()}>
          <X size={16} />
        </button>
      ) : null}
    </div>
  );
}

export function VersionLine({ source = updates, desktop = isDesktop }: { source?: Updates; desktop?: boolean }) {
  const state = useUpdateState(source);
  useEffect(() => {
    if (desktop) void source.loadAppVersion();
  }, [source, desktop]);
  if (!desktop) return null;
  const busy = state.kind === "checking" || state.kind === "downloading";
  const version = source.appVersion();
  return (
    <div className="version-line">
      <span>Plexa {version ?? ""}</span>
      <button
        type="button"
        className="version-line-btn"
        disabled={busy}
        onClick={() => (state.kind === "available" ? source.showAgain() : void source.checkForUpdate(true))}
      >
        {versionButtonLabel(state)}
      </button>
    </div>
  );
}
