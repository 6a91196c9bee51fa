// Starts the real program with its loopback test bridge, loads the page in
// headless Chromium and calls `meta` and `agents` through the page's own
// bridge object.
//   node e2e/bridge_smoke.mjs <path to the test build of plexa> [screenshot.png]
import { launchChromium } from "./browser.mjs";
import { startProgram } from "./program.mjs";

const [bin, shot] = process.argv.slice(2);
if (!bin) {
  console.error("usage: bridge_smoke.mjs <plexa> [screenshot.png]");
  process.exit(2);
}
let program = null;
let browser = null;
try {
  program = await startProgram(bin);
  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.url);
  await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0, null, { timeout: 30_000 });
  const meta = await page.evaluate(() => window.__PLEXA_BRIDGE__.invoke("meta", {}));
  const agents = await page.evaluate(() => window.__PLEXA_BRIDGE__.invoke("agents", {}));
  if (!meta || typeof meta !== "object") throw new Error("meta answered " + JSON.stringify(meta));
  if (!Array.isArray(agents) || !agents.some((a) => a.id === "default")) throw new Error("agents answered " + JSON.stringify(agents));
  if (errors.length) throw new Error("page errors: " + errors.join("; "));
  if (shot) await page.screenshot({ path: shot });
  console.log("bridge smoke passed: meta keys " + Object.keys(meta).join(",") + "; agents " + agents.length);
} catch (e) {
  console.error("bridge smoke failed: " + (e instanceof Error ? e.message : String(e)));
  process.exitCode = 1;
} finally {
  await browser?.close();
  await program?.stop();
}
