// Launches Debian's chromium for page runs: headless, no sandbox (we run as
// root), and none of the background traffic this machine's closed network refuses.
import { chromium } from "playwright-core";

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

/** Every launch gets a fresh, throw-away profile from playwright. */
export function launchChromium() {
  return chromium.launch({ executablePath: process.env.PLEXA_CHROMIUM ?? "/usr/bin/chromium", args: CHROMIUM_FLAGS });
}
