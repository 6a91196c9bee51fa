import type { DesktopCore } from "./desktop";

/**
 * The object the shell injects as window.__PLEXA_BRIDGE__ before the page
 * script runs (see BRIDGE.md). Its presence is what makes the page a desktop page.
 */
export interface PlexaBridge {
  invoke(command: string, payload: Record<string, unknown>): Promise<unknown>;
  openChannel(onMessage: (message: unknown) => void): number;
  closeChannel?(id: number): void;
}

declare global {
  interface Window {
    __PLEXA_BRIDGE__?: PlexaBridge;
  }
}

export function pageBridge(): PlexaBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__PLEXA_BRIDGE__;
}

/** Wraps the bridge so that every rejection is an Error carrying the host's text. */
export function coreFromBridge(bridge: PlexaBridge): DesktopCore {
  return {
    invoke: (command, args) =>
      bridge.invoke(command, args ?? {}).catch((e: unknown) => {
        throw e instanceof Error ? e : new Error(typeof e === "string" ? e : JSON.stringify(e));
      }),
    openChannel: (onMessage) => "__CHANNEL__:" + bridge.openChannel(onMessage),
    closeChannel: (channel) => bridge.closeChannel?.(Number(channel.slice("__CHANNEL__:".length))),
  };
}
