import { pageBridge } from "./bridge";

/**
 * The page-side modules of the shell's updater, process and application
 * plugins. They speak to the shell through the same bridge as the commands,
 * under the shell's own operation names, which its access rules allow.
 */

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface PendingUpdate {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
}

function invoke<T>(operation: string, payload: Record<string, unknown> = {}): Promise<T> {
  const bridge = pageBridge();
  if (!bridge) return Promise.reject(new Error("the shell is not available"));
  // The bridge resolves with the answer already parsed from its JSON text.
  return bridge.invoke(operation, payload).then(
    (v) => v as T,
    (e: unknown) => {
      throw e instanceof Error ? e : new Error(typeof e === "string" ? e : JSON.stringify(e));
    },
  );
}

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

/** The updater's check: an update handle for a newer version, or null. */
export async function check(): Promise<PendingUpdate | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check");
  if (!meta) return null;
  return {
    version: meta.version,
    currentVersion: meta.currentVersion,
    date: meta.date,
    body: meta.body,
    async downloadAndInstall(onEvent) {
      const bridge = pageBridge()!;
      const id = bridge.openChannel((m) => onEvent((typeof m === "string" ? JSON.parse(m) : m) as DownloadEvent));
      try {
        await invoke("plugin:updater|download_and_install", { rid: meta.rid, onEvent: "__CHANNEL__:" + id });
      } finally {
        bridge.closeChannel?.(id);
      }
    },
  };
}

/** The process plugin's relaunch. */
export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

/** The application plugin's version query. */
export function getVersion(): Promise<string> {
  return invoke<string>("core:app|version");
}
