import type { ApiClient } from "./client";
import { buildBrowserApi } from "./browser";
import { coreFromBridge, pageBridge } from "./bridge";

export type { ApiClient } from "./client";

/** Decided once, when the page script loads. */
export const isDesktop: boolean = pageBridge() !== undefined;

export async function createDesktopApi(): Promise<ApiClient> {
  // The shell's page-side core is loaded lazily, once.
  const { buildDesktopApi } = await import("./desktop");
  return buildDesktopApi(coreFromBridge(pageBridge()!));
}

export const browserApi: ApiClient = buildBrowserApi({
  fetch: (input, init) => fetch(input, init),
  open: (url, target, features) => window.open(url, target, features),
});

function chooseClient(): Promise<ApiClient> {
  if (import.meta.env.VITE_PLEXA_FAKE === "1") {
    return import("./fake").then((m) => m.createFakeApi());
  }
  return isDesktop ? createDesktopApi() : Promise.resolve(browserApi);
}

export const apiReady: Promise<ApiClient> = chooseClient();
