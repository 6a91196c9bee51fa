// The real program with its loopback test bridge over a data folder of its
// own (temporary HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR), for the flows and
// the bridge smoke check.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

const ANSWER_TIMEOUT = 20_000;

// Programs still running when this process ends (a flow that timed out) go with it.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

/**
 * Starts the program over a data folder of its own; stop() ends it and removes the folder.
 * env adds to (or replaces) the program's environment. With work, the program
 * runs over the folder that an earlier one left (see stop's keep).
 */
export async function startProgram(bin, env = {}, { work = null } = {}) {
  if (!bin) throw new Error("set PLEXA_BIN to the test build of plexa");
  work ??= mkdtempSync(join(tmpdir(), "plexa-e2e-"));
  mkdirSync(join(work, "home"), { recursive: true });
  const child = spawn(bin, [], {
    env: {
      ...process.env,
      PLEXA_TEST_BRIDGE: "1",
      HOME: join(work, "home"),
      XDG_DATA_HOME: join(work, "data"),
      XDG_CONFIG_HOME: join(work, "config"),
      XDG_RUNTIME_DIR: work,
      ASAN_OPTIONS: "detect_leaks=0",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child);
  // How the program ended and when, taken as the exit arrives.
  const exited = new Promise((resolve) =>
    child.once("exit", (code, signal) => {
      running.delete(child);
      resolve({ code, signal, at: performance.now() });
    }),
  );
  let log = "";
  child.stderr.on("data", (d) => {
    log = (log + d).slice(-20_000);
  });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("no bridge address within 60 s\n" + log)), 60_000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/PLEXA_TEST_BRIDGE_URL=(\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error("the program ended with " + code + "\n" + log));
    });
  });
  const entry = new URL(url);
  const token = entry.searchParams.get("t");
  return {
    url,
    work,
    child,
    exited,
    home: join(work, "home"),
    log: () => log,
    /** Calls a command the way the page's bridge does, from the test itself. */
    async invoke(cmd, payload = {}) {
      const body = JSON.parse(await post(new URL("/__invoke?page=e2e-setup", entry), token, JSON.stringify({ cmd, payload })));
      if ("error" in body) throw new Error(cmd + ": " + body.error);
      return body.ok ?? null;
    },
    /** Ends the program; keep leaves its data folder for a later startProgram. */
    async stop({ keep = false } = {}) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await Promise.race([exited, new Promise((r) => setTimeout(r, 5_000))]);
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }
      if (!keep) rmSync(work, { recursive: true, force: true });
    },
  };
}

// One connection per call: an idle kept-alive socket would hold up the
// program's exit until the server's keep-alive time-out.
function post(url, token, text) {
  return new Promise((resolve, reject) => {
    const req = request(url, { method: "POST", agent: false, headers: { "Content-Type": "application/json", "X-Plexa-Token": token } }, (res) => {
      let out = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (out += d));
      res.on("end", () => resolve(out));
      // An answer cut off, as by the program's exit after it began, ends
      // neither with "end" nor with an error of the request.
      res.on("error", reject);
      res.on("close", () => res.complete || reject(new Error("the program's answer was cut off after " + out.length + " bytes")));
    });
    req.on("error", reject);
    req.setTimeout(ANSWER_TIMEOUT, () => req.destroy(new Error("no answer from the program within " + ANSWER_TIMEOUT + " ms")));
    req.end(text);
  });
}
