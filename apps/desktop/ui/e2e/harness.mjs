// What every end-to-end flow needs: the real program with its loopback test
// bridge over a fresh data folder, a fake model server, and a browser page on
// the bridge. The program comes from PLEXA_BIN (CTest passes the test build);
// screenshots go to PLEXA_E2E_SHOTS when it is set.
import { mkdirSync } from "node:fs";
import { after } from "node:test";
import { join } from "node:path";
import { launchChromium } from "./browser.mjs";
import { startFakeOpenAI } from "./fake_openai.mjs";
import { startProgram } from "./program.mjs";

export const BIN = process.env.PLEXA_BIN;
export const SHOTS = process.env.PLEXA_E2E_SHOTS || null;

// Bounds for a loaded machine, not expectations: a flow takes a few seconds.
const STEP_TIMEOUT = 20_000;
const LOAD_TIMEOUT = 60_000;
export const FLOW_TIMEOUT = 120_000;

let browser = null;
async function sharedBrowser() {
  browser ??= await launchChromium();
  return browser;
}
async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}
// Every flow file shares one browser; each flow gets a fresh context.
after(closeBrowser);

/** The OpenAI-compatible connection config as the add-connection dialog builds it. */
export function openAiConfig(label, baseUrl, apiKey = null) {
  const slug = label.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") || "conn";
  return { kind: "open_ai_compat", id: "open_ai_compat-" + slug, label, base_url: baseUrl, api_key: apiKey };
}

/**
 * One flow's world: a fake model server, the program over a fresh data
 * folder (with the fake server already connected unless connect is false),
 * and a page on its bridge.
 */
export async function openSession({ connect = true, colorScheme = "light", apiKey = null, models, env } = {}) {
  const fake = await startFakeOpenAI({ apiKey, models });
  let program = null;
  let context = null;
  const close = async () => {
    await context?.close().catch(() => {});
    await program?.stop();
    await fake.close();
  };
  try {
    program = await startProgram(BIN, env);
    if (connect) await program.invoke("add_provider", { cfg: openAiConfig("Fake Lab", fake.url, apiKey) });
    context = await (await sharedBrowser()).newContext({ viewport: { width: 1280, height: 820 }, colorScheme });
    context.setDefaultTimeout(STEP_TIMEOUT);
    context.setDefaultNavigationTimeout(LOAD_TIMEOUT);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(program.url);
    await page.getByPlaceholder(/^Message /).waitFor({ timeout: LOAD_TIMEOUT });
    return { fake, program, page, errors, close };
  } catch (e) {
    await close();
    throw e;
  }
}

/** Runs body with a fresh session and always tears it down; page errors fail the flow. */
export async function withSession(options, body) {
  const s = await openSession(options);
  try {
    await body(s);
    if (s.errors.length) throw new Error("page errors: " + s.errors.join("; "));
  } catch (e) {
    if (SHOTS) {
      const name = "failed-" + Date.now();
      await shot(s.page, name).catch(() => {});
      e.message += "\n(screenshot: " + join(SHOTS, name + ".png") + ")";
    }
    const log = s.program.log();
    if (log) e.message += "\n--- program log (last part) ---\n" + log.slice(-4000);
    throw e;
  } finally {
    await s.close();
  }
}

export async function shot(page, name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name + ".png") });
}

/** Types a message into the composer and sends it with Enter. */
export async function sendMessage(page, text) {
  const field = page.getByPlaceholder(/^Message /);
  await field.fill(text);
  await field.press("Enter");
}

/** The messages of the open conversation (the sidebar and details repeat some texts). */
export function messages(page) {
  return page.locator(".conversation .messages");
}

/** The last assistant reply of the conversation. */
export function lastReply(page) {
  return messages(page).locator(".msg.assistant").last();
}

/** Retries check (which throws until it holds) for a while: for host state the page writes without waiting. */
export async function eventually(check, timeout = 5_000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}
