// Starts the real program with its loopback test bridge, loads the page in
// headless Chromium and calls `meta` and `agents` through the page's own
// bridge object.
//   node e2e/bridge_smoke.mjs <path to the test build of plexa> [screenshot.png]
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium } from "./browser.mjs";

const [bin, shot] = process.argv.slice(2);
if (!bin) {
  console.error("usage: bridge_smoke.mjs <plexa> [screenshot.png]");
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), "plexa-e2e-"));
mkdirSync(join(work, "home"));
const child = spawn(bin, [], {
  env: {
    ...process.env,
    PLEXA_TEST_BRIDGE: "1",
    HOME: join(work, "home"),
    XDG_DATA_HOME: join(work, "data"),
    XDG_RUNTIME_DIR: work,
    ASAN_OPTIONS: "detect_leaks=0",
  },
  stdio: ["ignore", "pipe", "inherit"],
});

function fail(message) {
  console.error("bridge smoke failed: " + message);
  child.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
  process.exit(1);
}

const url = await new Promise((resolve) => {
  let out = "";
  const timer = setTimeout(() => fail("no bridge address within 60 s"), 60_000);
  child.stdout.on("data", (d) => {
    out += d;
    const m = out.match(/PLEXA_TEST_BRIDGE_URL=(\S+)/);
    if (m) {
      clearTimeout(timer);
      resolve(m[1]);
    }
  });
  child.on("exit", (code) => fail("the program ended with " + code));
});

const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0, null, { timeout: 30_000 });
  const meta = await page.evaluate(() => window.__PLEXA_BRIDGE__.invoke("meta", {}));
  const agents = await page.evaluate(() => window.__PLEXA_BRIDGE__.invoke("agents", {}));
  if (!meta || typeof meta !== "object") fail("meta answered " + JSON.stringify(meta));
  if (!Array.isArray(agents) || !agents.some((a) => a.id === "default"))
    fail("agents answered " + JSON.stringify(agents));
  if (errors.length) fail("page errors: " + errors.join("; "));
  if (shot) await page.screenshot({ path: shot });
  console.log("bridge smoke passed: meta keys " + Object.keys(meta).join(",") + "; agents " + agents.length);
} catch (e) {
  fail(String(e));
} finally {
  await browser.close();
}
child.removeAllListeners("exit");
child.kill("SIGTERM");
rmSync(work, { recursive: true, force: true });
